// Reading: the receive that is itself the wait, the read-ahead, request
// bodies (recvbytes) and the line reader (sgets).
//
// Runs on the slot's own connection thread alone.  Writes: the read-ahead,
// the head clock (deadline, begun, done, midline, reading, bodygot),
// recvtimeout, the peer progress's lastrecv, the wait word around a
// receive, conn[sid].atime, answering (set once a head is complete, cleared
// while the next one is awaited) and awaitingfirst (cleared once the first
// head is complete).

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "server.h"

namespace velmorand {

// The socket's receive timeout, set to ms (0: none) unless it is within
// RECVTIMEOUTSLACK of that already: a connection's waits for its next
// request all want about the idle limit, so the option is set about once a
// connection.  A receive that ends early is repeated and one that ends late
// overruns its end by the slack at most.  False when it cannot be set.
constexpr long long RECVTIMEOUTSLACK = 5;

static bool setrecvtimeout(int sid, long long ms) {
    SLOTIO &s = io(sid);
    if (s.recvtimeout >= 0 && (ms == 0) == (s.recvtimeout == 0) &&
        std::llabs(ms - s.recvtimeout) <= RECVTIMEOUTSLACK)
        return true;
    ms = std::min(ms, static_cast<long long>(INT_MAX / 2));
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    if (setsockopt(conn[sid].socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
    s.recvtimeout = static_cast<int>(ms);
    return true;
}

// One recv() that is itself the wait for the client's bytes, as waitbytes()
// would wait (for the idle limit, never past deadline, counting as waiting
// for the client meanwhile): a keep-alive request so costs one call and one
// wake-up.  Bytes already there are taken even once the time has run out.
// The reclaim that shuts the socket down ends the wait, as an end of stream.
// -1 with errno EAGAIN when the time ran out.
static ssize_t recvblocking(int sid, char *buffer, size_t max, long long deadline) {
    SLOTIO &s = io(sid);
    int fd = conn[sid].socket;
    if (s.recvtimeout < 0) {  // a new connection's request is mostly there already
        ssize_t n = recv(fd, buffer, max, MSG_DONTWAIT);
        if (n >= 0 || !wouldblock(errno)) return s.watch.wait.taken() ? 0 : n;
    }
    long long now = nowms();
    long long end = waitend(now, deadline);
    for (;;) {
        if (s.watch.wait.taken()) return 0;
        if (end != 0 && now >= end) return recv(fd, buffer, max, MSG_DONTWAIT);
        if (!setrecvtimeout(sid, end == 0 ? 0 : end - now))  // wait as the other waits do
            return waitbytes(sid, deadline) ? recv(fd, buffer, max, MSG_DONTWAIT) : -1;
        if (!s.watch.wait.begin(incompletesince(sid, now))) return 0;
        ssize_t n = recv(fd, buffer, max, 0);
        int error = errno;
        if (!s.watch.wait.end()) return 0;  // reclaimed: whatever came is no request
        if (n >= 0 || (error != EINTR && !wouldblock(error))) {
            errno = error;
            return n;
        }
        now = nowms();  // interrupted, or a timeout that ended a little early
    }
}

// recv() on the slot's socket, waiting as waitbytes() allows; a reclaimed
// slot's end of stream counts as a failure, and so does a slot whose socket
// closeconnect(sid, 0) closed, at once (a wait on no descriptor would last
// its whole time).  The socket blocks in receives (every send is
// non-blocking by its own flag), so the wait is the receive itself.
static long recvwaiting(int sid, char *buffer, size_t max, long long deadline) {
    assertowner(sid);
    if (conn[sid].socket < 0) return -1;
    sendheld(sid);  // the client may wait for the response before it sends more
    SLOTIO &s = io(sid);
    if (!s.head.headdone) answered(sid);  // waiting for the next request's head
    ssize_t n = recvblocking(sid, buffer, max, deadline);
    if (n == 0 && s.watch.wait.taken()) return -1;
    if (n > 0) s.peer.lastrecv = nowms();
    return n;
}

// Receives once into the read-ahead buffer; its result is that of recv, with
// interrupted calls repeated (a wait past the idle limit or deadline: -1).
static long fillreadahead(int sid, long long deadline) {
    SLOTIO &s = io(sid);
    long n = recvwaiting(sid, s.ahead.bytes, sizeof s.ahead.bytes, deadline);
    s.ahead.rpos = 0;
    s.ahead.rlen = n > 0 ? static_cast<size_t>(n) : 0;
    return n;
}

// Every caller reads a request's body: its bytes count toward its rate.
long recvbytes(int sid, char *buffer, size_t max, int waitms) {
    SLOTIO &s = io(sid);
    s.head.reading = READING_BODY;
    long got;
    if (s.ahead.rpos < s.ahead.rlen) {
        size_t take = std::min(max, s.ahead.rlen - s.ahead.rpos);
        memcpy(buffer, s.ahead.bytes + s.ahead.rpos, take);
        s.ahead.rpos += take;
        got = static_cast<long>(take);
    } else {
        got = recvwaiting(sid, buffer, max, waitms < 0 ? 0 : nowms() + std::max(waitms, 1));
    }
    if (got > 0) s.head.bodygot += got;
    return got;
}

// A whole line of nothing but its line end; the piece after a cut one never is.
static bool blankline(const SLOTIO &s, const char *line, int len) {
    return !s.head.midline && len > 0 && line[len - 1] == '\n' &&
           strspn(line, "\r\n") == static_cast<size_t>(len);
}

// Follows the head: the whole of it must arrive within the idle limit of the
// first wait for it, blank lines before the request line included (they
// begin no head, but their time counts).
static void headprogress(int sid, const char *line, int got) {
    SLOTIO &s = io(sid);
    bool blank = blankline(s, line, got);
    // NOLINTNEXTLINE(bugprone-branch-clone): a head ends at the stream's end or at its blank line
    if (got <= 0) s.head.headdone = true;
    else if (!s.head.headbegun && !blank) s.head.headbegun = true;
    else if (s.head.headbegun && blank) s.head.headdone = true;
    s.head.midline = got > 0 && line[got - 1] != '\n';
    if (s.head.headdone) {
        markanswering(sid);
        s.watch.awaitingfirst.store(false);
    }
}

// The next line from the calling thread's own connection; see the header.
int sgets(char *buffer, int max, int) {
    int sid = velmorand_getsid();
    if (sid < 0) return -1;
    conn[sid].atime = time(nullptr);
    if (max <= 0) {
        buffer[0] = '\0';
        return 0;
    }
    SLOTIO &s = io(sid);
    s.head.reading = READING_HEAD;
    if (s.head.headdeadline == 0 && idlelimitms() > 0) s.head.headdeadline = headorigin(s) + idlelimitms();
    int n = 0;
    for (;;) {
        if (s.ahead.rpos == s.ahead.rlen) {
            long got = fillreadahead(sid, s.head.headdeadline);
            if (got < 0) {
                if (conn[sid].dat != nullptr) settlereply(sid);  // nothing goes to a client that failed
                closeandleave(sid);
            }
            if (got == 0) {
                buffer[n] = '\0';
                headprogress(sid, buffer, -n);
                return -n;
            }
        }
        size_t take = std::min(static_cast<size_t>(max - n), s.ahead.rlen - s.ahead.rpos);
        const char *from = s.ahead.bytes + s.ahead.rpos;
        const char *lf = static_cast<const char *>(memchr(from, '\n', take));
        if (lf != nullptr) take = static_cast<size_t>(lf - from) + 1;
        memcpy(buffer + n, from, take);
        n += static_cast<int>(take);
        s.ahead.rpos += take;
        if (lf != nullptr || n == max) {
            buffer[n] = '\0';
            headprogress(sid, buffer, n);
            return n;
        }
    }
}

}  // namespace velmorand
