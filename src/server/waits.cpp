// A connection's bounded waits for its client (for bytes, for room to send)
// and the times the reclaim ranks them by.
//
// Runs on the slot's own connection thread alone.  Writes: the wait word
// (begun as a wait begins, moved on while a slow client takes bytes, ended
// as it ends, each by compare-and-swap); the head clock's headsince; the
// peer progress's ackedbytes and pace; acceptedat, cleared once the first
// head's deadline has counted from it.

#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "server.h"

namespace velmorand {

bool wouldblock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// Bytes sent on the socket that the client has not yet acknowledged.
static int unacked(int fd) {
    int queued = 0;
    return ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : 0;
}

// The kernel's view of the slot's connection; false when it cannot be had.
static bool tcpinfo(int sid, tcp_info &info) {
    socklen_t len = sizeof info;
    return getsockopt(conn[sid].socket, IPPROTO_TCP, TCP_INFO, &info, &len) == 0;
}

// When the client was last heard from: its last byte, or the handshake of a
// connection that sent none (the kernel counts both, also while the
// connection waited to be accepted), or the last bytes sent to it, whichever
// is later; monotonic ms, now where the kernel cannot say.
static long long lastheard(int sid, long long now) {
    const SLOTIO &s = io(sid);
    // Once bytes came in, the thread saw them itself, as late as the kernel or later.
    if (s.peer.lastrecv > 0) return std::max(s.peer.lastrecv, s.peer.lastsent);
    tcp_info info{};
    if (!tcpinfo(sid, info)) return now;
    return std::max(now - static_cast<long long>(info.tcpi_last_data_recv), io(sid).peer.lastsent);
}

// When the connection began to wait for its next request: the end of the
// last response or, before anything was sent, the handshake (until data is
// sent the kernel counts from the connection's making, which includes its
// time in the listen queue); now where the kernel cannot say.
static long long requestorigin(int sid, long long now) {
    const SLOTIO &s = io(sid);
    if (s.peer.lastsent > 0) return s.peer.lastsent;
    tcp_info info{};
    if (!tcpinfo(sid, info)) return now;
    return now - static_cast<long long>(info.tcpi_last_data_sent);
}

// The request's head and body are awaited from its origin on.  Asked for
// by the first wait for the request's bytes, so that a request that came
// whole costs no look at the kernel's connection state.
static void awaitrequest(int sid) {
    SLOTIO &s = io(sid);
    if (s.head.headsince == 0) s.head.headsince = requestorigin(sid, nowms());
}

constexpr int ROOMSLICE = 250;  // ms between looks at a client that is taking bytes slowly

// Looks at how many of the bytes sent the client has acknowledged, a look
// the response's pace keeps; true when it took some since the last look.
static bool noteacks(int sid, long long now) {
    SLOTIO &s = io(sid);
    auto queued = static_cast<unsigned long long>(std::max(unacked(conn[sid].socket), 0));
    unsigned long long acked =
        s.peer.sentbytes > queued ? s.peer.sentbytes - queued : 0;  // the FIN takes a number too
    bool took = acked > s.peer.ackedbytes;
    if (took) s.peer.ackedbytes = acked;
    notepace(s.peer.pace, now, s.peer.ackedbytes);
    return took;
}

// Where the response counts as waiting for its client from: its pace.
static long long responsesince(const SLOTIO &s) { return pacesince(s.peer.pace, s.peer.ackedbytes); }

// Where a wait for the client's bytes counts from when slots are reclaimed:
// a head from when its request began to be awaited, however its bytes or
// blank lines trickle in; a body from there plus the time its bytes so far
// pay for at the minimum rate; leftover input from when the client was last
// heard from.
long long incompletesince(int sid, long long now) {
    const SLOTIO &s = io(sid);
    if (s.head.reading != READING_LEFTOVER) awaitrequest(sid);
    switch (s.head.reading) {
        case READING_HEAD: return s.head.headsince;
        case READING_BODY: return s.head.headsince + s.head.bodygot * 1000 / MINBODYRATE;
        default: return lastheard(sid, now);
    }
}

// The end of a wait for the client that counts from t: the idle limit from
// t, never past deadline (monotonic ms; 0: the idle limit alone); 0: none.
long long waitend(long long t, long long deadline) {
    long long idle = idlelimitms();
    long long end = idle > 0 ? t + idle : 0;
    return deadline > 0 && (end == 0 || deadline < end) ? deadline : end;
}

// One look at the client's socket: poll's result.
static int pollclient(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    return poll(&p, 1, ms);
}

// The slot stops counting as waiting for its client; whether the wait may go
// on (false once the slot was reclaimed).
static bool endwait(SLOTIO &s, bool ready) {
    bool kept = s.watch.wait.end();
    return kept && ready;
}

// Waits until the client's bytes are there, for at most the idle limit and
// never past deadline.  While it waits the slot counts as waiting for its
// client, which is what the accept loop reclaims under pressure, since the
// time incompletesince() gives.  False when the time ran out or the slot was
// reclaimed: the caller then fails as after a failed receive.
bool waitbytes(int sid, long long deadline) {
    assertowner(sid);
    SLOTIO &s = io(sid);
    int fd = conn[sid].socket;
    long long now = nowms();
    long long end = waitend(now, deadline);
    if (!s.watch.wait.begin(incompletesince(sid, now))) return false;
    bool ready = false;
    while (!s.watch.wait.taken()) {
        long long left = end == 0 ? 1LL << 30 : std::max(end - nowms(), 0LL);
        int n = pollclient(fd, POLLIN, end == 0 ? -1 : static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n != 0) {
            ready = true;  // a failed poll is left to the call that follows
            break;
        }
        if (end != 0 && nowms() >= end) break;
    }
    return endwait(s, ready);
}

// Waits until there is room to send, as waitbytes() waits for bytes, but the
// idle limit counts from the last byte the client took: the kernel reports
// room only once much of a large send buffer has drained, which a slow but
// steady reader may take longer than the limit to do.  The slot counts as
// waiting for its client since the time its pace gives, looked at every
// ROOMSLICE.  False as waitbytes(); the caller then fails as after a failed
// send.
bool waitroom(int sid, long long deadline) {
    assertowner(sid);
    SLOTIO &s = io(sid);
    int fd = conn[sid].socket;
    long long now = nowms();
    long long end = waitend(now, deadline);
    noteacks(sid, now);
    if (!s.watch.wait.begin(responsesince(s))) return false;
    bool ready = false;
    while (!s.watch.wait.taken()) {
        long long left = end == 0 ? 1LL << 30 : std::max(end - nowms(), 0LL);
        int n = pollclient(fd, POLLOUT, static_cast<int>(std::min<long long>(left, ROOMSLICE)));
        if (n < 0 && errno == EINTR) continue;
        if (n != 0) {
            ready = true;  // a failed poll is left to the call that follows
            break;
        }
        now = nowms();
        if (noteacks(sid, now)) end = waitend(now, deadline);  // the client took bytes: not idle
        if (!s.watch.wait.move(responsesince(s))) break;
        if (end != 0 && now >= end) break;
    }
    return endwait(s, ready);
}

constexpr long long PLACEDGRACE = 1000;  // ms a client placed from the room has for its head at least

// When the head's idle limit counts from: its first wait, or for the first
// request of a client that waited in the room, its accept (its time there
// counts), but never so early that less than PLACEDGRACE is left: a head that
// came whole while it waited is there at once, and one sent whole in several
// segments has the rest on its way.
long long headorigin(SLOTIO &s) {
    long long now = nowms(), at = now;
    if (s.acceptedat > 0) at = std::max(s.acceptedat, now + PLACEDGRACE - idlelimitms());
    s.acceptedat = 0;
    return at;
}

}  // namespace velmorand
