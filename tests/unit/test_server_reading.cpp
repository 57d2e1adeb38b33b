// Server core, reading (src/server/reading.cpp): the line reader, seen from
// the client end of a socketpair.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core.h"
#include "slot_fixture.h"
#include "velmorand.h"

namespace velmorand {
namespace {

using testing_support::SlotTest;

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

}  // namespace
}  // namespace velmorand
