// Sending: pieces in one stream, files through the kernel, and small
// responses held back to leave in one send.
//
// Runs on the slot's own connection thread alone.  Writes: gone, sent,
// sendtimeout, the held send, the peer progress's lastsent and sentbytes,
// and responding and whole (responding set and whole cleared by the first
// bytes; responding cleared, and whole set, once the response is
// complete).

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "server.h"

namespace velmorand {

// n bytes of the request's response went out just now.  Its first bytes
// start the window of the client's pace in taking it.
static void notesent(int sid, size_t n) {
    SLOTIO &s = io(sid);
    long long now = nowms();
    if (!s.sent) {
        s.watch.whole.store(false);
        s.watch.responding.store(true);
        startpace(s.peer.pace, now, s.peer.ackedbytes);
    }
    s.sent = true;
    s.peer.lastsent = now;
    s.peer.sentbytes += n;
}

void cutresponse(int sid) { io(sid).gone = true; }

// The response went out whole: reclaiming the slot, or a drain that runs
// out, now cuts nothing.
void responsecomplete(int sid) {
    SLOTIO &s = io(sid);
    if (s.sent) s.watch.whole.store(true);
    s.watch.responding.store(false);
}

// Most pieces one send takes: a head, and a chunk with its size line before
// and its end (and the last chunk) after.
constexpr int GATHERMAX = 4;

// Sends the pieces in order as one stream, completing short sends; the bytes
// held back for the slot go first, in the same call.  Empty pieces are skipped.
static int sendpieces(int sid, const iovec *pieces, int count, int flags) {
    assertowner(sid);
    SLOTIO &s = io(sid);
    iovec iov[1 + GATHERMAX];
    int n = 0;
    if (s.send.heldlen > 0) iov[n++] = iovec{s.send.held, s.send.heldlen};
    for (int i = 0; i < count && n < 1 + GATHERMAX; ++i)
        if (pieces[i].iov_len > 0) iov[n++] = pieces[i];
    s.send.heldlen = 0;
    iovec *next = iov;
    while (n > 0 && !s.gone) {
        msghdr msg{};
        msg.msg_iov = next;
        msg.msg_iovlen = static_cast<size_t>(n);
        ssize_t sent = sendmsg(conn[sid].socket, &msg, flags | MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && wouldblock(errno) && waitroom(sid, 0)) continue;
        if (sent <= 0) {
            cutresponse(sid);  // reset, closed, the idle limit passed, or reclaimed
            break;
        }
        notesent(sid, static_cast<size_t>(sent));
        size_t left = static_cast<size_t>(sent);
        for (; n > 0 && left >= next->iov_len; --n, ++next) left -= next->iov_len;
        if (n > 0) {
            next->iov_base = static_cast<char *>(next->iov_base) + left;
            next->iov_len -= left;
        }
    }
    return s.gone ? -1 : 0;
}

// Holds the pieces back while the slot is holding and they fit together;
// false when they must go out now.
static bool holdpieces(int sid, const iovec *pieces, int count) {
    SLOTIO &s = io(sid);
    if (!s.send.holding) return false;
    size_t total = 0;
    for (int i = 0; i < count; ++i) total += pieces[i].iov_len;
    if (total > sizeof s.send.held - s.send.heldlen) return false;
    for (int i = 0; i < count; ++i) {
        if (pieces[i].iov_len == 0) continue;  // an empty piece may have no bytes at all
        memcpy(s.send.held + s.send.heldlen, pieces[i].iov_base, pieces[i].iov_len);
        s.send.heldlen += pieces[i].iov_len;
    }
    return true;
}

void bodyfollows(int sid) { io(sid).inbody = true; }

// The body of the response goes nowhere: its head is out, and the request
// asked for the head alone.  The one place every body byte passes (the
// reply text, the sends of a file and of a program's output), so that no
// responder checks it.
bool bodydropped(int sid) { return io(sid).inbody && conn[sid].dat != nullptr && headonly(conn[sid].dat); }

// At most GATHERMAX pieces, as one stream: held back while the slot holds, else sent.
int sendgathered(int sid, const iovec *pieces, int count, int flags) {
    if (io(sid).gone) return -1;
    markanswering(sid);
    for (int i = 0; i < count; ++i)
        watchresponse(sid, static_cast<const char *>(pieces[i].iov_base), pieces[i].iov_len);
    if (holdpieces(sid, pieces, count)) return 0;
    return sendpieces(sid, pieces, count, flags);
}

int sendraw(int sid, const void *data, size_t len, int flags) {
    iovec piece{const_cast<void *>(data), len};
    return sendgathered(sid, &piece, 1, flags);
}

// Only inside the connection loop, whose flush after the request sends what
// is held: a caller of the responders outside it gets its bytes at once.
void holdsends(int sid, bool on) { io(sid).send.holding = on && io(sid).loopflush; }

bool holdfile(int sid, int fd, long long offset, long long count) {
    assertowner(sid);
    SLOTIO &s = io(sid);
    if (bodydropped(sid)) return true;
    if (!s.send.holding || s.gone || count < 0 || offset < 0 ||
        static_cast<unsigned long long>(count) > sizeof s.send.held - s.send.heldlen)
        return false;
    size_t want = static_cast<size_t>(count);
    while (want > 0) {
        auto at = static_cast<off_t>(offset + (count - static_cast<long long>(want)));
        ssize_t n = pread(fd, s.send.held + s.send.heldlen, want, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            cutresponse(sid);  // the file shrank: the head announced more than there is
            break;
        }
        s.send.heldlen += static_cast<size_t>(n);
        want -= static_cast<size_t>(n);
    }
    watchresponse(sid, nullptr, static_cast<size_t>(count) - want);
    return true;
}

// Sends whatever is held back, before the socket is read, copied into by the
// kernel, shut down or closed.
void sendheld(int sid) {
    if (io(sid).send.heldlen > 0) sendpieces(sid, nullptr, 0, 0);
}

int sendbytes(int sid, const void *data, size_t len) {
    if (bodydropped(sid)) return io(sid).gone ? -1 : 0;
    return sendraw(sid, data, len, 0);
}

int clientgone(int sid) { return io(sid).gone ? 1 : 0; }

// Copies a file's bytes to the socket: count bytes of a regular file from
// offset through the kernel's zero-copy path, or (count < 0, or where that
// path does not serve the descriptor) read and send, count bytes from offset
// or (count < 0) from where the descriptor stands until end of file.  A read
// that fails, or an end of file before count bytes (a file that shrank),
// cuts the response: the client would take what it got for the whole file.
static int copybyreading(int sid, int fd, long long offset, long long count) {
    char block[2048];
    while (count != 0) {
        size_t want =
            count < 0 ? sizeof block : static_cast<size_t>(std::min<long long>(count, sizeof block));
        ssize_t n = count < 0 ? read(fd, block, want) : pread(fd, block, want, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 && count < 0) break;
        if (n <= 0) {
            cutresponse(sid);  // the file shrank, or cannot be read
            return -1;
        }
        if (sendbytes(sid, block, static_cast<size_t>(n)) != 0) return -1;
        if (count > 0) {
            count -= n;
            offset += n;
        }
    }
    return 0;
}

// sendfile() takes no flag for a send that must not wait: on the blocking
// socket it waits at most this long for room (the kernel rounds it up to a
// clock tick) before it returns what it sent, and then waitroom() waits.
constexpr suseconds_t SENDFILEWAIT = 1000;  // µs

static bool setsendtimeout(int fd) {
    timeval tv{0, SENDFILEWAIT};
    return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

int sendfilebytes(int sid, int fd, long long count) { return sendfilefrom(sid, fd, 0, count); }

int sendfilefrom(int sid, int fd, long long start, long long count) {
    assertowner(sid);
    if (bodydropped(sid)) return io(sid).gone ? -1 : 0;
    markanswering(sid);
    sendheld(sid);
    if (count < 0) return copybyreading(sid, fd, 0, -1);
    SLOTIO &s = io(sid);
    if (!s.sendtimeout && !(s.sendtimeout = setsendtimeout(conn[sid].socket)))
        return copybyreading(sid, fd, start, count);
    auto offset = static_cast<off_t>(start);
    while (count > 0) {
        if (s.gone) return -1;
        size_t chunk = static_cast<size_t>(std::min<long long>(count, 0x7ffff000));
        ssize_t n = ::sendfile(conn[sid].socket, fd, &offset, chunk);
        if (n > 0) {
            notesent(sid, static_cast<size_t>(n));
            watchresponse(sid, nullptr, static_cast<size_t>(n));
            count -= n;
        } else if (n == 0) {   // NOLINT(bugprone-branch-clone): before errno, stale here
            cutresponse(sid);  // the file shrank: the head announced more than there is
        } else if (errno == EINTR) {
            continue;
        } else if (wouldblock(errno)) {
            if (!waitroom(sid, 0)) cutresponse(sid);
        } else if ((errno == EINVAL || errno == ENOSYS) && offset == start) {
            return copybyreading(sid, fd, start, count);
        } else {
            cutresponse(sid);
        }
    }
    return s.gone ? -1 : 0;
}

}  // namespace velmorand
