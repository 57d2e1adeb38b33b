// Server core, the reply buffer (src/server/reply.cpp): prints and the head
// flush, each seen from the client end of a socketpair.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "core.h"
#include "slot_fixture.h"
#include "velmorand.h"

namespace velmorand {
namespace {

using testing_support::head_lines;
using testing_support::SlotTest;

// ---- prints ---------------------------------------------------------------------------

class Prints : public SlotTest {};

// The buffer is read directly, before any flush. Setting atime to 0 first makes a missing update
// visible, and the two clock readings bracket the value that prints stores. "%05.1f" pads 2.5 with
// zeros to five characters, giving "002.5", which lands right behind the first call's text.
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

// prints takes no slot number and works on the slot whose id is the calling thread's. With the id
// at 0 no slot matches, so the call must fail before it touches the buffer or atime.
TEST_F(Prints, WithoutASlotReturnsMinusOneAndChangesNothing) {
    conn[0].id = 0;
    conn[0].atime = 5;
    EXPECT_EQ(prints("%s", "lost"), -1);
    EXPECT_EQ(dat().out_ReplyData[0], '\0');
    EXPECT_EQ(conn[0].atime, 5);
}

// The limit is per call, not for the buffer: of 3000 characters the last 954 are dropped while
// prints still returns 0, and the next call appends its "+" at offset 2046, making 2047. A caller
// with longer text has to split it, since the result does not tell of the cut.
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
    // These fields meet the client's side of the keep-alive conditions, so the "Close" expected
    // below can only come from the head leaving before the body is complete.
    copyfield(dat().out_ContentType, "text/html");
    copyfield(dat().in_Connection, "Keep-Alive");
    copyfield(dat().in_UserAgent, "Mozilla/4.0 (compatible; MSIE 6.0)");
    copyfield(dat().in_Protocol, "HTTP/1.1");
    std::vector<std::string> calls;
    for (int i = 0; i < 100; ++i) {
        char number[8];
        snprintf(number, sizeof number, "%04d", i);
        // Four digits and 996 letters make exactly 1000 characters. The letter repeats every 26
        // calls, so it is the number that tells a lost, doubled or swapped call apart.
        calls.push_back(number + std::string(996, static_cast<char>('a' + i % 26)));
    }
    auto joined = [&](int from, int to) {
        std::string text;
        for (int i = from; i < to; ++i) text += calls[i];
        return text;
    };

    // After 63 calls 63000 characters are waiting and nothing may have left; the 64th brings the
    // buffer to 64000 and makes prints itself flush, with no flushbuffer call from here.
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
    // Comparing inside EXPECT_TRUE keeps a failure from printing two texts of 64000 characters.
    EXPECT_TRUE(first.substr(end + 4) == joined(0, 64)) << "the first flush is not the first 64 calls";
    EXPECT_EQ(dat().out_ReplyData[0], '\0');

    // The flush emptied the buffer, so filling starts from zero: the remaining 36 calls add up to
    // 36000 characters, below the 63000 that were held without a flush above.
    for (int i = 64; i < 100; ++i) {
        ASSERT_EQ(prints("%s", calls[i].c_str()), 0);
        ASSERT_EQ(drain(), "") << "something was sent after call " << i + 1;
    }
    dat().out_bodydone = 1;
    flushbuffer(0);
    std::string rest = drain();
    EXPECT_EQ(rest.size(), 36000u);
    EXPECT_TRUE(rest == joined(64, 100)) << "the finishing flush is not the last 36 calls";
    // Setting out_bodydone afterwards does not reopen the choice: the value announced in the head
    // stays, although the client's fields would now allow keep-alive.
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
    // Keep-alive needs three things at once: a Connection value that is exactly "keep-alive" in
    // any case, an agent containing "MSIE" in any case, and a complete body. Each "Close" row with
    // status 200 and an MSIE agent breaks just one of them. The protocol is chosen separately:
    // "HTTP/1.1" in any case is answered in kind, the other tokens here as HTTP/1.0.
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
        // Rows share one slot, so out_headdone and out_flushed left by the row before would
        // suppress the next head. The wipe also zeroes out_ContentLength, which has to go back to
        // -1 before the flush.
        std::memset(&dat(), 0, sizeof dat());
        dat().out_ContentLength = -1;
        copyfield(dat().in_Connection, row.connection);
        copyfield(dat().in_UserAgent, row.agent);
        copyfield(dat().in_Protocol, row.protocol);
        dat().out_status = row.status;
        ASSERT_EQ(prints("hello"), 0);
        // This must be set before the flush, because the flush decides by it whether the buffered
        // text is the whole body and its length can be announced.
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
        // The first eight characters of the status line are the protocol: "HTTP/1.1 200 OK" gives
        // "HTTP/1.1".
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
    // One exact comparison pins the order as well as the content. The length is counted from the
    // buffer: 3 for "<P>", 4 for "body" and 4 for "</P>" make 11.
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

// Without a status no head is built, yet the head counts as done, so a later flush cannot put one
// behind text already sent.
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

// out_headdone outweighs the status: 200 alone would have produced a head.
TEST_F(Flush, HeadDoneSendsOnlyTheBuffer) {
    dat().out_status = 200;
    dat().out_headdone = 1;
    ASSERT_EQ(prints("raw"), 0);
    dat().out_bodydone = 1;
    flushbuffer(0);
    EXPECT_EQ(drain(), "raw");
}

// out_flushed says that part of the body has already left, so the 4 characters of "tail" are not
// the whole length and must not replace the 777 set by the caller.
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
    // out_flushed tells of body bytes only; sending a head does not set it.
    EXPECT_EQ(dat().out_flushed, 0);

    flushbuffer(0);
    EXPECT_EQ(drain(), "");
    EXPECT_EQ(dat().out_flushed, 0);

    ASSERT_EQ(prints("%s", std::string(1500, 'q').c_str()), 0);
    flushbuffer(0);
    EXPECT_EQ(drain(), std::string(1500, 'q'));
    EXPECT_EQ(dat().out_flushed, 1);
    const char *buf = dat().out_ReplyData;
    // The whole array is checked, not just its first byte, so no old text can reappear behind a
    // shorter new one.
    EXPECT_TRUE(std::all_of(buf, buf + sizeof dat().out_ReplyData, [](char c) { return c == '\0'; }));

    // The emptied buffer fills from its start again.
    ASSERT_EQ(prints("again"), 0);
    flushbuffer(0);
    EXPECT_EQ(drain(), "again");
}

// After a send has failed the slot counts its client as gone until the slot is
// released.  The release ends the thread, so the case runs on a thread of its own.
struct GoneProbe {
    // The start value is neither of clientgone's answers expected here, so a thread that never got
    // this far fails the check for 1.
    int after_failed_send = -1;
    int sent_after = -1;
};

void *send_to_closed_peer(void *arg) {
    GoneProbe *probe = static_cast<GoneProbe *>(arg);
    // The slot has to carry this thread's id, or prints would not find it and the owner check in
    // sendbytes would stop a debug build.
    conn[0].id = static_cast<unsigned long>(pthread_self());
    prints("%s", "nobody listens");
    flushbuffer(0);
    probe->after_failed_send = clientgone(0);
    probe->sent_after = sendbytes(0, "x", 1);
    // Both results are stored before this call because it does not come back. The probe lives on
    // the test's stack, which stays valid since the test joins this thread.
    closeconnect(0, 1);
    return nullptr;
}

TEST_F(Flush, FailedSendMarksTheClientGoneUntilTheSlotIsReleased) {
    EXPECT_EQ(clientgone(0), 0);
    // The client end closes before the thread starts, so the very first send already meets a
    // closed peer.
    client_closes();
    GoneProbe probe;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, send_to_closed_peer, &probe), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    EXPECT_EQ(probe.after_failed_send, 1);
    EXPECT_EQ(probe.sent_after, -1);
    EXPECT_EQ(conn[0].socket, 0);
    EXPECT_EQ(conn[0].dat, nullptr);
    // By now the slot's dat is null, so clientgone has to answer without it.
    EXPECT_EQ(clientgone(0), 0) << "a released slot must serve its next client";
}

}  // namespace
}  // namespace velmorand
