// Reclaiming slots under pressure, while every slot is taken: the wait for a
// release, which slot gives way for a waiting client, and the take.
//
// Runs on the accept loop's thread alone.  Writes: a slot's wait word, as it
// takes the wait it saw (under the slot lock, only while the slot holds the
// connection it saw; the socket is then shut down or reset), when it
// reclaimed each slot (reclaimedat) and what it saw of each (facts), and the
// release counter's wait flag (acceptwaits).

#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

#include "server.h"

namespace velmorand {

// When every slot is taken and clients wait to be accepted, slots whose
// connection has been incomplete for more than RECLAIMAFTER give way, one for
// each client waiting: first stalled heads, bodies behind their minimum rate
// and idle keep-alive connections, the longest incomplete first, and only
// then a response whose client stopped taking it.  A head or a body gives way
// with its socket shut down, and its own thread ends the connection as after
// a failed receive; a response cut in its middle is reset at once, so that
// its client sees an error, never a clean end.  A thread busy on the server's
// side (reading a file, waiting for a CGI program's output) is not waiting
// for its client and is never chosen.

// Waits at most ms for a slot release after the count seen, and with
// forclient also for a client in the listen backlog; true when a client waits.
bool waitfull(unsigned seen, long long ms, bool forclient) {
    pollfd p[2] = {{releasefd, POLLIN, 0},
                   {forclient ? std::atomic_ref<int>(ListenSocket).load() : -1, POLLIN, 0}};
    acceptwaits.store(true);
    if (slotreleases.load() == seen) {
        int wait = static_cast<int>(std::clamp(ms, 0LL, 1000LL));
        int n = poll(p, 2, wait);
        // poll refuses more descriptors than the process may open: a server
        // out of descriptors then waits its time instead of spinning.
        if (n < 0 && errno == EINVAL) usleep(static_cast<useconds_t>(wait) * 1000);
        if (n > 0 && (p[0].revents & POLLIN) != 0) {
            uint64_t count;
            ssize_t got = read(releasefd, &count, sizeof count);
            (void)got;
        }
    } else {
        p[1].revents = 0;
    }
    acceptwaits.store(false);
    return (p[1].revents & POLLIN) != 0;
}

// When the accept loop reclaimed each slot (monotonic ms); only it reads or writes these.
static long long reclaimedat[MAXSLOTS];

static SLOTFACTS slotfacts(int sid) {
    SLOTIO &s = io(sid);
    // The slots of its address are counted by the caller.
    long long since = s.watch.wait.load();
    return SLOTFACTS{loadsocket(sid) > 0,       loadid(sid) == 1,
                     since == RECLAIMEDWAIT,    s.watch.closing.load(),
                     s.watch.responding.load(), since,
                     s.watch.generation.load(), 0};
}

static_assert(ADDRROWS > 4 * MAXSLOTS, "rows to spare: a probe always finds its row or a free one");
static uint32_t slotaddr(int sid) { return io(sid).watch.peer.load(); }

// Clears h and counts the slots in use of each address.
void countslots(HOLDINGS &h) {
    h.clear();
    for (int sid = 0; sid < config.server_maxconn; ++sid)
        if (loadsocket(sid) > 0) ++h.of(slotaddr(sid));
}

// Ends the connection at once with a reset, the socket left open for its
// thread to close: connecting a TCP socket to AF_UNSPEC dissolves the
// connection, sending a reset and waking every wait on the socket.
static void resetnow(int fd) {
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    (void)connect(fd, &unspec, sizeof unspec);  // a socket already dissolved needs nothing more
}

// Reclaims the slot if it still holds the connection seen, its thread is not
// closing the socket, and the wait seen can be taken; the slot's lock keeps
// the close and the next hand-out out meanwhile, so the descriptor is the one
// seen.
static bool reclaim(int sid, const SLOTFACTS &seen) {
    if (stoprequested()) return false;  // no client is let in any more: the drain decides
    SLOTIO &s = io(sid);
    std::lock_guard<SLOTLOCK> lock(s.watch.lock);
    int fd = loadsocket(sid);
    if (fd <= 0 || s.watch.closing.load() || s.watch.generation.load() != seen.generation ||
        !s.watch.wait.take(seen.since))
        return false;
    if (s.watch.responding.load()) resetnow(fd);
    else shutdown(fd, SHUT_RDWR);
    return true;
}

// Clients waiting to be accepted: the kernel reports a listening socket's
// queue in tcpi_unacked.  At least 1, since the caller saw one waiting.
int clientswaiting() {
    tcp_info info{};
    socklen_t len = sizeof info;
    int fd = std::atomic_ref<int>(ListenSocket).load();
    if (fd < 0 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 1;
    return std::max(1, static_cast<int>(std::min<uint32_t>(info.tcpi_unacked, MAXSLOTS)));
}

static SLOTFACTS facts[MAXSLOTS];  // the accept loop's alone

// Reclaims up to want slots of facts, lightest as for mayreclaim; the number reclaimed.
static int reclaimupto(int want, long long now, int lightest) {
    int count = config.server_maxconn, reclaimed = 0;
    for (int sid; reclaimed < want && (sid = reclaimchoice(facts, count, now, lightest)) >= 0;) {
        facts[sid].reclaimed = true;  // chosen: not again, whether or not it still waits
        if (!reclaim(sid, facts[sid])) continue;
        reclaimedat[sid] = now;
        ++reclaimed;
    }
    return reclaimed;
}

// Reclaims a slot for each of want waiting clients, less the slots reclaimed
// within RECLAIMAFTER that have not been freed yet; then, for each client in
// the room of an address lighter than its share, one of the heaviest
// address's slots that waits for its client, however steady (the slots freed
// go to those clients first).  The number reclaimed.
int reclaimfor(int want, const WAITING &waiting) {
    static HOLDINGS holdings;  // the accept loop's alone
    int count = config.server_maxconn, pending = 0;
    long long now = nowms();
    countslots(holdings);
    for (int sid = 0; sid < count; ++sid) {
        facts[sid] = slotfacts(sid);
        if (facts[sid].inuse) facts[sid].addrslots = holdings.of(slotaddr(sid));
        if (facts[sid].inuse && facts[sid].reclaimed && now - reclaimedat[sid] < RECLAIMAFTER) ++pending;
    }
    int reclaimed = reclaimupto(want - pending, now, NOLIGHTER);
    if (waiting.lighter > 0)
        reclaimed += reclaimupto(waiting.lighter - pending - reclaimed, now, waiting.lightest);
    return reclaimed;
}

}  // namespace velmorand
