// Server core, a connection's end (src/server/closing.cpp): closeconnect,
// seen from the client end of a socketpair.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core.h"
#include "slot_fixture.h"
#include "velmorand.h"

namespace velmorand {
namespace {

using testing_support::newslotpair;
using testing_support::onconnectionthread;
using testing_support::SLOTPAIR;
using testing_support::SlotTest;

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

}  // namespace
}  // namespace velmorand
