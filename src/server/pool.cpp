// The pool of connection threads that take their clients themselves, the
// waiting room where accepted clients wait while every slot is taken, and
// the accept loop: accepting, placing a client in a slot, parking and
// rejoining, the descriptor throttle, the memory an ending thread gives
// back, and the accept loop's relief of a full table (relievepressure).
//
// Runs on the pool's threads and, for accept_loop and relievepressure, on
// the host's thread.  Writes, under acceptlock: the pool's counts and parked
// stack, the waiting room, a free slot's kept record and pages
// (forgetfreeslot), and through takeslot a free slot's conn[sid] fields,
// its client's address and awaitingfirst, then socket and id (1), and its
// acceptedat (placeclient); the parked record's go and notifying; accepters
// (accept_loop); through raisepressure the pressure flag (the accept loop);
// the eventfds and the threads' attributes (sockinit, through
// prepareacceptloop, before any thread).

#include <malloc.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "server.h"

#ifndef VELMORAND_THREAD_STACK
#define VELMORAND_THREAD_STACK 65536  // connection threads: everything large lives on the heap
#endif

namespace velmorand {

// The server's own idle connection threads take their next client
// themselves, in accept() on the listening socket, so a connection costs no
// thread creation and no hand-over through the accept loop.  The accept loop
// only starts the first thread and relieves a full table.
//
// The pool of idle threads.  Between bursts at most `accepters` of them (two
// per CPU) wait in accept(), a bounded number that keeps the listening
// socket's wake-ups cheap; in a burst, one more is woken for each client
// queued, so a burst is taken by as many threads at once.  The others park, last come first
// out, so the thread that served most recently (its stack and caches still
// warm) is the next to take over; a parked thread that has waited PARKLIMIT
// ends, its record and buffers freed, so the pool shrinks back after a burst.
//
// A connection that ends inside a request (closeconnect with exitflag,
// printerror) unwinds to the thread's loop: it throws CONNECTIONEND, a type
// only that loop catches, where other threads end with pthread_exit.  The
// unwinding runs the same destructors in the same order either way, after the
// slot was released.

static WAITING admitwaiting(bool queued);

// Runs while every slot is taken: it watches the listening socket, takes the
// clients queued there into the waiting room and, while clients wait there
// or in the room, renews the pressure flag and reclaims slots for them.
// Every wait ends as soon as a slot is released; it returns once one is free
// or the server is stopping, and the flag then runs out by itself unless the
// table fills again.  A stop (on any thread) may come while the loop looks:
// once it has, nothing is reclaimed, here or in reclaim(), so that a
// response the drain lets finish keeps its slot.
static void relievepressure() {
    for (;;) {
        unsigned seen = slotreleases.load();
        if (stoprequested() || lowestfreeslot() >= 0) break;
        unsigned served = connectionsserved.load();
        bool queued = waitfull(seen, FULLPOLL, true);
        if (stoprequested()) break;
        WAITING waiting = admitwaiting(queued);
        bool clientwaits = queued || waiting.clients > 0;
        raisepressure(clientwaits, served);
        if (!clientwaits) continue;
        if (reclaimfor((queued ? clientswaiting() : 0) + waiting.clients, waiting) == 0)
            waitfull(seen, FULLPOLL, false);
    }
}

static bool outofdescriptors(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

namespace {
// A parked thread, one for each thread of the pool; linked while parked.
// Guarded by acceptlock, but for the waker's notification: a thread
// notified under the lock would at once wait for the lock its waker still
// holds, so the waker notifies after giving the lock back.  A thread keeps
// its record until it ends, and then waits for wakers that have yet to
// notify it (see leavepool).
struct PARKED {
    std::condition_variable wake;
    PARKED *below = nullptr;        // the thread that parked before this one
    bool go = false;                // woken to accept: the waker counted it as accepting
    std::atomic<int> notifying{0};  // wakers that have yet to notify
};

}  // namespace

constexpr auto PARKLIMIT = std::chrono::seconds(10);

// The pool's counts, kept under acceptlock.  Invariant: committed = slots in
// use + accepting + parked <= server_maxconn.  Every thread that waits holds
// a slot in reserve, so every accepted client finds a free slot; it gets the
// lowest one.  When the last accepting thread takes a client, it wakes the
// warmest parked thread, or starts a thread while committed leaves room,
// before it serves; more parked ones when more clients are queued.
struct POOL {
    int committed;      // slots in use plus threads accepting or parked
    int accepting;      // threads waiting in accept
    int parked;         // threads on the parked stack
    PARKED *parkedtop;  // the warmest parked thread
};

static std::mutex acceptlock;
// Debug builds: whether the calling thread holds acceptlock (the C library
// keeps a locked mutex's owner, by thread id).
[[maybe_unused]] static bool holdingacceptlock() {
    return acceptlock.native_handle()->__data.__owner == gettid();
}
static POOL pool;          // guarded by acceptlock
static int accepters = 1;  // the bound on accepting, set by accept_loop

static pthread_attr_t threadattr;  // set by sockinit, before the first thread

static void *connectionthread(void *);

// Starts a connection thread for a waiting place already counted.  Without
// one the process ends with a failure a supervisor that restarts on failure
// sees; _exit, because exit would run the process's exit handlers and
// destructors under the threads that still serve.
static void startwaiter() {
    pthread_t thread;
    if (pthread_create(&thread, &threadattr, connectionthread, nullptr) != 0) {
        logerror("htloop() failed...");
        _exit(1);
    }
}

// A few waiting threads per CPU the server may run on.
static int acceptbound() {
    cpu_set_t cpus;
    int n = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    return std::max(2, 2 * n);
}

// Takes the slot for the client on fd; the caller holds acceptlock, and its
// accepting place, still counted, keeps a slot free for it.  -1 (the socket
// closed) in the case the count rules out.
static int takeslot(int fd, const sockaddr_in &addr) {
    assert(holdingacceptlock());
    int sid = lowestfreeslot();
    if (sid < 0) {
        close(fd);
        return -1;
    }
    releaseslot(sid);  // frees whatever a free slot may still point to
    conn[sid].ClientAddr = addr;
    conn[sid].handle = pthread_self();
    handout(sid);
    io(sid).watch.peer.store(addr.sin_addr.s_addr);
    io(sid).watch.awaitingfirst.store(true);  // until its first head is complete
    storesocket(sid, static_cast<short>(fd));
    storeid(sid, 1);
    return sid;
}

// Clients the kernel has queued for accept on the listening socket (for a
// listening socket the kernel reports its queue's length as unacknowledged
// segments); 0 where it cannot say.
static int queuedclients() {
    tcp_info info{};
    socklen_t len = sizeof info;
    int fd = std::atomic_ref<int>(ListenSocket).load();
    if (fd <= 0 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
    return static_cast<int>(std::min<unsigned>(info.tcpi_unacked, INT_MAX));
}

// queuedclients() at most once a millisecond, and 0 between: a burst is
// seen by the first placing of each millisecond, which wakes threads for it,
// while a stream of clients costs a look at the listening socket only every
// so many accepts.
static int queuedclientsnow() {
    static std::atomic<long long> asked{0};
    long long now = nowms(), then = asked.load();
    if (now == then || !asked.compare_exchange_strong(then, now)) return 0;
    return queuedclients();
}

// What is left to do once a client is placed and acceptlock given back.
constexpr int WAKEBATCH = 16;  // parked threads one placing wakes at most

struct AFTERPLACING {
    int start;                 // threads to start
    int nwoken;                // parked threads to notify (see PARKED)...
    PARKED *woken[WAKEBATCH];  // ...these
    bool full;                 // the accept loop is to watch the full table
};

// Keeps a thread in accept, and in a burst (more clients queued than threads
// may wait in accept) one for each client queued: the warmest parked threads
// first, at most WAKEBATCH of them (listed in after, to be notified once
// acceptlock is given back; each of them wakes as many again), then one new
// thread while the count leaves room.  A burst is so taken by as many
// threads at once, each of which parks again once its client has gone if
// the accepting threads are at their bound; an ordinary stream of clients
// wakes none.  New threads come one per client placed, a chain in which
// each starts the next: a fresh thread is run at once, where one thread
// that started every thread a burst asks for fell behind the threads it had
// started as they served (1000 clients busy with keep-alive requests: the
// last first response after 1.1 s; chained, 0.3 s).  The number of threads
// to start: 0 or 1.  Under acceptlock.
static int replaceaccepters(int queued, AFTERPLACING &after) {
    assert(holdingacceptlock());
    int want = queued > accepters ? queued : 1, start = 0;
    while (pool.accepting < want) {
        if (pool.parkedtop != nullptr && after.nwoken < WAKEBATCH) {
            PARKED *next = pool.parkedtop;
            pool.parkedtop = next->below;
            --pool.parked;
            next->go = true;
            next->notifying.fetch_add(1, std::memory_order_relaxed);
            after.woken[after.nwoken++] = next;
        } else if (start == 0 && pool.committed < config.server_maxconn) {
            ++pool.committed;
            ++start;
        } else {
            break;
        }
        ++pool.accepting;
    }
    return start;
}

// Notifies the parked threads a waker has counted as accepting.
static void notifywoken(const AFTERPLACING &after) {
    for (int i = 0; i < after.nwoken; ++i) {
        after.woken[i]->wake.notify_one();
        after.woken[i]->notifying.fetch_sub(1, std::memory_order_release);
    }
}

// A client placed: this thread's accepting place becomes the count of the
// slot it now serves, and the accepting threads are replaced.  Under acceptlock.
static AFTERPLACING accountplaced(int queued) {
    assert(holdingacceptlock());
    --pool.accepting;
    AFTERPLACING after{};
    after.start = replaceaccepters(queued, after);
    after.full = pool.accepting + pool.parked == 0 && pool.committed >= config.server_maxconn;
    return after;
}

// The listen backlog is served first come, first served, so an address that
// opens more sockets than there are slots would decide who waits.  While
// every slot is taken, the accept loop takes the queued clients into a
// bounded room instead, and the slot that frees next goes to the room's
// client whose address holds the fewest slots (the longest waiting of
// equals); with the room empty, a free slot goes to the backlog's next client
// at once, as it always did.  A client's first head is due within the idle
// limit of its accept, its time in the room included (see headorigin), and
// one that has sent nothing by then is closed in the room.  A full room
// makes way for a newcomer by closing the newest client of the address that
// holds most slots and places together (the newcomer itself when its address
// is that one).  The room never holds descriptors that the slots in use may
// still need.
//
// The loop fills the room only while no thread waits in accept (with a slot
// free, clients go to a slot, not to the room), and an accepting thread looks
// at the room before it accepts, both under acceptlock: so a client never
// waits in the room beside a thread that waits in accept.

constexpr int ROOMSIZE = MAXSLOTS;  // clients waiting at most
constexpr int ADMITBATCH = 32;      // clients one look takes in at most, acceptlock held

// One client in the waiting room.  Guarded by acceptlock.
struct WAITER {
    int fd;
    sockaddr_in addr;
    long long acceptedat;  // monotonic ms
};

static WAITER room[ROOMSIZE];          // in the order accepted; guarded by acceptlock
static std::atomic<int> roomcount{0};  // written under acceptlock
static HOLDINGS roomholdings;          // guarded by acceptlock

// Takes the room's client to place next into w; false when the room is empty.  Under acceptlock.
static bool takewaiter(WAITER &w) {
    assert(holdingacceptlock());
    int n = roomcount.load();
    if (n == 0) return false;
    HOLDINGS &held = roomholdings;
    countslots(held);
    int best = 0;
    for (int i = 1; i < n; ++i)
        if (held.of(room[i].addr.sin_addr.s_addr) < held.of(room[best].addr.sin_addr.s_addr)) best = i;
    w = room[best];
    std::copy(room + best + 1, room + n, room + best);
    roomcount.store(n - 1);
    return true;
}

// Puts a client into the lowest free slot, which this thread will serve: w,
// just accepted, or with w.fd -1 the room's next client.  -1 when the room is
// empty, or (the socket closed) in the case the count rules out.
static int placeclient(WAITER w) {
    int queued = queuedclientsnow();
    int sid;
    AFTERPLACING after{};
    {
        std::lock_guard<std::mutex> lock(acceptlock);
        if (w.fd < 0 && !takewaiter(w)) return -1;
        sid = takeslot(w.fd, w.addr);
        if (sid < 0) return -1;
        io(sid).acceptedat = w.acceptedat;
        after = accountplaced(queued + roomcount.load());
    }
    notifywoken(after);
    for (; after.start > 0; --after.start) startwaiter();
    if (after.full) wakeloop();
    return sid;
}

// Gives up this thread's waiting place: the server is stopping.
static void leavewaiting() {
    std::lock_guard<std::mutex> lock(acceptlock);
    --pool.accepting;
    --pool.committed;
}

// The most descriptors the server can hold besides those of the connection
// it accepts next, counted from what it keeps in memory: its own, those of
// every other slot and one for each client in the room.
static long descriptorsatmost() {
    return descriptorsneeded(config.server_maxconn) - CONNECTION_DESCRIPTORS + roomcount.load();
}

// The soft descriptor limit, read at most once a millisecond (like the
// backlog's length): a limit lowered while the server runs is obeyed from the
// next millisecond on, and a stream of clients costs no call per accept.
// RLIM_INFINITY where it cannot be read.  Read first by prepareacceptloop.
static rlim_t softlimitnow() {
    static std::atomic<long long> readat{0};
    static std::atomic<rlim_t> soft{RLIM_INFINITY};
    long long now = nowms(), then = readat.load();
    if (now != then && readat.compare_exchange_strong(then, now)) {
        rlimit limit{};
        soft.store(getrlimit(RLIMIT_NOFILE, &limit) == 0 ? limit.rlim_cur : RLIM_INFINITY);
    }
    return soft.load();
}

// Whether at least need descriptor numbers below the soft limit are free.
// Under a limit that leaves room for every slot at once (what the host asks
// for) that follows from the count, and nothing is looked at.  Otherwise
// poll() marks every number that is not open with POLLNVAL, without waiting,
// so the numbers are looked at in blocks from the limit down: the kernel
// hands out the lowest free number first, so free ones gather at the top.
static bool descriptorsfree(int need) {
    rlim_t soft = softlimitnow();
    if (soft == RLIM_INFINITY || soft >= static_cast<rlim_t>(descriptorsatmost() + need)) return true;
    constexpr int BLOCK = 16;
    pollfd block[BLOCK];
    int found = 0;
    for (long high = static_cast<long>(std::min<rlim_t>(soft, INT_MAX)); high > 0 && found < need;) {
        int n = static_cast<int>(std::min<long>(BLOCK, high));  // poll takes no more than the limit
        for (int i = 0; i < n; ++i) block[i] = pollfd{static_cast<int>(high - n + i), 0, 0};
        if (poll(block, static_cast<nfds_t>(n), 0) < 0) return true;  // cannot tell: accept as before
        for (int i = 0; i < n; ++i) found += (block[i].revents & POLLNVAL) != 0 ? 1 : 0;
        high -= n;
    }
    return found >= need;
}

// Holds a client back in the listen backlog while fewer descriptors are free
// than a connection may need, so that those already accepted find theirs.
static void waitfordescriptors() {
    while (!stoprequested() && !descriptorsfree(CONNECTION_DESCRIPTORS)) usleep(DESCRIPTORLOOKUS);
}

// The descriptors that the slots in use may still open, and one connection's
// own: the room leaves them free.
static int roomreserve() {
    return (CONNECTION_DESCRIPTORS - 1) * config.server_maxconn + CONNECTION_DESCRIPTORS;
}

// Whether a client in the room has sent nothing for longer than the idle
// limit since its accept.  One that has sent bytes keeps its place: its
// head may be whole, and it is judged once it has a slot.
static bool silentpastdue(const WAITER &w, long long now) {
    long long idle = idlelimitms();
    int queued = 0;
    return idle > 0 && now - w.acceptedat >= idle && ioctl(w.fd, FIONREAD, &queued) == 0 && queued == 0;
}

// Closes the room's clients that have sent nothing within their idle limit.  Under acceptlock.
static void expirewaiters(long long now) {
    assert(holdingacceptlock());
    int n = roomcount.load(), kept = 0;
    for (int i = 0; i < n; ++i) {
        if (silentpastdue(room[i], now)) close(room[i].fd);
        else room[kept++] = room[i];
    }
    roomcount.store(kept);
}

// Takes w into the room; a full room first closes the newest client of the
// address that holds most slots and places, w included, which may be w.
// Under acceptlock.
static void enterroom(const WAITER &w) {
    assert(holdingacceptlock());
    int n = roomcount.load();
    if (n < ROOMSIZE) {
        room[n] = w;
        roomcount.store(n + 1);
        return;
    }
    HOLDINGS &held = roomholdings;
    countslots(held);
    for (int i = 0; i < n; ++i) ++held.of(room[i].addr.sin_addr.s_addr);
    int most = ++held.of(w.addr.sin_addr.s_addr), victim = n;  // w is the newest of all
    for (int i = n - 1; i >= 0; --i) {
        int of = held.of(room[i].addr.sin_addr.s_addr);
        if (of > most) most = of, victim = i;
    }
    if (victim == n) {
        close(w.fd);
        return;
    }
    close(room[victim].fd);
    std::copy(room + victim + 1, room + n, room + victim);
    room[n - 1] = w;
}

// The room's clients as WAITING counts them.  Under acceptlock.
static WAITING lookatroom() {
    assert(holdingacceptlock());
    WAITING w{roomcount.load(), 0, NOLIGHTER};
    if (w.clients == 0) return w;
    HOLDINGS &held = roomholdings;
    countslots(held);
    int most = 0;
    for (const HOLDINGS::ROW &r : held.rows) most = std::max(most, r.used ? r.count : 0);
    for (int i = 0; i < w.clients; ++i) {
        int of = held.of(room[i].addr.sin_addr.s_addr);
        if (of + 1 >= most) continue;
        ++w.lighter;
        w.lightest = std::min(w.lightest, of);
    }
    return w;
}

// The accept loop's look at the clients waiting while every slot is taken:
// closes the room's clients past their time and, with clients queued and no
// thread waiting in accept, takes up to ADMITBATCH of them into the room
// (the accepts cannot block: no other thread accepts meanwhile).  What is
// then in the room.
static WAITING admitwaiting(bool queued) {
    std::lock_guard<std::mutex> lock(acceptlock);
    long long now = nowms();
    expirewaiters(now);
    int listener = std::atomic_ref<int>(ListenSocket).load();
    bool admit = queued && pool.accepting == 0 && listener > 0 && !stoprequested() &&
                 descriptorsfree(roomreserve() + ADMITBATCH);
    for (int i = 0; admit && i < ADMITBATCH; ++i) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) break;
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        int fd = accept4(listener, reinterpret_cast<sockaddr *>(&addr), &len, SOCK_CLOEXEC);
        if (fd < 0) break;
        if (fd > SHRT_MAX) close(fd);  // cannot be held in a slot's 16-bit socket field
        else enterroom(WAITER{fd, addr, now});
    }
    return lookatroom();
}

// Closes every client still in the room: the server is stopping.
static void closeroom() {
    std::lock_guard<std::mutex> lock(acceptlock);
    for (int i = 0; i < roomcount.load(); ++i) close(room[i].fd);
    roomcount.store(0);
}

// Waits in accept for the next client and takes it: its slot, or -1 once the
// server is stopping.
static int takeclient() {
    for (;;) {
        if (stoprequested()) {
            leavewaiting();
            return -1;
        }
        if (roomcount.load() > 0) {
            int sid = placeclient(WAITER{-1, {}, 0});
            if (sid >= 0) return sid;
        }
        waitfordescriptors();
        HANDEDTAKE take;
        if (!waithanded(take)) continue;
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        int fd = accept4(std::atomic_ref<int>(ListenSocket).load(), reinterpret_cast<sockaddr *>(&addr), &len,
                         SOCK_CLOEXEC);  // blocking: see recvwaiting
        if (fd < 0) {
            if (outofdescriptors(errno)) usleep(100 * 1000);
            continue;
        }
        if (fd > SHRT_MAX) {  // cannot be held in the slot's 16-bit socket field
            close(fd);
            continue;
        }
        int sid = placeclient(WAITER{fd, addr, 0});
        if (sid >= 0) return sid;
    }
}

// Gives back the whole pages of [from, from + len): their bytes are only ever
// read after being written again.
static void dropwholepages(char *from, size_t len) {
    long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) return;
    auto size = static_cast<size_t>(page);
    // Bytes before the first whole page: the page is found from the pointer
    // itself, so that no integer is turned back into one.
    size_t head = (size - reinterpret_cast<uintptr_t>(from) % size) % size;
    if (len <= head) return;
    size_t whole = (len - head) & ~(size - 1);
    if (whole > 0) madvise(from + head, whole, MADV_DONTNEED);
}

// The memory of a free slot that a connection used: its kept record, and the
// pages of its read-ahead and held buffers (a free slot has no bytes in
// either; its fields, which other threads may look at, stay as they are).
// The highest such slot, since clients get the lowest.  Under acceptlock.
static void forgetfreeslot() {
    assert(holdingacceptlock());
    for (int sid = config.server_maxconn - 1; sid >= 0; --sid) {
        if (keptrecord[sid] == nullptr || loadsocket(sid) != 0) continue;
        free(keptrecord[sid]);
        keptrecord[sid] = nullptr;
        dropwholepages(slotio[sid].ahead.bytes, sizeof slotio[sid].ahead.bytes);
        dropwholepages(slotio[sid].send.held, sizeof slotio[sid].send.held);
        return;
    }
}

static thread_local PARKED parkedself;  // the pool thread's own

// Before a pool thread ends: a waker that counted it as accepting in an
// earlier park may not have notified it yet (see PARKED).
static void leavepool() {
    while (parkedself.notifying.load(std::memory_order_acquire) != 0) sched_yield();
}

// Parks this thread until it is woken to accept (true) or has waited
// PARKLIMIT with others waiting (false: its place is given up).
static bool park(std::unique_lock<std::mutex> &lock) {
    letgoofheldfile();  // a parked thread holds no file
    PARKED &self = parkedself;
    self.go = false;
    self.below = pool.parkedtop;
    pool.parkedtop = &self;
    ++pool.parked;
    auto until = std::chrono::steady_clock::now() + PARKLIMIT;
    while (!self.go) {
        if (self.wake.wait_until(lock, until) != std::cv_status::timeout || self.go) continue;
        if (pool.accepting > 0 || stoprequested()) break;
        until = std::chrono::steady_clock::now() + PARKLIMIT;  // the last waiting thread stays
    }
    if (self.go) return true;
    for (PARKED **p = &pool.parkedtop; *p != nullptr; p = &(*p)->below)
        if (*p == &self) {
            *p = self.below;
            break;
        }
    --pool.parked;
    --pool.committed;
    forgetfreeslot();
    return false;
}

// Whether no other thread is parked: the last one to end gives all memory back.
static bool lastparked() {
    std::lock_guard<std::mutex> lock(acceptlock);
    return pool.parked == 0;
}

// After a connection has ended and its slot is released: the slot's count
// becomes this thread's waiting place, in accept or parked, unless the server
// is stopping.  False when the thread is to end.
//
// The backlog is asked about only when the accepting threads are at their
// bound: clients queued beyond them take this one at once.  queued: what it
// said, or -1 when it was not asked.
static bool rejoin(int &queued) {
    std::unique_lock<std::mutex> lock(acceptlock);
    for (queued = -1;;) {
        if (stoprequested()) {
            --pool.committed;
            return false;
        }
        if (pool.accepting < accepters || queued > pool.accepting) {
            ++pool.accepting;
            return true;
        }
        if (queued >= 0) return park(lock);
        lock.unlock();
        queued = queuedclients();
        lock.lock();
    }
}

// Hands the heap's free pages back to the system: freed records would
// otherwise stay resident in the allocator's per-thread arenas.  At
// most ten times a second however many threads end at once, and always for
// the last parked thread to end, after which nothing else is freed.
static void givebackmemory(bool last) {
    static std::atomic<long long> lasttrim{0};
    long long now = nowms(), then = lasttrim.load();
    if (last || (now - then >= 100 && lasttrim.compare_exchange_strong(then, now))) malloc_trim(0);
}

// Gives back the pages of the calling thread's stack below the current
// frame's page, which it will not use again before it ends: the C library
// keeps the stacks of ended threads for new ones, with their lowest pages
// resident.
static void dropstackbelow() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void *low = nullptr;
    size_t size = 0;
    int got = pthread_attr_getstack(&attr, &low, &size);
    pthread_attr_destroy(&attr);
    char *bottom = static_cast<char *>(low);
    long page = sysconf(_SC_PAGESIZE);
    char *below = static_cast<char *>(__builtin_frame_address(0)) - page;
    if (got == 0 && page > 0 && below > bottom) dropwholepages(bottom, static_cast<size_t>(below - bottom));
}

// A thread going back to accept keeps the small file it served last only
// while clients are queued, one of whom it takes at once (back-to-back
// connections for one file so cost no open, stat of the descriptor and
// close each); with none queued it would wait holding it, so it lets go.
// queued: what rejoin learnt of the backlog, -1 if nothing.
static void keepheldfileforqueued(int queued) {
    if (heldfileopen() && (queued >= 0 ? queued : queuedclients()) == 0) letgoofheldfile();
}

static void *connectionthread(void *) {
    pthread_detach(pthread_self());
    setpooled();
    for (int sid; (sid = takeclient()) >= 0;) {
        try {
            serveconnection(sid);
        } catch (const CONNECTIONEND &) {
            // Ended inside a request: the slot is released, the thread goes on.
        }
        letgoofaccesslog();
        int queued;
        if (!rejoin(queued)) break;
        keepheldfileforqueued(queued);
    }
    letgoofheldfile();
    leavepool();
    if (!stoprequested()) {
        givebackmemory(lastparked());
        dropstackbelow();
    }
    return nullptr;
}

// What the accept loop needs before it runs, made by sockinit before "OK."
// so that a lack of it is a start-up failure (status 1, with the reason)
// rather than a loop that cannot wait, and so that whatever the host does
// between init and accept_loop, or a descriptor limit lowered once the server
// listens, cannot leave the loop without it: its two eventfds and the
// connection threads' attributes.
void prepareacceptloop() {
    softlimitnow();
    releasefd = makeeventfd(EFD_CLOEXEC | EFD_NONBLOCK);
    wakefd.store(makeeventfd(EFD_CLOEXEC));
    if (pthread_attr_init(&threadattr) != 0 ||
        pthread_attr_setstacksize(&threadattr, VELMORAND_THREAD_STACK) != 0) {
        fprintf(stderr, "\nthread attributes could not be set\n");
        exit(1);
    }
}

void accept_loop(void *) {
    {
        std::lock_guard<std::mutex> lock(acceptlock);
        accepters = acceptbound();
        ++pool.committed, ++pool.accepting;
    }
    startwaiter();
    while (!stoprequested()) {
        uint64_t count;
        if (read(wakefd.load(), &count, sizeof count) > 0) relievepressure();
    }
    closeroom();
}

}  // namespace velmorand
