// A connection's end: what is left sent, the linger over unread input, the
// socket's close in step with a reclaim, the slot released and the thread
// leaving the connection.  Every connection ends through finishconnection.
//
// Runs on the slot's own connection thread alone.  Writes: closing (with
// the close, under the slot lock); gone, the read-ahead and the socket (-1)
// when a connection is closed but its slot kept (closeconnect(sid, 0));
// answering (cleared); the read-ahead and the head's reading while
// lingering; then, through releaseslot, the whole slot.

#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <mutex>

#include "server.h"

namespace velmorand {

// A zero linger: the socket's close resets the connection instead of ending
// it cleanly, so that a client never reads a cut response as whole.
void resetwhenclosed(int fd) {
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

// Ends the calling thread's connection after its slot was released.
[[noreturn]] static void leaveconnection() {
    if (inpool()) throw CONNECTIONEND{};
    pthread_exit(nullptr);
}

// The connection thread's close of its socket, in step with reclaim(); a
// connection whose response was cut is reset.  A slot whose socket
// closeconnect(sid, 0) closed already has none left to close.
static void closesocket(int sid) {
    assertowner(sid);
    SLOTIO &s = io(sid);
    int fd = conn[sid].socket;
    if (fd < 0) return;
    if (s.gone) resetwhenclosed(fd);
    std::lock_guard<SLOTLOCK> lock(s.watch.lock);
    s.watch.closing.store(true);
    close(fd);
}

constexpr long long LINGERMS = 2000;     // longest wait for unread input after a response
constexpr size_t LINGERBYTES = 1 << 20;  // most unread input taken after a response

static bool inputleft(int sid);

// A response followed by a close with input unread would make the kernel send
// a reset, which can destroy the response before the client has read it.  So
// the sending side is shut first and the input read and dropped until the
// client closes, for at most LINGERMS and LINGERBYTES.
static void linger(int sid) {
    SLOTIO &s = io(sid);
    if (!s.sent || s.gone || s.watch.wait.taken() || !inputleft(sid)) return;
    shutdown(conn[sid].socket, SHUT_WR);
    s.head.reading = READING_LEFTOVER;
    s.ahead.rpos = s.ahead.rlen = 0;
    long long deadline = nowms() + LINGERMS;
    for (size_t taken = 0; taken < LINGERBYTES && nowms() < deadline;) {
        ssize_t n = recv(conn[sid].socket, s.ahead.bytes, sizeof s.ahead.bytes, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && wouldblock(errno) && waitbytes(sid, deadline)) continue;
        if (n <= 0) break;
        taken += static_cast<size_t>(n);
    }
}

// Sends what is left, closes the socket (lingering where input is unread)
// and, with exitflag, logs the close and releases the slot: every connection
// ends through here.
static void finishconnection(int sid, int exitflag) {
    assertowner(sid);
    if (conn[sid].dat != nullptr) flushbuffer(sid);
    sendheld(sid);  // before linger, which shuts the sending side down
    if (!io(sid).gone) responsecomplete(sid);
    logresponse(sid);  // a response that ended the connection
    linger(sid);
    answered(sid);
    closesocket(sid);
    if (exitflag == 0) return;
    logaccess(4, "Closing [%u][%u]", static_cast<unsigned>(conn[sid].id),
              static_cast<unsigned>(conn[sid].socket));
    releaseslot(sid);
}

// The connection loop's own end: the slot released, the thread goes on in
// its loop (the server's threads) or ends (htloop called by others).
void endconnection(int sid) { finishconnection(sid, 1); }

void closeandleave(int sid) {
    finishconnection(sid, 1);
    leaveconnection();
}

// The slot's thread keeps the slot, but its connection is closed: the slot
// forgets the descriptor, whose number the next socket or file opened may
// take, counts its client as gone and drops what it read ahead, so that no
// later send or receive on the slot reaches whoever holds that number now,
// and no byte of the closed connection is taken for a request.  The slot
// stays in use (a socket of 0 would mark it free) until it is released.
static void forgetconnection(int sid) {
    SLOTIO &s = io(sid);
    s.gone = true;
    s.ahead.rpos = s.ahead.rlen = 0;
    storesocket(sid, -1);
}

int closeconnect(int sid, int exitflag) {
    if (exitflag != 0) closeandleave(sid);
    finishconnection(sid, 0);
    forgetconnection(sid);
    return 0;
}

// Unread input: bytes read ahead, bytes queued in the socket, a head cut off
// before its end, or a declared body that was never read.
static bool inputleft(int sid) {
    const SLOTIO &s = io(sid);
    int queued = 0;
    if (s.ahead.rpos < s.ahead.rlen || (ioctl(conn[sid].socket, FIONREAD, &queued) == 0 && queued > 0))
        return true;
    if (s.head.headbegun && !s.head.headdone) return true;
    return bodyinsocket(sid);
}

}  // namespace velmorand
