// Server core: the slot lookup, the reply buffer and the head flush, and the
// line reader, each seen from the client end of a socketpair; and the choice
// of the slot that gives way under pressure.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "core.h"
#include "slot_fixture.h"
#include "velmorand.h"

namespace velmorand {
namespace {

using testing_support::head_lines;
using testing_support::newslotpair;
using testing_support::SLOTPAIR;
using testing_support::SlotTest;

// ---- Slot lookup ----------------------------------------------------------------

class SlotLookup : public ::testing::Test {
protected:
    static constexpr int SLOTS = 4;
    // Swaps the global slot array for a zeroed one of four entries, so a test can write any ids
    // without touching the real slots. The whole config is saved because the tests overwrite
    // server_maxconn.
    void SetUp() override {
        saved_config_ = config;
        saved_conn_ = conn;
        conn = static_cast<CONNECTION *>(calloc(SLOTS, sizeof(CONNECTION)));
        ASSERT_NE(conn, nullptr);
    }
    // The test's array is freed while conn still points to it; only then is the saved pointer put
    // back.
    void TearDown() override {
        free(conn);
        conn = saved_conn_;
        config = saved_config_;
    }

private:
    CONFIG saved_config_{};
    CONNECTION *saved_conn_ = nullptr;
};

TEST_F(SlotLookup, Table) {
    const unsigned long self = static_cast<unsigned long>(pthread_self());
    // Any value different from the caller's own id will do here; it is only compared and never
    // used as a thread handle.
    const unsigned long other = self + 1;
    struct Row {
        const char *what;
        short maxconn;
        unsigned long ids[SLOTS];
        int sid;
    };
    // The ids are laid out by slot index, and sid is the expected answer, -1 when nothing matches.
    // In the row with server_maxconn 3 the caller's id stands in slot 3, but only slots 0 to 2 are
    // looked at, so the answer is -1. Zero and negative limits scan nothing, even with a match in
    // slot 0.
    const Row rows[] = {
        {"own slot in the middle", 4, {0, other, self, 0}, 2},
        {"own slot first", 4, {self, 0, 0, 0}, 0},
        {"own slot last", 4, {0, 0, 0, self}, 3},
        {"two slots with the same id: the lower", 4, {0, self, self, 0}, 1},
        {"no slot of the caller", 4, {1, other, 0, 0}, -1},
        {"the scan stops at server_maxconn", 3, {0, 0, 0, self}, -1},
        {"server_maxconn 0", 0, {self, 0, 0, 0}, -1},
        {"server_maxconn negative", -1, {self, 0, 0, 0}, -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        config.server_maxconn = row.maxconn;
        for (int i = 0; i < SLOTS; ++i) conn[i].id = row.ids[i];
        EXPECT_EQ(velmorand_getsid(), row.sid);
    }
}

TEST_F(SlotLookup, EachThreadFindsOnlyItsOwnSlot) {
    config.server_maxconn = SLOTS;
    conn[0].id = static_cast<unsigned long>(pthread_self());
    // 99 is neither a slot of this array nor the "not found" answer, so a thread that never stored
    // its result would show. Joining before the check also makes the plain int safe to read.
    int stranger = 99;
    std::thread([&] { stranger = velmorand_getsid(); }).join();
    EXPECT_EQ(stranger, -1);

    // The second thread enters its own id in slot 2 before it looks itself up. The test's thread
    // must go on finding slot 0 afterwards, which shows that the answer depends on the calling
    // thread and not on the last lookup.
    int owner = 99;
    std::thread([&] {
        conn[2].id = static_cast<unsigned long>(pthread_self());
        owner = velmorand_getsid();
    }).join();
    EXPECT_EQ(owner, 2);
    EXPECT_EQ(velmorand_getsid(), 0);
}

// ---- Slot states -------------------------------------------------------------------

// A slot of its own (the highest of a small table, which no other test
// wires), taken through the states a test can bring about: free, placed,
// serving, waiting while a thread of its own receives, serving again once
// the client's byte came, closing once the socket is closed, free once
// released.
TEST(SlotStates, FollowTheSlotThroughAConnection) {
    constexpr int SLOTS = 8, SID = SLOTS - 1;
    CONFIG saved_config = config;
    CONNECTION *saved_conn = conn;
    char etc[] = "/nonexistent-velmorand-etc";
    testing_support::quietconfig(etc);
    config.server_maxconn = SLOTS;
    config.server_maxidle = 60;  // the wait below ends when the byte comes
    conn = testing_support::newslottable(SLOTS);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(slotstate(SID), SLOT_FREE);

    testing_support::SLOTPAIR pair;
    ASSERT_TRUE(testing_support::newslotpair(pair));
    ASSERT_TRUE(testing_support::wireslot(conn[SID], pair.server));
    conn[SID].id = 1;
    EXPECT_EQ(slotstate(SID), SLOT_PLACED);

    std::atomic<bool> received{false};
    std::thread receiver([&received] {
        testing_support::claimslot(conn[SID]);
        char byte;
        EXPECT_EQ(recvbytes(SID, &byte, 1, 60000), 1);
        received.store(true);
    });
    // The receiver is waiting once its slot says so; only the byte ends the wait.
    while (!received.load() && slotstate(SID) != SLOT_WAITING) std::this_thread::yield();
    EXPECT_EQ(slotstate(SID), SLOT_WAITING);
    ASSERT_EQ(send(pair.client, "x", 1, 0), 1);
    receiver.join();
    EXPECT_TRUE(received.load());
    EXPECT_EQ(slotstate(SID), SLOT_SERVING);

    testing_support::claimslot(conn[SID]);
    closeconnect(SID, 0);
    EXPECT_EQ(slotstate(SID), SLOT_CLOSING);

    testing_support::freeslot(conn[SID]);
    conn[SID].socket = 0;
    EXPECT_EQ(slotstate(SID), SLOT_FREE);
    close(pair.client);
    free(conn);
    conn = saved_conn;
    config = saved_config;
}

// ---- Ownership checks ---------------------------------------------------------------

// A debug build stops a thread that sends on a slot whose id is another
// thread's; a release build has no check to try.
TEST_F(SlotTest, ADebugBuildStopsASendFromAThreadThatDoesNotOwnTheSlot) {
#ifdef NDEBUG
    GTEST_SKIP() << "assertions are compiled out of this build";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            conn[0].id = static_cast<unsigned long>(pthread_self()) + 1;
            sendbytes(0, "x", 1);
        },
        "only the slot's own thread");
    EXPECT_EQ(sendbytes(0, "x", 1), 0);  // the owner sends
#endif
}

// ---- prints ---------------------------------------------------------------------------

class Prints : public SlotTest {};

TEST_F(Prints, AppendsFormattedTextAndMarksActivity) {
    // Starting from 0 and taking the clock on both sides of the calls pins atime to the time of
    // the calls, without relying on both falling within the same second.
    conn[0].atime = 0;
    time_t before = time(nullptr);
    EXPECT_EQ(prints("%s=%d;", "a", 1), 0);
    // The width of 5 counts the point and the decimal, so 2.5 is padded to "002.5". It must land
    // directly after "a=1;", with no separator.
    EXPECT_EQ(prints("%05.1f", 2.5), 0);
    time_t after = time(nullptr);
    EXPECT_STREQ(dat().out_ReplyData, "a=1;002.5");
    EXPECT_GE(conn[0].atime, before);
    EXPECT_LE(conn[0].atime, after);
    EXPECT_EQ(drain(), "");  // nothing leaves before a flush
}

TEST_F(Prints, WithoutASlotReturnsMinusOneAndChangesNothing) {
    // With its id cleared, slot 0 no longer belongs to this thread, so prints finds no slot. It
    // must then leave both the buffer and atime as they were.
    conn[0].id = 0;
    conn[0].atime = 5;
    EXPECT_EQ(prints("%s", "lost"), -1);
    EXPECT_EQ(dat().out_ReplyData[0], '\0');
    EXPECT_EQ(conn[0].atime, 5);
}

// The limit applies to one call, not to the buffer: 3000 characters are cut to 2046 and the call
// still returns 0, then a further "+" is appended as character 2047. The letters cycle through the
// alphabet, so a cut at another place or a shifted copy would not compare equal.
TEST_F(Prints, OneCallAppendsAtMost2046Characters) {
    std::string text;
    for (int i = 0; i < 3000; ++i) text += static_cast<char>('a' + i % 26);
    ASSERT_EQ(prints("%s", text.c_str()), 0);
    EXPECT_EQ(std::string(dat().out_ReplyData), text.substr(0, 2046));
    ASSERT_EQ(prints("%s", "+"), 0);
    EXPECT_EQ(strlen(dat().out_ReplyData), 2047u);
    flushbuffer(0);
    EXPECT_EQ(drain(), text.substr(0, 2046) + "+");
}

TEST_F(Prints, HundredCallsOfThousandCharacters) {
    // A page of 100 000 characters: the head goes out with the first flush, right
    // after the 64th call, without Content-Length and with "Close" even for a
    // client that may keep the connection; the finishing flush sends the rest
    // without a second head, and every character arrives exactly once.
    dat().out_status = 200;
    copyfield(dat().out_ContentType, "text/html");
    copyfield(dat().in_Connection, "Keep-Alive");
    copyfield(dat().in_UserAgent, "Mozilla/4.0 (compatible; MSIE 6.0)");
    copyfield(dat().in_Protocol, "HTTP/1.1");
    std::vector<std::string> calls;
    for (int i = 0; i < 100; ++i) {
        char number[8];
        // Four digits and 996 letters make each call exactly 1000 characters, and the number at
        // the front makes every call's text distinct, so lost, repeated or reordered calls would
        // show.
        snprintf(number, sizeof number, "%04d", i);
        calls.push_back(number + std::string(996, static_cast<char>('a' + i % 26)));
    }
    auto joined = [&](int from, int to) {
        std::string text;
        for (int i = from; i < to; ++i) text += calls[i];
        return text;
    };

    // Draining after every call pins the moment of the first flush: 63 calls, 63 000 characters,
    // stay in the buffer, and the 64th sends all 64 000.
    for (int i = 0; i < 63; ++i) {
        ASSERT_EQ(prints("%s", calls[i].c_str()), 0);
        ASSERT_EQ(drain(), "") << "something was sent after call " << i + 1;
    }
    ASSERT_EQ(prints("%s", calls[63].c_str()), 0);
    std::string first = drain();
    size_t end = first.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << "no head after the 64th call";
    EXPECT_EQ(head_lines(first.substr(0, end + 4)),
              (std::vector<std::string>{"HTTP/1.1 200 OK", "Connection: Close", "Server: Velmorand 0.5.1",
                                        "Content-Type: text/html"}));
    // The texts are compared inside EXPECT_TRUE so that a failure prints the short message and not
    // tens of thousands of characters.
    EXPECT_TRUE(first.substr(end + 4) == joined(0, 64)) << "the first flush is not the first 64 calls";
    EXPECT_EQ(dat().out_ReplyData[0], '\0');

    for (int i = 64; i < 100; ++i) {
        ASSERT_EQ(prints("%s", calls[i].c_str()), 0);
        ASSERT_EQ(drain(), "") << "something was sent after call " << i + 1;
    }
    // out_bodydone has to be set before the flush, which reads it. By now the head has long gone
    // out, so this flush adds only the remaining 36 calls of 1000 characters and cannot change the
    // announced "Close".
    dat().out_bodydone = 1;
    flushbuffer(0);
    std::string rest = drain();
    EXPECT_EQ(rest.size(), 36000u);
    EXPECT_TRUE(rest == joined(64, 100)) << "the finishing flush is not the last 36 calls";
    EXPECT_STREQ(dat().out_Connection, "Close");
}

// ---- flushbuffer and flushheader --------------------------------------------------------

class Flush : public SlotTest {};

TEST_F(Flush, ConnectionAndProtocolRules) {
    struct Row {
        const char *what, *connection, *agent, *protocol;
        short bodydone, status;
        const char *status_line, *announced;
    };
    // Keep-Alive is announced only when the client's Connection field is exactly that word in any
    // case, the agent contains MSIE in any case, and the body is complete when the head is built.
    // Each "Close" row breaks at least one of these. The protocol rows show that HTTP/1.1 is
    // echoed, in upper case, and that the other tokens tried are answered as HTTP/1.0.
    const Row rows[] = {
        {"keep-alive in lower case from MSIE, page whole", "keep-alive", "Mozilla/4.0 (compatible; MSIE 6.0)",
         "HTTP/1.1", 1, 200, "HTTP/1.1 200 OK", "Keep-Alive"},
        {"agent without MSIE", "Keep-Alive", "Mozilla/5.0 (X11; Linux)", "HTTP/1.1", 1, 200,
         "HTTP/1.1 200 OK", "Close"},
        {"a further token after Keep-Alive", "Keep-Alive, TE", "MSIE 6.0", "HTTP/1.1", 1, 200,
         "HTTP/1.1 200 OK", "Close"},
        {"a space before Keep-Alive", " Keep-Alive", "MSIE 6.0", "HTTP/1.1", 1, 200, "HTTP/1.1 200 OK",
         "Close"},
        {"head before the body is complete", "Keep-Alive", "MSIE 6.0", "HTTP/1.1", 0, 200, "HTTP/1.1 200 OK",
         "Close"},
        {"no Connection header", "", "MSIE 6.0", "HTTP/1.1", 1, 200, "HTTP/1.1 200 OK", "Close"},
        {"the protocol plays no part in keep-alive", "KEEP-ALIVE", "msie", "HTTP/1.0", 1, 200,
         "HTTP/1.0 200 OK", "Keep-Alive"},
        {"protocol token in lower case", "", "", "http/1.1", 1, 200, "HTTP/1.1 200 OK", "Close"},
        {"HTTP/2.0 answers as HTTP/1.0", "", "", "HTTP/2.0", 1, 200, "HTTP/1.0 200 OK", "Close"},
        {"empty protocol token", "", "", "", 1, 200, "HTTP/1.0 200 OK", "Close"},
        {"status 404 still says OK", "", "", "HTTP/1.0", 1, 404, "HTTP/1.0 404 OK", "Close"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // All rows share one slot, so the marks left by the previous flush, such as out_headdone,
        // must be wiped or the next row would get no head. The length goes back to -1 because 0
        // would be a length in its own right.
        std::memset(&dat(), 0, sizeof dat());
        dat().out_ContentLength = -1;
        copyfield(dat().in_Connection, row.connection);
        copyfield(dat().in_UserAgent, row.agent);
        copyfield(dat().in_Protocol, row.protocol);
        dat().out_status = row.status;
        ASSERT_EQ(prints("hello"), 0);
        dat().out_bodydone = row.bodydone;
        flushbuffer(0);

        // Builds the expected head in the order the lines are sent. Content-Length appears only
        // for a complete body, where the buffer holds all of it: "hello" gives 5.
        std::vector<std::string> head = {row.status_line, std::string("Connection: ") + row.announced};
        if (row.bodydone) head.push_back("Content-Length: 5");
        head.push_back("Server: Velmorand 0.5.1");
        head.push_back("Content-Type: text/plain");  // an empty content type
        std::string got = drain();
        size_t end = got.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << got;
        EXPECT_EQ(head_lines(got.substr(0, end + 4)), head);
        EXPECT_EQ(got.substr(end + 4), "hello");
        EXPECT_STREQ(dat().out_Connection, row.announced);
        // The first eight characters of the status line are the protocol, for example "HTTP/1.1",
        // and the flush must store that same answer in the slot.
        EXPECT_STREQ(dat().out_Protocol, std::string(row.status_line).substr(0, 8).c_str());
        if (row.bodydone) {
            EXPECT_EQ(dat().out_ContentLength, 5);
        }
        EXPECT_NE(dat().out_headdone, 0);
        EXPECT_NE(dat().out_flushed, 0);
    }
}

// Compares the raw bytes, so order, spacing and line ends all count. The protocol was left empty
// and is answered as HTTP/1.0. The length 11 is that of "<P>body</P>": 3 + 4 + 4 characters.
TEST_F(Flush, EveryHeadLineInItsFixedOrder) {
    copyfield(dat().out_CacheControl, "no-store");
    copyfield(dat().out_Date, "Tue, 14 Nov 2023 22:13:20 GMT");
    copyfield(dat().out_Expires, "Tue, 14 Nov 2023 22:13:21 GMT");
    copyfield(dat().out_LastModified, "Mon, 13 Nov 2023 08:00:00 GMT");
    copyfield(dat().out_Pragma, "no-cache");
    copyfield(dat().out_ContentType, "text/x-test");
    copyfield(dat().out_Server, "Other/9.9");  // never sent: the Server line is fixed
    dat().out_status = 200;
    ASSERT_EQ(prints("%s", "<P>body</P>"), 0);
    dat().out_bodydone = 1;
    flushbuffer(0);
    EXPECT_EQ(drain(),
              "HTTP/1.0 200 OK\r\n"
              "Cache-Control: no-store\r\n"
              "Connection: Close\r\n"
              "Content-Length: 11\r\n"
              "Date: Tue, 14 Nov 2023 22:13:20 GMT\r\n"
              "Expires: Tue, 14 Nov 2023 22:13:21 GMT\r\n"
              "Last-Modified: Mon, 13 Nov 2023 08:00:00 GMT\r\n"
              "Pragma: no-cache\r\n"
              "Server: Velmorand 0.5.1\r\n"
              "Content-Type: text/x-test\r\n"
              "\r\n"
              "<P>body</P>");
}

// A status of 0 means that no head is wanted. The head still counts as done, so a later flush will
// not add one, while the connection, protocol and length fields keep their initial values.
TEST_F(Flush, StatusZeroSendsTheTextBare) {
    ASSERT_EQ(prints("\r\n\r\n"), 0);
    dat().out_bodydone = 1;
    flushbuffer(0);
    EXPECT_EQ(drain(), "\r\n\r\n");
    EXPECT_NE(dat().out_headdone, 0);
    EXPECT_STREQ(dat().out_Connection, "");  // the keep-alive loop goes on
    EXPECT_STREQ(dat().out_Protocol, "");
    EXPECT_EQ(dat().out_ContentLength, -1);
}

// Once out_headdone is set, a nonzero status and a complete body no longer produce a head.
TEST_F(Flush, HeadDoneSendsOnlyTheBuffer) {
    dat().out_status = 200;
    dat().out_headdone = 1;
    ASSERT_EQ(prints("raw"), 0);
    dat().out_bodydone = 1;
    flushbuffer(0);
    EXPECT_EQ(drain(), "raw");
}

// out_flushed says that part of the body has already left, so the four characters of "tail" are
// not the whole length. The flush must announce the 777 set beforehand and not replace it with 4.
TEST_F(Flush, BodyAlreadyFlushedKeepsTheGivenLength) {
    dat().out_status = 200;
    dat().out_flushed = 1;
    dat().out_ContentLength = 777;
    ASSERT_EQ(prints("tail"), 0);
    dat().out_bodydone = 1;
    flushbuffer(0);
    std::string got = drain();
    EXPECT_NE(got.find("\r\nContent-Length: 777\r\n"), std::string::npos) << got;
    EXPECT_EQ(dat().out_ContentLength, 777);
}

TEST_F(Flush, BufferIsZeroedAndAnEmptyFlushSendsNothing) {
    dat().out_status = 200;
    flushbuffer(0);  // head only: the buffer is empty
    std::string head = drain();
    EXPECT_EQ(head,
              "HTTP/1.0 200 OK\r\nConnection: Close\r\nServer: Velmorand 0.5.1\r\n"
              "Content-Type: text/plain\r\n\r\n");
    // out_flushed records body bytes, not the head: it stays 0 after a flush that sent only a head
    // and becomes 1 once the 1500 characters have gone.
    EXPECT_EQ(dat().out_flushed, 0);

    flushbuffer(0);
    EXPECT_EQ(drain(), "");
    EXPECT_EQ(dat().out_flushed, 0);

    ASSERT_EQ(prints("%s", std::string(1500, 'q').c_str()), 0);
    flushbuffer(0);
    EXPECT_EQ(drain(), std::string(1500, 'q'));
    EXPECT_EQ(dat().out_flushed, 1);
    const char *buf = dat().out_ReplyData;
    // Checks the whole array and not just its first byte, since text left behind a leading zero
    // would not show in a string comparison.
    EXPECT_TRUE(std::all_of(buf, buf + sizeof dat().out_ReplyData, [](char c) { return c == '\0'; }));

    // The emptied buffer fills from its start again.
    ASSERT_EQ(prints("again"), 0);
    flushbuffer(0);
    EXPECT_EQ(drain(), "again");
}

// After a send has failed the slot counts its client as gone until the slot is
// released.  The release ends the thread, so the case runs on a thread of its own.
struct GoneProbe {
    int after_failed_send = -1;
    int sent_after = -1;
};

// The thread enters its own id in slot 0, since prints finds the slot by the calling thread. The
// failing flush comes first, and both results are stored before closeconnect, after which no line
// of this function can be counted on to run.
void *send_to_closed_peer(void *arg) {
    GoneProbe *probe = static_cast<GoneProbe *>(arg);
    conn[0].id = static_cast<unsigned long>(pthread_self());
    prints("%s", "nobody listens");
    flushbuffer(0);
    probe->after_failed_send = clientgone(0);
    probe->sent_after = sendbytes(0, "x", 1);
    closeconnect(0, 1);
    return nullptr;
}

// The client end is closed before the thread starts, so its flush has nobody to send to. The join
// must come before the checks: it makes the probe complete and the release finished. The gone mark
// must not outlive the release, which also clears the socket and the data pointer.
TEST_F(Flush, FailedSendMarksTheClientGoneUntilTheSlotIsReleased) {
    EXPECT_EQ(clientgone(0), 0);
    client_closes();
    GoneProbe probe;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, send_to_closed_peer, &probe), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    EXPECT_EQ(probe.after_failed_send, 1);
    EXPECT_EQ(probe.sent_after, -1);
    EXPECT_EQ(conn[0].socket, 0);
    EXPECT_EQ(conn[0].dat, nullptr);
    EXPECT_EQ(clientgone(0), 0) << "a released slot must serve its next client";
}

// Runs body on a thread of its own that takes slot 0 over, then ends the
// connection with closeconnect(0, 1), which releases the slot (a client
// counted as gone with it) and ends the thread.  body records what it saw
// for the test thread to check: a check inside would be cut short if body
// ended the thread itself.
template <typename BODY>
void onconnectionthread(BODY &body) {
    auto run = [](void *arg) -> void * {
        conn[0].id = static_cast<unsigned long>(pthread_self());
        (*static_cast<BODY *>(arg))();
        closeconnect(0, 1);
        return nullptr;
    };
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, run, &body), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

// ---- Sending a file ------------------------------------------------------------------

class FileBytes : public SlotTest {};

// Whether the kernel's zero-copy path refuses to send from path, as it does
// for a descriptor it cannot splice from.
bool sendfilerefuses(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    SLOTPAIR pair;
    bool made = fd >= 0 && newslotpair(pair);
    off_t offset = 0;
    bool refused = made && ::sendfile(pair.server, fd, &offset, 1) < 0 && errno == EINVAL;
    if (made) {
        close(pair.server);
        close(pair.client);
    }
    if (fd >= 0) close(fd);
    return refused;
}

std::string readall(const char *path) {
    std::string text;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    char block[4096];
    for (ssize_t n; fd >= 0 && (n = read(fd, block, sizeof block)) > 0;)
        text.append(block, static_cast<size_t>(n));
    if (fd >= 0) close(fd);
    return text;
}

// A file the kernel will not send by itself is read and sent; when it ends
// before the count that the head announced (a file that shrank), the
// response is cut, so that its connection ends with a reset and carries no
// further request, whose bytes the client would take for the missing rest.
TEST_F(FileBytes, AFileEndingBeforeItsCountCutsTheResponse) {
    const char *path = "/proc/self/cmdline";  // the same bytes at every read
    ASSERT_TRUE(sendfilerefuses(path))
        << path << " is sent by sendfile() here: the reading path is not reached";
    const std::string content = readall(path);
    ASSERT_FALSE(content.empty());
    const auto size = static_cast<long long>(content.size());
    struct Row {
        const char *what;
        long long count;
        int result;  // of sendfilebytes
        int gone;    // clientgone() after it
    };
    const Row rows[] = {
        {"the count the file holds", size, 0, 0},
        {"up to the file's end", -1, 0, 0},
        {"a count the file falls short of", size + 1000, -1, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        rewire();
        int result = 99;
        int gone = 99;
        auto body = [&] {
            int fd = open(path, O_RDONLY | O_CLOEXEC);
            result = sendfilebytes(0, fd, row.count);
            gone = clientgone(0);
            close(fd);
        };
        onconnectionthread(body);
        EXPECT_EQ(result, row.result);
        EXPECT_EQ(gone, row.gone);
        EXPECT_EQ(read_to_eof(), content);
    }
}

// ---- closeconnect ----------------------------------------------------------------------

class CloseConnect : public SlotTest {};

// closeconnect(sid, 0) leaves the slot to its thread but forgets the socket
// it closed: the next socket made takes the same number, and nothing the
// thread then sends, receives or closes on the slot reaches it.  A request
// read ahead from the closed connection is not taken either.
TEST_F(CloseConnect, WithoutExitTheSlotForgetsTheClosedSocket) {
    client_sends("GET /first HTTP/1.0\r\nGET /second HTTP/1.0\r\n");
    const int closed = server_fd_;
    SLOTPAIR reuse;
    int socket_after = 99;
    int gone_after = 99;
    int sent_after = 99;
    int second_line = 99;  // stays 99 when the read ends the thread
    auto body = [&] {
        char line[2048];
        sgets(line, 2047, -1);
        closeconnect(0, 0);
        socket_after = conn[0].socket;
        gone_after = clientgone(0);
        if (!newslotpair(reuse)) return;
        prints("%s", "for the closed connection");
        flushbuffer(0);
        sent_after = sendbytes(0, "x", 1);
        second_line = sgets(line, 2047, -1);
    };
    onconnectionthread(body);
    ASSERT_GE(reuse.server, 0) << strerror(errno);
    EXPECT_EQ(reuse.server, closed) << "the lowest free number is the one closed";
    EXPECT_EQ(socket_after, -1);
    EXPECT_EQ(gone_after, 1);
    EXPECT_EQ(sent_after, -1);
    EXPECT_EQ(second_line, 99) << "a line of the closed connection was read as a request";
    EXPECT_NE(fcntl(reuse.server, F_GETFD), -1)
        << "the slot's release closed the socket that took the number";
    char byte;
    EXPECT_EQ(recv(reuse.client, &byte, 1, MSG_DONTWAIT), -1)
        << "bytes reached the socket that took the number";
    EXPECT_EQ(conn[0].socket, 0);
    EXPECT_EQ(read_to_eof(), "");
    close(reuse.server);
    close(reuse.client);
}

// ---- sgets ----------------------------------------------------------------------------------

class LineReader : public SlotTest {};

// Each case consumes everything it sends, so nothing read ahead is left over.
TEST_F(LineReader, LinesOfARequest) {
    client_sends("GET / HTTP/1.0\r\nHost: x\r\n\r\n");
    char buf[2048];
    struct Step {
        int result;
        const char *text;
    };
    // The counts include the line end: "GET / HTTP/1.0" is 14 characters and "\r\n" makes 16. An
    // empty line therefore returns 2, which keeps it apart from the 0 returned at the end of the
    // stream.
    const Step steps[] = {{16, "GET / HTTP/1.0\r\n"}, {9, "Host: x\r\n"}, {2, "\r\n"}};
    for (const Step &step : steps) {
        SCOPED_TRACE(step.text);
        // Filling the buffer with 'Z' means the terminating zero must be written by sgets itself
        // and cannot be left over from an earlier step.
        memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(sgets(buf, 2047, -1), step.result);
        EXPECT_STREQ(buf, step.text);
    }
    client_closes();
    EXPECT_EQ(sgets(buf, 2047, -1), 0);
    EXPECT_STREQ(buf, "");
}

TEST_F(LineReader, MaxBytesWithoutLineEndThenEndOfStream) {
    client_sends("abcdefg");
    char buf[16];
    memset(buf, 'Z', sizeof buf);
    // The limit counts characters without the terminator, so the buffer needs one byte more: five
    // letters are stored and the zero lands at index 5. The six-character comparison includes that
    // zero.
    EXPECT_EQ(sgets(buf, 5, -1), 5);
    EXPECT_EQ(std::string(buf, 6), std::string("abcde\0", 6));
    client_closes();
    memset(buf, 'Z', sizeof buf);
    // A line cut off by the end of the stream returns its length negated, -2 for "fg", with the
    // text still delivered. Only the next call, which finds nothing at all, returns 0.
    EXPECT_EQ(sgets(buf, 5, -1), -2);  // the two bytes left unread, then the end
    EXPECT_STREQ(buf, "fg");
    EXPECT_EQ(sgets(buf, 5, -1), 0);
    EXPECT_STREQ(buf, "");
}

// A limit of 0 still empties the buffer and marks activity. A caller without a slot gets -1
// instead, and its buffer is left untouched.
TEST_F(LineReader, ZeroMaxOrNoSlot) {
    char buf[8] = "zzz";
    conn[0].atime = 0;
    EXPECT_EQ(sgets(buf, 0, -1), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_NE(conn[0].atime, 0);

    conn[0].id = 0;
    strcpy(buf, "zzz");
    EXPECT_EQ(sgets(buf, 5, -1), -1);
    EXPECT_STREQ(buf, "zzz");
}

TEST_F(LineReader, BytesAfterTheHeadStayForTheBody) {
    // The body follows the empty line in the same packet; the line reader must
    // not swallow it, whatever it reads ahead.
    client_sends("POST /x HTTP/1.0\r\n\r\nBODY");
    char buf[2048];
    // The two calls consume exactly the head: 16 characters plus the line end make 18, then 2 for
    // the empty line. recvbytes must then deliver all four body bytes, including those sgets may
    // already have taken from the socket.
    EXPECT_EQ(sgets(buf, 2047, -1), 18);
    EXPECT_EQ(sgets(buf, 2047, -1), 2);
    char body[16] = {};
    EXPECT_EQ(recvbytes(0, body, 4), 4);
    EXPECT_STREQ(body, "BODY");
}

// ---- The slot that gives way under pressure ------------------------------------

// clang-format off
constexpr long long NOW = 1000000;              // monotonic ms of the choice
constexpr long long LONG_AGO = NOW - 5000;      // incomplete for 5 s
constexpr long long A_WHILE = NOW - 2000;       // for 2 s
constexpr long long JUST_NOW = NOW - RECLAIMAFTER / 2;
// A slot's client address holding `held` slots; one by default.
constexpr SLOTFACTS HEAD(long long since, int held = 1) { return {true, false, false, false, false, since, 0, held}; }
constexpr SLOTFACTS RESPONSE(long long since, int held = 1) { return {true, false, false, false, true, since, 0, held}; }
constexpr SLOTFACTS FREE{};
constexpr SLOTFACTS BUSY{true, false, false, false, false, 0, 0, 1};          // on the server's side
constexpr SLOTFACTS BUSYRESPONSE{true, false, false, false, true, 0, 0, 1};
constexpr SLOTFACTS RECLAIMED{true, false, true, false, false, LONG_AGO, 0, 1};
constexpr SLOTFACTS CLOSING{true, false, false, true, false, LONG_AGO, 0, 1};
constexpr SLOTFACTS STARTING{true, true, false, false, false, LONG_AGO, 0, 1};
constexpr SLOTFACTS GONE{false, false, false, false, false, LONG_AGO, 0, 0};  // freed, its wait not yet cleared

// victim is the index expected from reclaimchoice, or -1 when no slot may give way.
struct CHOICEROW {
    const char *what;
    std::vector<SLOTFACTS> slots;
    int victim;
};
// clang-format on

TEST(ReclaimChoice, Table) {
    const CHOICEROW rows[] = {
        {"no slot in use", {FREE, FREE}, -1},
        {"the longest wait wins", {HEAD(A_WHILE), HEAD(LONG_AGO), HEAD(JUST_NOW)}, 1},
        {"equal waits: the lowest slot", {HEAD(A_WHILE), HEAD(A_WHILE)}, 0},
        {"a wait shorter than RECLAIMAFTER never", {HEAD(JUST_NOW), HEAD(NOW - RECLAIMAFTER + 1)}, -1},
        {"a wait of exactly RECLAIMAFTER may", {HEAD(JUST_NOW), HEAD(NOW - RECLAIMAFTER)}, 1},
        {"a body ahead of its rate never", {HEAD(NOW + 3000), HEAD(JUST_NOW)}, -1},
        {"busy slots never", {BUSY, BUSYRESPONSE, HEAD(A_WHILE)}, 2},
        {"reclaimed, closing, starting or freed slots never",
         {RECLAIMED, CLOSING, STARTING, GONE, HEAD(JUST_NOW)},
         -1},
        {"...however long they waited", {RECLAIMED, CLOSING, STARTING, GONE, HEAD(A_WHILE)}, 4},
        {"an incomplete request before a response", {RESPONSE(LONG_AGO), HEAD(A_WHILE)}, 1},
        {"a response only when nothing else may", {RESPONSE(A_WHILE), HEAD(JUST_NOW), BUSY}, 0},
        {"the longest stalled response among responses", {RESPONSE(A_WHILE), RESPONSE(LONG_AGO)}, 1},
        {"a response still being taken never", {RESPONSE(JUST_NOW), BUSY}, -1},
        {"the address holding most slots first, however short its wait",
         {HEAD(LONG_AGO), HEAD(A_WHILE, 3), HEAD(LONG_AGO, 2)},
         1},
        {"...its response before another address's stalled head", {HEAD(LONG_AGO), RESPONSE(A_WHILE, 2)}, 1},
        {"...only where it may give way", {HEAD(JUST_NOW, 3), BUSY, HEAD(A_WHILE, 2), HEAD(LONG_AGO)}, 2},
        {"a response its client's pace keeps ahead never, even of the address holding most slots",
         {RESPONSE(NOW + 60000, 3), HEAD(JUST_NOW)},
         -1},
    };
    for (const CHOICEROW &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(reclaimchoice(row.slots.data(), static_cast<int>(row.slots.size()), NOW), row.victim);
    }
}

// While a client of an address holding `lightest` slots waits, any slot
// waiting for its client gives way if its address holds more than one slot
// beyond that, however steady: the heaviest address first.
TEST(ReclaimChoice, ForAClientOfALighterAddress) {
    constexpr long long AHEAD = NOW + 3000;  // a body ahead of its rate
    const struct {
        const char *what;
        std::vector<SLOTFACTS> slots;
        int lightest;
        int victim;
    } rows[] = {
        {"a body ahead of its rate, of an address with two more", {HEAD(AHEAD, 2), HEAD(AHEAD, 2)}, 0, 0},
        {"...a steady download too", {RESPONSE(JUST_NOW, 3), BUSY}, 1, 0},
        {"not for a waiter one slot lighter", {HEAD(AHEAD, 2), HEAD(JUST_NOW, 2)}, 1, -1},
        {"nor for no waiter", {HEAD(AHEAD, 5), RESPONSE(JUST_NOW, 5)}, NOLIGHTER, -1},
        {"the heaviest address first", {HEAD(JUST_NOW, 3), HEAD(AHEAD, 4), HEAD(JUST_NOW, 3)}, 0, 1},
        {"never a slot busy on the server's side, starting, closing or reclaimed",
         {{true, false, false, false, false, 0, 0, 5},
          {true, true, false, false, false, LONG_AGO, 0, 5},
          {true, false, false, true, false, LONG_AGO, 0, 5},
          {true, false, true, false, false, LONG_AGO, 0, 5}},
         0,
         -1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(reclaimchoice(row.slots.data(), static_cast<int>(row.slots.size()), NOW, row.lightest),
                  row.victim);
    }
}

// The accept loop takes one victim after another, each marked as chosen:
// the order is the one the table pins, and it ends when none may give way.
TEST(ReclaimChoice, SuccessiveChoicesFollowTheOrder) {
    // Slot 3 is a request waiting 5 s and goes first, then slot 1, a request waiting 2 s, and then
    // slot 0, the stalled response. Slot 2 is busy and slot 4 has waited too briefly, so the
    // fourth choice is -1.
    SLOTFACTS slots[] = {RESPONSE(LONG_AGO), HEAD(A_WHILE), BUSY, HEAD(LONG_AGO), RESPONSE(JUST_NOW)};
    std::vector<int> order;
    for (int sid; (sid = reclaimchoice(slots, 5, NOW)) >= 0;) {
        order.push_back(sid);
        // Without this mark the same slot would be chosen again on every pass and the loop would
        // not end.
        slots[sid].reclaimed = true;
    }
    EXPECT_EQ(order, (std::vector<int>{3, 1, 0}));
}

// ---- A response's pace -----------------------------------------------------------

// Bytes a client has acknowledged ms after a response's first bytes went out.
using ACKTRACE = unsigned long long (*)(long long ms);

// A client that reads RATE bytes a second, pausing the first PAUSE ms of
// every PERIOD, behind a window of STEP bytes that reopens (and so has its
// next bytes acknowledged) only once it is empty: the first window's worth
// at once, then a window's worth each time the reader has emptied it.
template <unsigned long long RATE, unsigned long long STEP, long long PAUSE = 0, long long PERIOD = 1>
unsigned long long stepped(long long ms) {
    long long reading = ms / PERIOD * (PERIOD - PAUSE) + std::max(0LL, ms % PERIOD - PAUSE);
    unsigned long long read = static_cast<unsigned long long>(reading) * RATE / 1000;
    return (read / STEP + 1) * STEP;
}

// slowhttptest's slow read: 32 bytes every 3 s through a window of 64 bytes.
unsigned long long slowread(long long ms) { return 64 + static_cast<unsigned long long>(ms / 3000) * 32; }
// A small receive buffer's worth at once, then nothing.
unsigned long long stalled(long long) { return 8192; }
// A burst of 64 KiB at once, then nothing.
unsigned long long burst(long long) { return 65536; }
// 10 MB in the first second, then 10 bytes a second.
unsigned long long banked(long long ms) {
    return ms < 1000 ? static_cast<unsigned long long>(ms) * 10000
                     : 10000000 + static_cast<unsigned long long>(ms) / 100;
}

struct PACEROW {
    const char *what;
    ACKTRACE acked;
    long long notbefore;  // ms: never reclaimable before (or at all, when latest is 0)
    long long latest;     // ms: reclaimable by then at the latest; 0: never
};

// The response's slot as the accept loop sees it, looked at every 250 ms as
// a thread waiting for room does, for four windows: the first ms it may give
// way, or 0.
long long firstreclaimable(ACKTRACE acked) {
    constexpr long long START = 1000000;
    READPACE pace{};
    startpace(pace, START, 0);
    for (long long ms = 0; ms <= 4 * READWINDOW; ms += 250) {
        notepace(pace, START + ms, acked(ms));
        SLOTFACTS f{true, false, false, false, true, pacesince(pace, acked(ms)), 0, 1};
        if (reclaimchoice(&f, 1, START + ms) == 0) return ms;
    }
    return 0;
}

TEST(ReadPace, HonestReadersNeverGiveWayAndSlowReadersDo) {
    // MSS 1460: a small receive buffer reopens its window a few segments at
    // a time, one of the usual size in steps of 128 KiB.  A reader that
    // pauses 2 s of every 5 reads faster meanwhile, averaging its rate.
    constexpr long long STALLED = 8192 * 1000 / MINREADRATE + RECLAIMAFTER;
    constexpr long long PASSED = READWINDOW + READWINDOW / READMARKS + 1000;
    const PACEROW rows[] = {
        {"5 KB/s, 4 KiB steps", stepped<5000, 4096>, 0, 0},
        {"5 KB/s, 4 KiB steps, pausing 2 s of every 5", stepped<8333, 4096, 2000, 5000>, 0, 0},
        {"5 KB/s, 12 KiB steps, pausing 2 s of every 5", stepped<8333, 12288, 2000, 5000>, 0, 0},
        {"5 KB/s, acknowledged 128 KiB at a time (26 s apart)", stepped<5000, 131072>, 0, 0},
        {"5 KB/s, 128 KiB steps, pausing 2 s of every 10", stepped<6250, 131072, 2000, 10000>, 0, 0},
        {"20 KB/s, 12 KiB steps, pausing 2 s of every 5", stepped<33333, 12288, 2000, 5000>, 0, 0},
        {"20 KB/s, acknowledged 128 KiB at a time (6.4 s apart)", stepped<20000, 131072>, 0, 0},
        {"50 KB/s, 128 KiB steps, pausing 2 s of every 5", stepped<83333, 131072, 2000, 5000>, 0, 0},
        {"3 KB/s, 4 KiB steps: above the minimum", stepped<3000, 4096>, 0, 0},
        {"slowhttptest's slow read", slowread, RECLAIMAFTER, 2000},
        {"1 KB/s: behind the minimum", stepped<1000, 4096>, 2000, READWINDOW},
        {"8 KiB at once, then nothing: as long as those pay for", stalled, STALLED, STALLED + 500},
        {"64 KiB at once, then nothing: until the window holds none of it", burst, READWINDOW, PASSED},
        {"a fast start banks no more than the window", banked, READWINDOW, PASSED},
    };
    for (const PACEROW &row : rows) {
        SCOPED_TRACE(row.what);
        long long first = firstreclaimable(row.acked);
        if (row.latest == 0) {
            EXPECT_EQ(first, 0) << "reclaimable after " << first << " ms";
        } else {
            EXPECT_GE(first, row.notbefore);
            EXPECT_LE(first, row.latest);
            EXPECT_GT(first, 0);
        }
    }
}

TEST(ReadPace, EachResponseStartsAWindowOfItsOwn) {
    // A keep-alive connection's second response counts from the bytes the
    // client had acknowledged when it began, not from the connection's start.
    READPACE pace{};
    startpace(pace, 1000, 5000000);
    notepace(pace, 1500, 5000000);
    EXPECT_EQ(pacesince(pace, 5000000), 1000);
    EXPECT_EQ(pacesince(pace, 5000000 + MINREADRATE), 2000);
}

// ---- The hand-over of a waiting connection ------------------------------------------

// The connection thread begins, moves and ends waits while the accept loop
// takes the wait it last saw, round after round: a wait ends reclaimed
// exactly when the take succeeded, however the two interleave.
TEST(WaitHandOver, AWaitEndsReclaimedExactlyWhenItWasTaken) {
    constexpr int ROUNDS = 20000;
    WAITWORD word{};
    std::atomic<int> round{-1};
    std::atomic<int> tookin{-1};
    std::thread acceptloop([&] {
        for (int r = 0; r < ROUNDS; ++r) {
            while (round.load() < r) std::this_thread::yield();
            for (int spin = r % 7; spin > 0; --spin) (void)word.load();
            long long seen = word.load();
            tookin.store(word.take(seen) ? r : -1 - r);
        }
    });
    for (int r = 0; r < ROUNDS; ++r) {
        word.clear();
        round.store(r);
        bool kept = word.begin(1000 + r) && (r % 3 != 0 || word.move(5000 + r));
        kept = word.end() && kept;
        while (tookin.load() != r && tookin.load() != -1 - r) std::this_thread::yield();
        bool took = tookin.load() == r;
        ASSERT_EQ(kept, !took) << "round " << r;
        EXPECT_EQ(word.taken(), took) << "round " << r;
    }
    acceptloop.join();
}

// The same hand-over in the orders that the rounds above may or may not hit.
TEST(WaitHandOver, EachOrder) {
    WAITWORD word{};
    SCOPED_TRACE("taken before the wait ends: the end fails, and so does every later wait");
    ASSERT_TRUE(word.begin(100));
    EXPECT_TRUE(word.take(100));
    EXPECT_FALSE(word.end());
    EXPECT_TRUE(word.taken());
    EXPECT_FALSE(word.begin(200));
    EXPECT_FALSE(word.end());
    word.clear();
    SCOPED_TRACE("a wait that moved on cannot be taken as it was");
    ASSERT_TRUE(word.begin(100));
    ASSERT_TRUE(word.move(300));
    EXPECT_FALSE(word.take(100));
    EXPECT_TRUE(word.end());
    SCOPED_TRACE("an ended wait cannot be taken");
    EXPECT_FALSE(word.take(300));
    EXPECT_FALSE(word.take(0));
    EXPECT_FALSE(word.taken());
    EXPECT_TRUE(word.begin(400));
    EXPECT_TRUE(word.end());
}

// What the combined log reads from a response's bytes: the status line's
// code and the bytes after the head, whatever the pieces they come in.
TEST(WireWatch, CodeAndBodyBytesInAnyPieces) {
    struct ROW {
        const char *what;
        std::string bytes;
        int code;
        unsigned long long body;
    };
    const ROW rows[] = {
        {"a page", "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nhello", 404, 5},
        {"classic's trailer is body too", "HTTP/1.0 200 OK\r\nA: b\r\n\r\nab\r\n\r\n", 200, 6},
        {"no body", "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n", 304, 0},
        {"a program's LF-only head", "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Type: x\n\nbody\n", 200,
         5},
        {"an empty line in the body is body", "HTTP/1.1 200 OK\r\n\r\n\r\n\r\n", 200, 4},
        {"status line alone, then the end", "HTTP/1.1 200 OK\r\n\r\n", 200, 0},
        {"two digits", "HTTP/1.1 20 OK\r\n\r\nx", 0, 1},
        {"four digits", "HTTP/1.1 2000 OK\r\n\r\nx", 0, 1},
        {"a letter in the code", "HTTP/1.1 2x0 OK\r\n\r\nx", 0, 1},
        {"code then line end", "HTTP/1.1 503\r\n\r\n", 503, 0},
        {"no status line", "hello\r\n\r\nx", 0, 1},
    };
    for (const ROW &row : rows) {
        SCOPED_TRACE(row.what);
        for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, row.bytes.size()}) {
            SCOPED_TRACE(piece);
            WIREWATCH w{};
            for (size_t at = 0; at < row.bytes.size(); at += piece)
                watchwire(w, row.bytes.data() + at, std::min(piece, row.bytes.size() - at));
            EXPECT_EQ(w.code, row.code);
            EXPECT_EQ(w.body, row.body);
        }
    }
}

// Bytes given without their text (a file the kernel sends) are body.
TEST(WireWatch, BytesWithoutTextAreBody) {
    WIREWATCH w{};
    const std::string head = "HTTP/1.1 206 Partial Content\r\nContent-Length: 1000\r\n\r\n";
    watchwire(w, head.data(), head.size());
    watchwire(w, nullptr, 600);
    watchwire(w, nullptr, 400);
    EXPECT_EQ(w.code, 206);
    EXPECT_EQ(w.body, 1000u);
}

}  // namespace
}  // namespace velmorand
