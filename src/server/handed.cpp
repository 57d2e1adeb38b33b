// A listening socket handed over by a service manager, which the stop
// leaves listening; and what both kinds of listening socket share: their
// options, and the eventfds that wake the accept side.
//
// server_uselistener runs on the host's thread before init, and
// takehandedlistener in sockinit, before any other thread; waithanded on
// the accepting threads; stophanded in the stop handler (any thread,
// async-signal-safe); settlehanded in server_drain.  Writes no field of a
// slot: the socket handed over (before init), its stop eventfd and the
// listening socket (sockinit), and the count of threads taking a client
// from it (handedtaking, the accepting threads).

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "server.h"

namespace velmorand {

// Replies go out as soon as they are written (no Nagle wait against a delayed
// ACK).  Set once on the listening socket: Linux hands it on to every accepted
// one.  Every wait for the client is bounded: accepted sockets block in
// receives, which their receive timeout bounds (see recvblocking); sends do
// not block (a file's sendfile for SENDFILEWAIT at most) and wait for room in
// waitroom().
void tunesocket(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// A service manager that keeps the listening socket across restarts passes
// it to the host, which hands it over before init (server_uselistener); then
// sockinit binds nothing.  The socket outlives this process and queues
// clients while no server runs, so a stop must neither shut it down (that
// ends its listening for the next server too, and resets the clients queued
// in it) nor take a client it will not answer.  So the threads that accept
// wait in poll() beside an eventfd that the stop makes readable, and accept
// without blocking (the socket is made non-blocking) only once poll() shows
// a client.  A listener that the server made itself is accepted on as
// before: its stop shuts it down, which wakes every accept.

static int handedfd = -1;    // the socket handed over, or -1: set before init, then read-only
static int handedstop = -1;  // readable once the server stops; made by sockinit

void server_uselistener(int fd) { handedfd = fd; }

bool handedlistener(int fd) { return fd >= 0 && fd == handedfd; }

// In sockinit: serves on the socket handed over, if any; false when there is none.
bool takehandedlistener() {
    if (handedfd < 0) return false;
    int flags = fcntl(handedfd, F_GETFL);
    if (flags < 0 || fcntl(handedfd, F_SETFL, flags | O_NONBLOCK) != 0) {
        perror("\nthe listening socket handed over cannot be made non-blocking");
        exit(1);
    }
    handedstop = makeeventfd(EFD_CLOEXEC | EFD_NONBLOCK);
    ListenSocket = handedfd;
    tunesocket(ListenSocket);
    return true;
}

// Async-signal-safe: the counter is never read, so it stays readable.
void stophanded() {
    if (handedstop < 0) return;
    uint64_t one = 1;
    ssize_t written = write(handedstop, &one, sizeof one);
    (void)written;  // a counter already set wakes the waits as well
}

// Threads between poll() showing a client on the socket handed over and the
// client placed in its slot (answering from then on).  A stop that has set
// its flag waits for them (settlehanded) before it looks at what is being
// answered, and a thread counted looks at the flag once more: so a client is
// either placed where the drain sees it or left in the queue for the next
// server (both sides sequentially consistent).
std::atomic<int> handedtaking{0};

// Before an accept: on the socket handed over, waits until a client is
// queued (true, counted in take until it goes) or the server stops (false);
// true at once on a socket of the server's own.
bool waithanded(HANDEDTAKE &take) {
    if (handedfd < 0) return true;
    pollfd p[2] = {{handedfd, POLLIN, 0}, {handedstop, POLLIN, 0}};
    for (;;) {
        if (stoprequested()) return false;
        int n = poll(p, 2, -1);
        if (n > 0 && (p[1].revents & POLLIN) != 0) return false;
        if (n > 0) {
            handedtaking.fetch_add(1);
            take.counted = true;
            return !stoprequested();
        }
        if (errno != EINTR) usleep(DESCRIPTORLOOKUS);  // out of memory or descriptors: not a spin
    }
}

// In a draining stop, once the flag is set: the clients being taken from the
// socket handed over are placed (non-blocking accepts: moments at most).
void settlehanded() {
    while (handedtaking.load() > 0) usleep(1000);
}

// An eventfd for the accept loop, or the end of a start-up that cannot have one.
int makeeventfd(int flags) {
    int fd = eventfd(0, flags);
    if (fd >= 0) return fd;
    int failure = errno;
    logerror("eventfd() error");
    errno = failure;
    perror("\neventfd() failed");
    exit(1);
}

}  // namespace velmorand
