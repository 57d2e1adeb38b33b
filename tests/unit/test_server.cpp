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
    void SetUp() override {
        saved_config_ = config;
        saved_conn_ = conn;
        conn = static_cast<CONNECTION *>(calloc(SLOTS, sizeof(CONNECTION)));
        ASSERT_NE(conn, nullptr);
    }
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
    const unsigned long other = self + 1;
    struct Row {
        const char *what;
        short maxconn;
        unsigned long ids[SLOTS];
        int sid;
    };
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
    int stranger = 99;
    std::thread([&] { stranger = velmorand_getsid(); }).join();
    EXPECT_EQ(stranger, -1);

    int owner = 99;
    std::thread([&] {
        conn[2].id = static_cast<unsigned long>(pthread_self());
        owner = velmorand_getsid();
    }).join();
    EXPECT_EQ(owner, 2);
    EXPECT_EQ(velmorand_getsid(), 0);
}

// ---- prints ---------------------------------------------------------------------------

class Prints : public SlotTest {};

TEST_F(Prints, AppendsFormattedTextAndMarksActivity) {
    conn[0].atime = 0;
    time_t before = time(nullptr);
    EXPECT_EQ(prints("%s=%d;", "a", 1), 0);
    EXPECT_EQ(prints("%05.1f", 2.5), 0);
    time_t after = time(nullptr);
    EXPECT_STREQ(dat().out_ReplyData, "a=1;002.5");
    EXPECT_GE(conn[0].atime, before);
    EXPECT_LE(conn[0].atime, after);
    EXPECT_EQ(drain(), "");  // nothing leaves before a flush
}

TEST_F(Prints, WithoutASlotReturnsMinusOneAndChangesNothing) {
    conn[0].id = 0;
    conn[0].atime = 5;
    EXPECT_EQ(prints("%s", "lost"), -1);
    EXPECT_EQ(dat().out_ReplyData[0], '\0');
    EXPECT_EQ(conn[0].atime, 5);
}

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
        snprintf(number, sizeof number, "%04d", i);
        calls.push_back(number + std::string(996, static_cast<char>('a' + i % 26)));
    }
    auto joined = [&](int from, int to) {
        std::string text;
        for (int i = from; i < to; ++i) text += calls[i];
        return text;
    };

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
    EXPECT_TRUE(first.substr(end + 4) == joined(0, 64)) << "the first flush is not the first 64 calls";
    EXPECT_EQ(dat().out_ReplyData[0], '\0');

    for (int i = 64; i < 100; ++i) {
        ASSERT_EQ(prints("%s", calls[i].c_str()), 0);
        ASSERT_EQ(drain(), "") << "something was sent after call " << i + 1;
    }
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
        std::memset(&dat(), 0, sizeof dat());
        dat().out_ContentLength = -1;
        copyfield(dat().in_Connection, row.connection);
        copyfield(dat().in_UserAgent, row.agent);
        copyfield(dat().in_Protocol, row.protocol);
        dat().out_status = row.status;
        ASSERT_EQ(prints("hello"), 0);
        dat().out_bodydone = row.bodydone;
        flushbuffer(0);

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
        EXPECT_STREQ(dat().out_Protocol, std::string(row.status_line).substr(0, 8).c_str());
        if (row.bodydone) {
            EXPECT_EQ(dat().out_ContentLength, 5);
        }
        EXPECT_NE(dat().out_headdone, 0);
        EXPECT_NE(dat().out_flushed, 0);
    }
}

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

TEST_F(Flush, HeadDoneSendsOnlyTheBuffer) {
    dat().out_status = 200;
    dat().out_headdone = 1;
    ASSERT_EQ(prints("raw"), 0);
    dat().out_bodydone = 1;
    flushbuffer(0);
    EXPECT_EQ(drain(), "raw");
}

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
    EXPECT_EQ(dat().out_flushed, 0);

    flushbuffer(0);
    EXPECT_EQ(drain(), "");
    EXPECT_EQ(dat().out_flushed, 0);

    ASSERT_EQ(prints("%s", std::string(1500, 'q').c_str()), 0);
    flushbuffer(0);
    EXPECT_EQ(drain(), std::string(1500, 'q'));
    EXPECT_EQ(dat().out_flushed, 1);
    const char *buf = dat().out_ReplyData;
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
    const Step steps[] = {{16, "GET / HTTP/1.0\r\n"}, {9, "Host: x\r\n"}, {2, "\r\n"}};
    for (const Step &step : steps) {
        SCOPED_TRACE(step.text);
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
    EXPECT_EQ(sgets(buf, 5, -1), 5);
    EXPECT_EQ(std::string(buf, 6), std::string("abcde\0", 6));
    client_closes();
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(sgets(buf, 5, -1), -2);  // the two bytes left unread, then the end
    EXPECT_STREQ(buf, "fg");
    EXPECT_EQ(sgets(buf, 5, -1), 0);
    EXPECT_STREQ(buf, "");
}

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
    };
    for (const CHOICEROW &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(reclaimchoice(row.slots.data(), static_cast<int>(row.slots.size()), NOW), row.victim);
    }
}

// The accept loop takes one victim after another, each marked as chosen:
// the order is the one the table pins, and it ends when none may give way.
TEST(ReclaimChoice, SuccessiveChoicesFollowTheOrder) {
    SLOTFACTS slots[] = {RESPONSE(LONG_AGO), HEAD(A_WHILE), BUSY, HEAD(LONG_AGO), RESPONSE(JUST_NOW)};
    std::vector<int> order;
    for (int sid; (sid = reclaimchoice(slots, 5, NOW)) >= 0;) {
        order.push_back(sid);
        slots[sid].reclaimed = true;
    }
    EXPECT_EQ(order, (std::vector<int>{3, 1, 0}));
}

}  // namespace
}  // namespace velmorand
