// The slot table and what every thread reads of it: the table's storage,
// the calling thread's own slot (velmorand_getsid), the body budget, the
// stop flag, the accept loop's wake-ups and the pressure flag, and a slot's
// hand-out and release.
//
// Runs on every thread.  Writes: handout(), on the thread that accepted the
// client, under the slot lock: generation, the wait word and closing;
// releaseslot() and resetio(), on the slot's owner: conn[sid], the slot's
// SLOTIO but its reclaim watch's lock and generation, socket and id last;
// holdbody()/releasebody(), on the owner: bodyheld and bodiesheld;
// raisepressure(), the accept loop alone: pressure; server_shutdown:
// stopping; each connection thread: its own ownslot and pooled.

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <type_traits>

#include "server.h"

namespace velmorand {

CONFIG config;
CONNECTION *conn = nullptr;
LOCKS Lock;
char program_name[255];

int ListenSocket = 0;  // listening socket: set by sockinit, closed by server_shutdown
int stopping = 0;      // stop flag: set by server_shutdown, read by accept_loop

static_assert(std::is_trivially_default_constructible_v<SLOTIO>,
              "the slot table needs no load-time constructor");
constinit SLOTIO slotio[MAXSLOTS]{};

// The request record each slot keeps for its next request and connection,
// made zero-filled at the slot's first use: a free slot's record field is
// null, but the block stays, owned like the slot.
CONNDATA *keptrecord[MAXSLOTS];

// Every POST body is held in memory until its request ends, so their total is
// bounded: 256 MiB, or a quarter of physical memory when that is less.  A
// body's block grows as its bytes arrive (the request reader sizes it), so
// the budget counts memory held, never lengths only declared.

constexpr long long BODYBUDGET = 256LL << 20;

static long long bodybudget() {
    static const long long budget = [] {
        long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
        long long quarter = pages > 0 && size > 0 ? static_cast<long long>(pages) * size / 4 : BODYBUDGET;
        return std::min(BODYBUDGET, quarter);
    }();
    return budget;
}

static std::atomic<long long> bodiesheld{0};  // bytes of every slot's bodyheld together

void releasebody(int sid) {
    SLOTIO &s = io(sid);
    if (s.bodyheld > 0) bodiesheld.fetch_sub(static_cast<long long>(s.bodyheld));
    s.bodyheld = 0;
}

// Only the difference from what the slot holds is taken or given back, so a
// growing block never lets go of its share on the way.
bool holdbody(int sid, size_t bytes) {
    SLOTIO &s = io(sid);
    long long more = static_cast<long long>(bytes) - static_cast<long long>(s.bodyheld);
    long long held = bodiesheld.load();
    do {
        if (more > 0 && more > bodybudget() - held) return false;
    } while (!bodiesheld.compare_exchange_weak(held, held + more));
    s.bodyheld = bytes;
    return true;
}

// The slot a connection thread took last: a hint set where the thread stores
// its id, confirmed against the slot's id on every use, so it can never name
// a slot the thread no longer holds.  A slot id is unique among the server's
// own threads, so the hint and the scan agree wherever the hint is set.
static thread_local int ownslot = -1;

void setownslot(int sid) { ownslot = sid; }

SLOTSTATE slotstate(int sid) {
    RECLAIMWATCH &w = io(sid).watch;
    if (loadsocket(sid) == 0) return SLOT_FREE;
    if (w.closing.load()) return SLOT_CLOSING;
    long long wait = w.wait.load();
    if (wait == RECLAIMEDWAIT) return SLOT_RECLAIMED;
    if (loadid(sid) == 1) return SLOT_PLACED;
    return wait > 0 ? SLOT_WAITING : SLOT_SERVING;
}

// The slot whose id is the calling thread's; -1 if none.  A connection thread
// is answered from its hint without a scan.
int velmorand_getsid() {
    int max = config.server_maxconn;
    if (max <= 0 || conn == nullptr) return -1;
    unsigned long self = static_cast<unsigned long>(pthread_self());
    int hint = ownslot;
    if (hint >= 0 && hint < max && loadid(hint) == self) return hint;
    for (int sid = 0; sid < max; ++sid)
        if (loadid(sid) == self) return sid;
    return -1;
}

bool stoprequested() { return std::atomic_ref<int>(stopping).load() != 0; }

// Slot releases wake the accept loop while it waits for a free slot: a
// counter of releases, and an eventfd that the loop polls beside the
// listening socket.  Releasers write to it only while the loop says it waits
// (both sides sequentially consistent, so a release after the loop's last
// look at the counter always writes).  Without the eventfd the loop's waits
// simply run their time.
std::atomic<unsigned> slotreleases{0};
std::atomic<bool> acceptwaits{false};
int releasefd = -1;  // made once by sockinit, before any connection thread

// Async-signal-safe: the stop handler wakes the loop this way too.
void wakeacceptloop() {
    slotreleases.fetch_add(1);
    if (!acceptwaits.load() || releasefd < 0) return;
    uint64_t one = 1;
    ssize_t written = write(releasefd, &one, sizeof one);
    (void)written;  // a counter that is already set wakes the loop as well
}

// The accept loop sleeps in a read of wakefd until every slot is taken or the
// server is stopping; both write it.  sockinit makes wakefd before the stop
// handler is installed and the loop first looks at the stop flag, and the
// handler sets the flag before it looks at wakefd (both sequentially
// consistent), so a stop is seen either by the look or through wakefd.  (A
// blocking read needs no descriptor beyond the one it reads, so a server out
// of descriptors still wakes.)
std::atomic<int> wakefd{-1};

// Async-signal-safe.
void wakeloop() {
    int fd = wakefd.load();
    if (fd < 0) return;
    uint64_t one = 1;
    ssize_t written = write(fd, &one, sizeof one);
    (void)written;  // a counter that is already set wakes the loop as well
}

// The pressure flag: when the accept loop last saw every slot taken and a
// client waiting to be accepted, and the number of connections served before
// it looked; 0 while none waits.  Each look renews it (at least every
// FULLPOLL while the table stays full), so it holds for PRESSUREFOR after the
// last look that saw a client waiting.  While it holds, keepalive() ends
// each connection served before that look after its response, so that a
// connection busy with request after request turns its slot over where
// reclaiming would never find it waiting; a connection served since (the
// client the loop saw waiting may be that one) keeps its keep-alive until a
// later look counts it.  Packed as the look's time (ms, low 32 bits) above
// the count, so that both are read at once.
static std::atomic<unsigned long long> pressure{0};

// Connections whose serving began, counted by their threads.
std::atomic<unsigned> connectionsserved{0};
constexpr unsigned PRESSUREFOR = 2 * FULLPOLL;  // ms a look's pressure holds

void raisepressure(bool clientwaits, unsigned served) {
    unsigned long long at = static_cast<uint32_t>(nowms());
    pressure.store(clientwaits ? (at << 32 | served) : 0);
}

// Whether the calling thread's connection ends after this response to turn
// its slot over.
bool turnover() {
    unsigned long long p = pressure.load();
    int sid = velmorand_getsid();
    if (p == 0 || sid < 0) return false;
    uint32_t since = static_cast<uint32_t>(nowms()) - static_cast<uint32_t>(p >> 32);
    return since < PRESSUREFOR && static_cast<int>(static_cast<unsigned>(p) - io(sid).connection) >= 0;
}

// The lowest free slot, or -1 when every slot is taken.
int lowestfreeslot() {
    for (int sid = 0; sid < config.server_maxconn; ++sid)
        if (loadsocket(sid) == 0) return sid;
    return -1;
}

static thread_local bool pooled = false;  // a thread of connectionthread's loop

void setpooled() { pooled = true; }
bool inpool() { return pooled; }

// The head clock, made afresh for every request.
void resethead(SLOTIO &s) {
    s.head.headdeadline = 0;
    s.head.headbegun = s.head.headdone = s.head.midline = false;
    s.head.reading = READING_HEAD;
    s.head.headsince = s.head.bodygot = 0;
}

// The connection thread's part, made afresh whenever the slot is released.
static void resetio(int sid) {
    SLOTIO &s = io(sid);
    releasebody(sid);
    s.ahead.rpos = s.ahead.rlen = 0;
    s.replydat = nullptr;
    s.replylen = 0;
    s.gone = false;
    s.sent = false;
    s.inbody = false;
    s.recvtimeout = -1;
    s.acceptedat = 0;
    s.sendtimeout = false;
    s.frame = BODYFRAME{};
    s.peer.lastsent = s.peer.lastrecv = 0;
    resethead(s);
    s.peer.sentbytes = s.peer.ackedbytes = 0;
    s.peer.pace = READPACE{};
    s.loopflush = s.send.holding = false;
    s.send.heldlen = 0;
    s.watch.wait.clear();
    s.watch.responding.store(false);
    s.watch.answering.store(false);
    s.watch.awaitingfirst.store(false);
    s.watch.whole.store(false);
}

// The reclaim watch, made afresh as the slot is handed to a new connection
// (before its socket is stored), under the slot's lock.
void handout(int sid) {
    RECLAIMWATCH &w = io(sid).watch;
    std::lock_guard<SLOTLOCK> lock(w.lock);
    w.generation.store(w.generation.load() + 1);  // written under the lock alone
    w.wait.clear();
    w.closing.store(false);
}

// Frees what a slot owns and zeroes it, socket last, so that the accept loop
// never sees a free slot that still points to freed blocks.
void releaseslot(int sid) {
    CONNECTION &c = conn[sid];
    free(c.PostData);
    if (c.dat != keptrecord[sid]) free(c.dat);
    c.PostData = nullptr;
    c.dat = nullptr;
    c.handle = pthread_t{};
    c.ClientAddr = sockaddr_in{};
    c.ctime = 0;
    c.atime = 0;
    resetio(sid);
    storeid(sid, 0);
    storesocket(sid, 0);
    wakeacceptloop();
}

}  // namespace velmorand
