// Server core, in the order of a connection's life:
//   records and the slot table (per-slot state, bodies held, slot lookup, descriptors)
//   start-up, the listener and stop (a draining stop included)
//   accept and the thread pool (reclaiming slots under pressure)
//   one connection's life, from hand-out to release
//   reading (the read-ahead and the line reader)
//   sending and the reply buffer with head flushing
//   the two logs
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "core.h"
#include "velmorand.h"

#ifndef VELMORAND_THREAD_STACK
#define VELMORAND_THREAD_STACK 65536  // connection threads: everything large lives on the heap
#endif

namespace velmorand {

CONFIG config;
CONNECTION *conn = nullptr;
LOCKS Lock;
char program_name[255];

static int ListenSocket = 0;  // listening socket: set by sockinit, closed by server_shutdown
static int stopping = 0;      // stop flag: set by server_shutdown, read by accept_loop

// ---- Private per-slot state, beside the table and indexed by sid -------------
//
// The records stay as they are; what the core keeps for itself per connection
// lives here: bytes received ahead of the line reader, the known length of the
// reply buffer, whether the client has gone, the head's deadline, the body
// memory the request holds, how far the client is behind (for reclaiming),
// and a small response held back to leave in one send.
//
// A connection's states in its slot.  No field names the state: it is told
// by conn[sid].socket and .id and by SLOTIO's reclaim watch.  Each state's
// owner alone writes the slot's plain fields (conn[sid], keptrecord[sid],
// SLOTIO but its reclaim watch); the others' reads are listed with their memory
// order.  SHARED fields are sequentially consistent; socket and id are stored
// with release and loaded with acquire; the slot lock is taken with acquire
// and given back with release.  In every state velmorand_getsid, on any
// thread, reads the slots' ids.
//
//   free       socket 0, id 0.  Owned by no thread: acceptlock guards it.
//              Read by: the accepting threads (lowestfreeslot, under
//              acceptlock) and the accept loop (lowestfreeslot, slotfacts),
//              socket with acquire.  forgetfreeslot may free its kept record
//              and give back its buffers' pages, under acceptlock.
//   placed     socket = the accepted descriptor, id 1.  Owner: the thread
//              that accepted the client, from takeslot under acceptlock:
//              releaseslot clears what a free slot may still point to,
//              handout renews generation, the wait and closing
//              under the slot lock, then socket and id are stored (release).
//              Read by: slotfacts (id 1: starting, never reclaimed).
//   serving    id = the owner's pthread_self(), stored by serveconnection
//              (release).  Owner: that thread, for the whole connection.
//              Writes others read: responding and whole (notesent,
//              responsecomplete) and answering (markanswering, answered;
//              see below).  Read by: the accept loop (slotfacts, and reclaim,
//              which resets a response cut in its middle); a draining stop
//              (server_drain), which reads answering and whole and, under the
//              slot lock, may set a zero linger on the socket.
//   waiting    the wait word (WAITWORD) > 0: inside recvblocking's receive
//              or waitbytes, for request bytes or for input to drop while
//              lingering, or inside waitroom, for room to send.  Owner: the
//              same thread, which begins the wait, moves it on while a slow
//              client takes bytes and ends it, each by compare-and-swap.
//              Read by: the accept loop, which ranks slots by it (slotfacts)
//              and may reclaim the slot.
//   reclaimed  the wait word RECLAIMEDWAIT: the accept loop took the wait
//              (reclaim: under the slot lock, only while socket, closing and
//              generation are what it saw, a compare-and-swap of the wait it
//              saw) and shut the socket down or reset it.  Owner: still the
//              connection thread, whose wait wakes when it reads the word
//              and whose end of the wait fails; it ends the connection.
//   finishing  finishconnection: what is held or buffered is sent and the
//              response marked complete (responding cleared).  Owner: the
//              connection thread.  Read by: as serving.
//   lingering  linger: the sending side shut, input read and dropped for at
//              most LINGERMS, not when reclaimed.  Owner: the connection
//              thread; its waits are "waiting" above, so it may be reclaimed,
//              and answering stays set until the linger ends (a draining
//              stop waits for it); whole is set too, so the stop never
//              resets it.
//   closing    closing set and the socket closed together, under the slot
//              lock (closesocket), so that a reclaim never touches a number
//              that may be reused.  Read by: reclaim and the draining stop,
//              under the lock.
//   released   releaseslot: the blocks freed, resetio clears the wait,
//              responding, answering and whole, then id 0 and socket 0, last,
//              stored with release,
//              so the slot never looks free while it still points to freed
//              blocks; wakeacceptloop tells the accept loop.  The slot is free.
//
// A thread that calls htloop serves a slot that the caller placed (the
// tests' fixtures); its states are the same from serving on.  The accept
// loop is the host's thread running accept_loop: it only starts the first
// connection thread and relieves a full table.
//
// A slot is answering a request from the moment the request's head is
// complete, or the first byte of a response is sent or held back, until every
// byte of that response has been handed to the kernel and the close after it
// has lingered: set and cleared by the connection thread alone (markanswering,
// answered).  That is wider than responding, which counts bytes that went out:
// a draining stop also waits for a request still being read or answered
// before its first byte, and for a response held back to leave with the next
// send.
//
// The table is zero-filled static storage with no constructor, so loading the
// library touches none of it: a slot's pages become resident only as a
// connection uses them (the read-ahead at its first receive, the held bytes
// as far as a response fills them).

constexpr size_t HELDMAX = 20480;  // a small file's whole response, head included

// A field that other threads read and write, always through atomic_ref
// (sequentially consistent); a plain field, so the table needs no constructor.
template <typename T>
struct SHARED {
    alignas(std::atomic_ref<T>::required_alignment) T value;
    T load() { return std::atomic_ref<T>(value).load(); }
    void store(T v) { std::atomic_ref<T>(value).store(v); }
};

// A slot's lock: one flag taken by exchange.  It is held only around a
// shutdown, a close or a hand-out, so a waiter yields for moments at most;
// a plain field like SHARED's.
struct SLOTLOCK {
    alignas(std::atomic_ref<bool>::required_alignment) bool held;
    void lock() {
        while (std::atomic_ref<bool>(held).exchange(true, std::memory_order_acquire)) sched_yield();
    }
    void unlock() { std::atomic_ref<bool>(held).store(false, std::memory_order_release); }
};

// Bytes received ahead of the line reader.
struct READAHEAD {
    char bytes[4096];   // received, not yet handed to sgets or ReadPOSTData
    size_t rpos, rlen;  // unread bytes are bytes[rpos, rlen)
};

// clang-format off
// Where the request's head stands, and the clock that reclaiming ranks its wait by.
struct HEADCLOCK {
    long long headdeadline;     // the request's head must be in by then (monotonic ms); 0: not armed
    bool headbegun;             // a line other than a blank one came for this request
    bool headdone;              // ...and so did the empty line that ends the head (or the stream ended)
    bool midline;               // the last piece sgets returned did not end its line
    unsigned char reading;      // what a wait for bytes is for: a READING value
    long long headsince;        // the request began to be awaited then (monotonic ms); 0: not yet
    long long bodygot;          // bytes of the body received so far
};

// How far the client is with the connection's bytes, both ways.
struct PEERPROGRESS {
    long long lastsent;             // when bytes last went out (monotonic ms); 0: none yet
    long long lastrecv;             // when bytes last came in (monotonic ms); 0: none yet
    unsigned long long sentbytes;   // bytes the kernel took for this connection
    unsigned long long ackedbytes;  // of those, acknowledged by the client at the last look
    READPACE pace;                  // what the client acknowledged of this response over the last looks
};

// The only part of a slot other threads read and write (see the states
// above).  The handshake: the accept loop reclaims under the lock only while
// the socket, closing and generation are what it saw, and only by taking the
// wait it saw from the wait word; the connection thread sets closing and
// closes the socket under the lock; and the slot is handed out under the
// lock with a new generation before its socket is stored.  So a reclaim sees
// either the connection it chose (left alone once closing) or another
// generation, and never touches a descriptor number that may have been
// reused; and a wait ends either reclaimed or not (see WAITWORD).
struct RECLAIMWATCH {
    WAITWORD wait;                // the wait for the client counts from then (SLOTFACTS::since); 0: not waiting
    SHARED<bool> closing;         // the connection thread is closing the socket
    SHARED<bool> responding;      // bytes of a response went out and it is not complete yet
    SHARED<bool> answering;       // a request is being answered: read by a draining stop
    SHARED<bool> awaitingfirst;   // a new connection's first head is not complete yet: likewise
    SHARED<bool> whole;           // the last response went out whole, and no byte of another since
    SHARED<unsigned> generation;  // connections handed this slot so far
    SHARED<uint32_t> peer;        // the client's IPv4 address (network order), stored as it is handed out
    SLOTLOCK lock;                // held to reclaim, to close and to hand the slot out
};

// A small response held back to leave in one send.
struct HELDSEND {
    bool holding;               // sends are held back, to leave with the next one
    size_t heldlen;             // bytes held back in held[0, heldlen)
    char held[HELDMAX];
};

// How the body of the response in preparation is framed beyond its head.
struct BODYFRAME {
    bool chunked;  // its head said "Transfer-Encoding: chunked": the body goes in chunks...
    bool ended;    // ...and its last chunk went out, or was settled never to
    bool last;     // the connection ends after this response, whatever its client asked
};

struct SLOTIO {
    alignas(4096) READAHEAD ahead;  // its bytes on a page of their own
    const CONNDATA *replydat;   // the record whose reply length is cached...
    size_t replylen;            // ...and that length
    bool gone;                  // a send failed or the response was cut: nothing more goes to this
                                // client, and the close resets the connection
    bool sent;                  // some bytes of this request's response went out
    bool inbody;                // the response's head went out whole: what is sent now is its body
    unsigned connection;        // the connection's number in the order served (see connectionsserved)
    size_t bodyheld;            // bytes of the body budget this slot's PostData takes
    bool loopflush;             // the connection loop flushes after this request
    int recvtimeout;            // the socket's receive timeout now (ms; 0: none; -1: not set yet)
    long long acceptedat;       // a client placed from the waiting room: accepted then (monotonic
                                // ms), which its first head's deadline counts from; 0: otherwise
    bool sendtimeout;           // the socket's send timeout is set (SENDFILEWAIT)
    BODYFRAME frame;            // the response's, made afresh for each request
    HEADCLOCK head;
    PEERPROGRESS peer;
    RECLAIMWATCH watch;

    // Last, so that a small response shares its page with the fields above
    // and a slot in use has two pages resident, the read-ahead and this one.
    HELDSEND send;
};

// What a wait for the client's bytes is for: the ranking of reclaims counts
// each from its own origin (see SLOTFACTS).
enum READING : unsigned char {
    READING_HEAD,      // a request's head, or the blank lines before it
    READING_BODY,      // a request's body
    READING_LEFTOVER,  // input after the response, read to be dropped
};
// clang-format on

static_assert(std::is_trivially_default_constructible_v<SLOTIO>,
              "the slot table needs no load-time constructor");
constinit static SLOTIO slotio[MAXSLOTS]{};

// The request record each slot keeps for its next request and connection,
// made zero-filled at the slot's first use: a free slot's record field is
// null, but the block stays, owned like the slot.
static CONNDATA *keptrecord[MAXSLOTS];

static SLOTIO &io(int sid) { return slotio[sid]; }

static void releasebody(int sid);
static void sendheld(int sid);

// Defined below in the order of a connection's life, used before that by
// start-up and the pool.
static void handout(int sid);
static void releaseslot(int sid);
static void closesocket(int sid);
static bool inputleft(int sid);
static bool wouldblock(int error);
static bool waitbytes(int sid, long long deadline);
static bool waitroom(int sid, long long deadline);
static void responsecomplete(int sid);
static void logpathin(char (&path)[200], const char *etcdir, const char *name);
static void logpath(char (&path)[200], const char *name);
static void holdlogdir();
static void preparestopline(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void logstopline();
static void letgoofaccesslog();
static void startrequestlog(int sid);
static void watchresponse(int sid, const char *data, size_t n);
static void logresponse(int sid);

// Only the connection thread marks its slot, so the load spares the store on
// every send after the first.
static void markanswering(int sid) {
    SHARED<bool> &a = io(sid).watch.answering;
    if (!a.load()) a.store(true);
}

static void answered(int sid) { io(sid).watch.answering.store(false); }

// ---- Request bodies held at once -------------------------------------------------
//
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

static void releasebody(int sid) {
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

// ---- Fields read across threads -------------------------------------------------

static short loadsocket(int sid) {
    return std::atomic_ref<short>(conn[sid].socket).load(std::memory_order_acquire);
}

static void storesocket(int sid, short fd) {
    std::atomic_ref<short>(conn[sid].socket).store(fd, std::memory_order_release);
}

static unsigned long loadid(int sid) {
    return std::atomic_ref<unsigned long>(conn[sid].id).load(std::memory_order_acquire);
}

static void storeid(int sid, unsigned long id) {
    std::atomic_ref<unsigned long>(conn[sid].id).store(id, std::memory_order_release);
}

// ---- Slot lookup -------------------------------------------------------------------

// The slot a connection thread took last: a hint set where the thread stores
// its id, confirmed against the slot's id on every use, so it can never name
// a slot the thread no longer holds.  A slot id is unique among the server's
// own threads, so the hint and the scan agree wherever the hint is set.
static thread_local int ownslot = -1;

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

// ---- Descriptors --------------------------------------------------------------------
//
// Out of descriptors, a failed open says nothing about the file: it must not
// turn into a page that says the file is not there, nor into a log line that
// is dropped.  Connections hold their files, directories and log lines for
// moments, downloads for as long as their clients take, so an open that lacks
// a descriptor is tried again, at growing intervals.

constexpr int DESCRIPTORTRIES = 10;    // opens in all: the waits between them add up to 511 ms
constexpr long FIRSTWAITNS = 1000000;  // the first wait, 1 ms; each next one twice as long

bool nodescriptor(int error) { return error == EMFILE || error == ENFILE; }

int openwaiting(int dirfd, const char *path, int flags, mode_t mode) {
    long waitns = FIRSTWAITNS;
    for (int tries = 1;; ++tries, waitns *= 2) {
        int fd = openat(dirfd, path, flags, mode);
        if (fd >= 0 || !nodescriptor(errno) || tries == DESCRIPTORTRIES) return fd;
        int failure = errno;
        timespec pause{waitns / 1000000000, waitns % 1000000000};
        nanosleep(&pause, nullptr);
        errno = failure;
    }
}

// ---- Start-up, listener, shutdown ------------------------------------------------------

// Descriptors 0, 1 and 2 stay open (on /dev/null if the host closed them), so
// an accepted socket is never 0, the mark of a free slot.
static void keepstdfds() {
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) open("/dev/null", O_RDWR);
}

int logfile_problem(const CONFIG &k, const char *name) {
    char path[200];
    logpathin(path, k.server_etc_dir, name);
    // A file not there yet is only probed through its directory, so asking
    // writes no file that the server would not have written.
    int fd = open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        return 0;
    }
    if (errno == ENOENT && access(k.server_etc_dir, W_OK | X_OK) == 0) return 0;
    return errno != 0 ? errno : EIO;
}

// Start-up warnings: a log the server cannot append to would drop every line
// in silence, so say so on the terminal once.
static void checklog(const char *name) {
    int problem = logfile_problem(config, name);
    if (problem == 0) return;
    char path[200];
    logpath(path, name);
    fprintf(stderr, "Warning: cannot open log file '%s' for appending: %s; its lines are lost\n", path,
            strerror(problem));  // NOLINT(concurrency-mt-unsafe): start-up, one thread
}

// The optional mime.types file; a missing one leaves the built-in table alone.
static void loadmimetypes() {
    const char *file = config_mimetypes();
    if (file[0] == '\0' || mimetypes_load(file) == 0) return;
    const char *why = strerror(errno);  // NOLINT(concurrency-mt-unsafe): start-up, one thread
    fprintf(stderr, "Warning: cannot read SERVER_MIMETYPES file '%s': %s; using the built-in media types\n",
            file, why);
    logerror("WARNING: cannot read SERVER_MIMETYPES file '%s': %s", file, why);
}

// A file size limit (RLIMIT_FSIZE) that a log or a new httpd.cfg reaches
// would otherwise end the server with SIGXFSZ; ignored, the write comes out
// short or fails with EFBIG, which the writers handle (a log line is cut on
// its own line, a configuration file is refused).  CGI programs start with
// it at its default again.
static void ignorefilesizelimit() { signal(SIGXFSZ, SIG_IGN); }

// Every start-up failure ends the process with status 1, so that scripts and
// service managers see it; its text is fixed, since operators' scripts and
// log watchers match it.
void init() {
    keepstdfds();
    ignorefilesizelimit();
    printf("%s\r\n", SERVER_STRING);
    pthread_mutex_init(&Lock.Crypt, nullptr);
    pthread_mutex_init(&Lock.Global, nullptr);
    pthread_mutex_init(&Lock.SQL, nullptr);
    if (config_read() != 0) {
        printf("\r\nError reading configuration file\r\n");
        exit(1);
    }
    fflush(stdout);
    if (config_verify() != 0) exit(1);
    holdlogdir();
    checklog("access.log");
    checklog("error.log");
    loadmimetypes();
    logaccess(0, "Starting %s", SERVER_STRING);
    preparestopline("Stopping %s", SERVER_STRING);
    conn = static_cast<CONNECTION *>(calloc(static_cast<size_t>(config.server_maxconn), sizeof(CONNECTION)));
    if (conn == nullptr) {
        perror("calloc() of the connection table failed");
        exit(1);
    }
    sockinit();
}

// The first IPv4 address of a host name, or false when it does not resolve.
static bool resolve(const char *name, in_addr *out) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0 || res == nullptr) return false;
    *out = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}

// The port: the 16 bits of the field, unsigned, wherever it is shown or bound.
static uint16_t port() { return static_cast<uint16_t>(config.server_port); }

// A port still held by an ending server is usually free again within half a
// minute: bind is tried this often, this many seconds apart, before start-up
// gives up.
constexpr int BIND_TRIES = 7;
constexpr unsigned BIND_RETRY_SECONDS = 5;

// Replies go out as soon as they are written (no Nagle wait against a delayed
// ACK).  Set once on the listening socket: Linux hands it on to every accepted
// one.  Every wait for the client is bounded: accepted sockets block in
// receives, which their receive timeout bounds (see recvblocking); sends do
// not block (a file's sendfile for SENDFILEWAIT at most) and wait for room in
// waitroom().
static void tunesocket(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Connections the kernel queues before accept takes them: the kernel's own
// bound.  The queue only holds clients not yet accepted; a short one makes a
// burst of clients retry their SYN, seconds later.
constexpr int LISTEN_BACKLOG = SOMAXCONN;

// Said at the first failure, so that a start waiting on a busy port is not
// silent for half a minute.
static void saybindretries(int failure) {
    const char *why = strerror(failure);  // NOLINT(concurrency-mt-unsafe): start-up, one thread
    fprintf(stderr, "Bind error [%s:%u]: %s; retrying for %u seconds\n", config.server_hostname, port(), why,
            BIND_TRIES * BIND_RETRY_SECONDS);
}

static void bindlistener(const sockaddr_in &addr) {
    for (int attempt = 1;; ++attempt) {
        if (bind(ListenSocket, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) return;
        int failure = errno;
        if (attempt == 1) saybindretries(failure);
        sleep(BIND_RETRY_SECONDS);
        if (attempt == BIND_TRIES) {
            logerror("bind() error [%s:%u]", config.server_hostname, port());
            errno = failure;
            perror("\nBind error");
            exit(1);
        }
    }
}

static void prepareacceptloop();
static bool takehandedlistener();

// The listening socket of the configuration: SERVER_HOSTNAME and SERVER_PORT
// bound and listening, or the process ended.
static void bindconfigured() {
    ListenSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ListenSocket < 0) {
        perror("\nsocket() failed");
        exit(1);
    }
    int one = 1;
    if (setsockopt(ListenSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
        perror("setsockopt(SO_REUSEADDR) failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (strcasecmp(config.server_hostname, "ANY") != 0 && !resolve(config.server_hostname, &addr.sin_addr)) {
        printf("DNS Lookup failure.\r\n");
        sayunresolvedhost();
        exit(1);
    }
    addr.sin_port = htons(port());
    tunesocket(ListenSocket);
    bindlistener(addr);
    if (listen(ListenSocket, LISTEN_BACKLOG) != 0) {
        logerror("listen() error");
        close(ListenSocket);
        exit(1);
    }
}

int sockinit() {
    printf("Binding to 'http://%s:%u/'...", config.server_hostname, port());
    fflush(stdout);
    if (!takehandedlistener()) bindconfigured();
    prepareacceptloop();
    // The handlers are in place before "OK." is seen, so a supervisor that
    // stops the server as soon as it reads the line always gets the stop line.
    setsigs();
    printf("OK.\r\n");
    // Nothing more goes to standard output, so the stop handler has nothing to flush.
    fflush(stdout);
    return 0;
}

void setsigs() {
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGCHLD);
    sigaddset(&action.sa_mask, SIGHUP);
    sigaddset(&action.sa_mask, SIGALRM);
    action.sa_flags = 0;  // no SA_RESTART: a blocked accept returns
    action.sa_handler = server_shutdown;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    action.sa_handler = SIG_IGN;  // ended CGI children are reaped by the system
    sigaction(SIGCHLD, &action, nullptr);
    sigaction(SIGPIPE, &action, nullptr);
}

static bool stoprequested() { return std::atomic_ref<int>(stopping).load() != 0; }
static void wakeacceptloop();
static void wakeloop();
static bool handedlistener(int fd);
static void stophanded();
static void settlehanded();

// Runs as the SIGINT/SIGTERM handler on any thread, or is called by the host;
// it uses only async-signal-safe calls.  shutdown() wakes an accept blocked on
// another thread, which close() alone would not.
void server_shutdown(int) {
    int saved = errno;
    logstopline();
    std::atomic_ref<int>(stopping).store(1);  // sequentially consistent: see wakefd
    int fd = std::atomic_ref<int>(ListenSocket).exchange(-1);
    if (fd > 0 && !handedlistener(fd)) {
        shutdown(fd, SHUT_RDWR);
        close(fd);
    }
    stophanded();
    wakeacceptloop();  // a loop relieving a full table sees the stop at once
    wakeloop();        // and so does one waiting for the table to fill
    errno = saved;
}

int daemon(int, int noclose) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid > 0) _exit(0);
    if (setsid() < 0) return -1;
    if (noclose != 0) return 0;
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) return 0;
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    if (fd > 2) close(fd);
    return 0;
}

// ---- A draining stop -------------------------------------------------------------------
//
// Once the accept loop has returned, connections answering a request may
// finish for a bounded time; connections that wait for their client are not
// waited for.  Each one still answering when the time is up is made to end
// with a reset when the process exits: a clean close after part of a
// response without a length (a CGI reply) would read as the whole reply.

constexpr int DRAINPOLL = 50;  // ms between looks at the slots while the stop drains

// A zero linger: the socket's close resets the connection instead of ending
// it cleanly, so that a client never reads a cut response as whole.
static void resetwhenclosed(int fd) {
    linger reset{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

static bool stillanswering(int sid) { return loadsocket(sid) > 0 && io(sid).watch.answering.load(); }

static int answeringslots() {
    int n = 0;
    for (int sid = 0; sid < config.server_maxconn; ++sid) n += stillanswering(sid) ? 1 : 0;
    return n;
}

// A client that connected moments before the stop has its first request on
// the way (after a restart on a socket handed over, the next server would
// have answered it): the drain waits this long for such heads, no longer, so
// that connections which never ask cannot hold every stop for the drain's time.
constexpr long long FIRSTHEADWAIT = 1000;  // ms

static bool stillawaitingfirst(int sid) { return loadsocket(sid) > 0 && io(sid).watch.awaitingfirst.load(); }

static bool awaitingfirsthead() {
    for (int sid = 0; sid < config.server_maxconn; ++sid)
        if (stillawaitingfirst(sid)) return true;
    return false;
}

// Sets a zero linger on the slot's socket if it is still answering and its
// last response is not whole (a connection lingering after a whole response
// closes as it would have), so that its close resets the connection; the
// slot's lock keeps its thread's close out meanwhile, so the descriptor is
// the slot's.  False when it was not.
static bool resetonclose(int sid) {
    SLOTIO &s = io(sid);
    std::lock_guard<SLOTLOCK> lock(s.watch.lock);
    int fd = loadsocket(sid);
    if (fd <= 0 || s.watch.closing.load() || !s.watch.answering.load() || s.watch.whole.load()) return false;
    resetwhenclosed(fd);
    return true;
}

int server_drain(int seconds) {
    if (conn == nullptr) return 0;
    settlehanded();
    long long now = nowms();
    long long end = now + std::max(seconds, 0) * 1000LL;
    long long firstend = std::min(end, now + FIRSTHEADWAIT);
    while (nowms() < end && (answeringslots() > 0 || (nowms() < firstend && awaitingfirsthead())))
        usleep(DRAINPOLL * 1000);
    int cut = 0;
    for (int sid = 0; sid < config.server_maxconn; ++sid) cut += resetonclose(sid) ? 1 : 0;
    return cut;
}

// ---- Accept and the thread pool ----------------------------------------------------------

// Slot releases wake the accept loop while it waits for a free slot: a
// counter of releases, and an eventfd that the loop polls beside the
// listening socket.  Releasers write to it only while the loop says it waits
// (both sides sequentially consistent, so a release after the loop's last
// look at the counter always writes).  Without the eventfd the loop's waits
// simply run their time.
static std::atomic<unsigned> slotreleases{0};
static std::atomic<bool> acceptwaits{false};
static int releasefd = -1;  // made once by sockinit, before any connection thread

// Async-signal-safe: the stop handler wakes the loop this way too.
static void wakeacceptloop() {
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
static std::atomic<int> wakefd{-1};

// Async-signal-safe.
static void wakeloop() {
    int fd = wakefd.load();
    if (fd < 0) return;
    uint64_t one = 1;
    ssize_t written = write(fd, &one, sizeof one);
    (void)written;  // a counter that is already set wakes the loop as well
}

// Waits at most ms for a slot release after the count seen, and with
// forclient also for a client in the listen backlog; true when a client waits.
static bool waitfull(unsigned seen, long long ms, bool forclient) {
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

// ---- Reclaiming slots under pressure ------------------------------------------------
//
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

constexpr int FULLPOLL = 100;  // ms between scans while every slot is taken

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
static std::atomic<unsigned> connectionsserved{0};
constexpr unsigned PRESSUREFOR = 2 * FULLPOLL;  // ms a look's pressure holds

static void raisepressure(bool clientwaits, unsigned served) {
    unsigned long long at = static_cast<uint32_t>(nowms());
    pressure.store(clientwaits ? (at << 32 | served) : 0);
}

// Whether the calling thread's connection ends after this response to turn
// its slot over.
static bool turnover() {
    unsigned long long p = pressure.load();
    int sid = velmorand_getsid();
    if (p == 0 || sid < 0) return false;
    uint32_t since = static_cast<uint32_t>(nowms()) - static_cast<uint32_t>(p >> 32);
    return since < PRESSUREFOR && static_cast<int>(static_cast<unsigned>(p) - io(sid).connection) >= 0;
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

// ---- Slots held by each client address -------------------------------------------------
//
// Counted afresh for each choice that shares the slots out by address (which
// slot gives way, which waiting client comes in), from the slots' own
// addresses: a table with a row for every address seen, at most one per slot
// and waiting client.

constexpr int ADDRBITS = 12;
constexpr uint32_t ADDRROWS = 1U << ADDRBITS;  // over twice the slots and waiting clients together

struct HOLDINGS {
    struct ROW {
        uint32_t addr;
        int count;
        bool used;
    };
    ROW rows[ADDRROWS];

    void clear() { memset(rows, 0, sizeof rows); }
    // The count of addr's row, made at zero on its first look.
    int &of(uint32_t addr) {
        for (uint32_t i = (addr * 2654435761U) >> (32 - ADDRBITS);; i = (i + 1) & (ADDRROWS - 1)) {
            ROW &r = rows[i];
            if (r.used && r.addr == addr) return r.count;
            if (!r.used) {
                r = ROW{addr, 0, true};
                return r.count;
            }
        }
    }
};
static_assert(ADDRROWS > 4 * MAXSLOTS, "rows to spare: a probe always finds its row or a free one");

static uint32_t slotaddr(int sid) { return io(sid).watch.peer.load(); }

// Clears h and counts the slots in use of each address.
static void countslots(HOLDINGS &h) {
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
static int clientswaiting() {
    tcp_info info{};
    socklen_t len = sizeof info;
    int fd = std::atomic_ref<int>(ListenSocket).load();
    if (fd < 0 || getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 1;
    return std::max(1, static_cast<int>(std::min<uint32_t>(info.tcpi_unacked, MAXSLOTS)));
}

// The clients in the waiting room, as the accept loop reclaims for them:
// how many, how many of them of an address that holds at least two slots
// fewer than the address holding most, and the fewest slots such an address
// holds.
struct WAITING {
    int clients;
    int lighter;
    int lightest;
};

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
static int reclaimfor(int want, const WAITING &waiting) {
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

// The lowest free slot, or -1 when every slot is taken.
static int lowestfreeslot() {
    for (int sid = 0; sid < config.server_maxconn; ++sid)
        if (loadsocket(sid) == 0) return sid;
    return -1;
}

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

// ---- Connection threads that wait for their clients themselves ---------------------------
//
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

namespace {
struct CONNECTIONEND {};  // the connection is over and its slot released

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
static POOL pool;                         // guarded by acceptlock
static int accepters = 1;                 // the bound on accepting, set by accept_loop
static thread_local bool pooled = false;  // a thread of connectionthread's loop
static pthread_attr_t threadattr;         // set by sockinit, before the first thread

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
    --pool.accepting;
    AFTERPLACING after{};
    after.start = replaceaccepters(queued, after);
    after.full = pool.accepting + pool.parked == 0 && pool.committed >= config.server_maxconn;
    return after;
}

// ---- The waiting room: slots shared fairly by client address -----------------------------
//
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

constexpr useconds_t DESCRIPTORLOOKUS = 10000;  // between looks while descriptors are short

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

// ---- A listening socket handed over by the host ----------------------------------------
//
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

static int makeeventfd(int flags);

static int handedfd = -1;    // the socket handed over, or -1: set before init, then read-only
static int handedstop = -1;  // readable once the server stops; made by sockinit

void server_uselistener(int fd) { handedfd = fd; }

static bool handedlistener(int fd) { return fd >= 0 && fd == handedfd; }

// In sockinit: serves on the socket handed over, if any; false when there is none.
static bool takehandedlistener() {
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
static void stophanded() {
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
static std::atomic<int> handedtaking{0};

struct HANDEDTAKE {
    bool counted = false;
    HANDEDTAKE() = default;
    HANDEDTAKE(const HANDEDTAKE &) = delete;
    HANDEDTAKE &operator=(const HANDEDTAKE &) = delete;
    ~HANDEDTAKE() {
        if (counted) handedtaking.fetch_sub(1);
    }
};

// Before an accept: on the socket handed over, waits until a client is
// queued (true, counted in take until it goes) or the server stops (false);
// true at once on a socket of the server's own.
static bool waithanded(HANDEDTAKE &take) {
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
static void settlehanded() {
    while (handedtaking.load() > 0) usleep(1000);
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
    for (int sid = config.server_maxconn - 1; sid >= 0; --sid) {
        if (keptrecord[sid] == nullptr || loadsocket(sid) != 0) continue;
        free(keptrecord[sid]);
        keptrecord[sid] = nullptr;
        dropwholepages(slotio[sid].ahead.bytes, sizeof slotio[sid].ahead.bytes);
        dropwholepages(slotio[sid].send.held, sizeof slotio[sid].send.held);
        return;
    }
}

// Parks this thread until it is woken to accept (true) or has waited
// PARKLIMIT with others waiting (false: its place is given up).
static thread_local PARKED parkedself;  // the pool thread's own

// Before a pool thread ends: a waker that counted it as accepting in an
// earlier park may not have notified it yet (see PARKED).
static void leavepool() {
    while (parkedself.notifying.load(std::memory_order_acquire) != 0) sched_yield();
}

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

// After a connection has ended and its slot is released: the slot's count
// becomes this thread's waiting place, in accept or parked, unless the server
// is stopping.  False when the thread is to end.
static bool lastparked() {
    std::lock_guard<std::mutex> lock(acceptlock);
    return pool.parked == 0;
}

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

static void serveconnection(int sid);
static void endresponse(int sid);
static void endconnection(int sid);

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
    pooled = true;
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

// Ends the calling thread's connection after its slot was released.
[[noreturn]] static void leaveconnection() {
    if (pooled) throw CONNECTIONEND{};
    pthread_exit(nullptr);
}

// An eventfd for the accept loop, or the end of a start-up that cannot have one.
static int makeeventfd(int flags) {
    int fd = eventfd(0, flags);
    if (fd >= 0) return fd;
    int failure = errno;
    logerror("eventfd() error");
    errno = failure;
    perror("\neventfd() failed");
    exit(1);
}

// What the accept loop needs before it runs, made by sockinit before "OK."
// so that a lack of it is a start-up failure (status 1, with the reason)
// rather than a loop that cannot wait, and so that whatever the host does
// between init and accept_loop, or a descriptor limit lowered once the server
// listens, cannot leave the loop without it: its two eventfds and the
// connection threads' attributes.
static void prepareacceptloop() {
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

// ---- One connection's life ---------------------------------------------------------------

// The head clock, made afresh for every request.
static void resethead(SLOTIO &s) {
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
static void handout(int sid) {
    RECLAIMWATCH &w = io(sid).watch;
    std::lock_guard<SLOTLOCK> lock(w.lock);
    w.generation.store(w.generation.load() + 1);  // written under the lock alone
    w.wait.clear();
    w.closing.store(false);
}

// Zeroes bytes that are not all zero already.  Reading pages that were never
// written makes none of them resident, where clearing them would: a record's
// unused buffers then cost no memory.  Compared a block at a time with the
// C library's memcmp, which is several times faster than a loop of words.
static void zeroifdirty(char *bytes, size_t len) {
    static constexpr char zeros[512]{};
    size_t i = 0;
    for (size_t n; i < len && memcmp(bytes + i, zeros, n = std::min(len - i, sizeof zeros)) == 0;) i += n;
    if (i < len) memset(bytes + i, 0, len - i);
}

// Zero-fills the slot's record for the next request: the fields before the
// reply buffer in full, the buffer itself through discardreply, which clears
// its text (appends keep every byte past the text zero), and the flags after
// it, with the unused buffer at its end zeroed only if something wrote there.
static_assert(offsetof(CONNDATA, envbuf) > offsetof(CONNDATA, out_flushed),
              "the unused buffer ends the record");
static void clearrecord(int sid) {
    CONNDATA *d = conn[sid].dat;
    constexpr size_t before = offsetof(CONNDATA, out_ReplyData);
    constexpr size_t after = offsetof(CONNDATA, out_ReplyData) + sizeof d->out_ReplyData;
    constexpr size_t unused = offsetof(CONNDATA, envbuf);
    char *bytes = reinterpret_cast<char *>(d);
    memset(bytes, 0, before);
    discardreply(sid);
    memset(bytes + after, 0, unused - after);
    zeroifdirty(d->envbuf, sizeof d->envbuf);
}

// The slot's request record, zero-filled for the next request: the record
// the slot keeps, cleared and used again (made at the slot's first use).
// False when none can be had.
static bool newrequest(int sid) {
    CONNECTION &c = conn[sid];
    free(c.PostData);
    releasebody(sid);
    c.PostData = nullptr;
    SLOTIO &s = io(sid);
    s.sent = false;
    s.frame = BODYFRAME{};
    s.inbody = false;
    resethead(s);
    startrequestlog(sid);
    if (c.dat != keptrecord[sid]) free(c.dat);
    if (keptrecord[sid] == nullptr) {
        keptrecord[sid] = static_cast<CONNDATA *>(calloc(1, sizeof(CONNDATA)));
        if (keptrecord[sid] == nullptr) {
            c.dat = nullptr;
            return false;
        }
    }
    c.dat = keptrecord[sid];
    clearrecord(sid);
    c.dat->out_ContentLength = -1;
    c.atime = c.ctime = time(nullptr);
    return true;
}

unsigned int htloop(void *x) {
    pthread_detach(pthread_self());
    serveconnection(static_cast<int>(reinterpret_cast<intptr_t>(x)));
    pthread_exit(nullptr);
}

// One connection in slot sid, from taking the slot to releasing it.
static void serveconnection(int sid) {
    storeid(sid, static_cast<unsigned long>(pthread_self()));
    io(sid).connection = connectionsserved.fetch_add(1) + 1;
    ownslot = sid;
    logaccess(4, "New client [%u][%u]", static_cast<unsigned>(conn[sid].id),
              static_cast<unsigned>(conn[sid].socket));
    for (;;) {
        if (!newrequest(sid)) break;
        io(sid).loopflush = true;
        dorequest(sid);
        endresponse(sid);
        if (!clientgone(sid)) responsecomplete(sid);
        logresponse(sid);
        io(sid).loopflush = false;
        // A declared body left unread (a CGI program that could not be
        // started sends nothing, not even "Close") is no next request.
        const CONNDATA *d = conn[sid].dat;
        if (strcasestr(d->out_Connection, "close") != nullptr || clientgone(sid) || unreadbody(d)) break;
    }
    endconnection(sid);
}

// The connection thread's close of its socket, in step with reclaim(); a
// connection whose response was cut is reset.  A slot whose socket
// closeconnect(sid, 0) closed already has none left to close.
static void closesocket(int sid) {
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
static void endconnection(int sid) { finishconnection(sid, 1); }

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

// Frees what a slot owns and zeroes it, socket last, so that the accept loop
// never sees a free slot that still points to freed blocks.
static void releaseslot(int sid) {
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

// ---- Reading -----------------------------------------------------------------------------

static bool wouldblock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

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
static long long incompletesince(int sid, long long now) {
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
static long long waitend(long long t, long long deadline) {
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
static bool waitbytes(int sid, long long deadline) {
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
static bool waitroom(int sid, long long deadline) {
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
    if (conn[sid].socket < 0) return -1;
    sendheld(sid);  // the client may wait for the response before it sends more
    SLOTIO &s = io(sid);
    if (!s.head.headdone) answered(sid);  // waiting for the next request's head
    ssize_t n = recvblocking(sid, buffer, max, deadline);
    if (n == 0 && s.watch.wait.taken()) return -1;
    if (n > 0) s.peer.lastrecv = nowms();
    return n;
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

constexpr long long PLACEDGRACE = 1000;  // ms a client placed from the room has for its head at least

// When the head's idle limit counts from: its first wait, or for the first
// request of a client that waited in the room, its accept (its time there
// counts), but never so early that less than PLACEDGRACE is left: a head that
// came whole while it waited is there at once, and one sent whole in several
// segments has the rest on its way.
static long long headorigin(SLOTIO &s) {
    long long now = nowms(), at = now;
    if (s.acceptedat > 0) at = std::max(s.acceptedat, now + PLACEDGRACE - idlelimitms());
    s.acceptedat = 0;
    return at;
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

// ---- Sending -----------------------------------------------------------------------------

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
static void responsecomplete(int sid) {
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
static bool bodydropped(int sid) {
    return io(sid).inbody && conn[sid].dat != nullptr && headonly(conn[sid].dat);
}

// At most GATHERMAX pieces, as one stream: held back while the slot holds, else sent.
static int sendgathered(int sid, const iovec *pieces, int count, int flags) {
    if (io(sid).gone) return -1;
    markanswering(sid);
    for (int i = 0; i < count; ++i)
        watchresponse(sid, static_cast<const char *>(pieces[i].iov_base), pieces[i].iov_len);
    if (holdpieces(sid, pieces, count)) return 0;
    return sendpieces(sid, pieces, count, flags);
}

static int sendraw(int sid, const void *data, size_t len, int flags) {
    iovec piece{const_cast<void *>(data), len};
    return sendgathered(sid, &piece, 1, flags);
}

// Only inside the connection loop, whose flush after the request sends what
// is held: a caller of the responders outside it gets its bytes at once.
void holdsends(int sid, bool on) { io(sid).send.holding = on && io(sid).loopflush; }

bool holdfile(int sid, int fd, long long offset, long long count) {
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
static void sendheld(int sid) {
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

// ---- Reply buffer and head flushing ----------------------------------------------------------

// The reply buffer holds at most REPLYROOM characters of text (its last two
// bytes stay NUL).  One append takes at most PRINTSMAX characters: prints
// formats into an APPENDMAX-byte buffer with the bound APPENDMAX - 1.  An
// append that would not fit flushes first, and the text is flushed once it
// passes FLUSHAT, so an append always finds room.
constexpr size_t REPLYROOM = sizeof(CONNDATA::out_ReplyData) - 2;
constexpr size_t APPENDMAX = PRINTSMAX + 2;
constexpr size_t APPENDPIECE = APPENDMAX - 2;
constexpr size_t FLUSHAT = REPLYROOM - APPENDMAX;

// Length of the reply buffer's text, cached per slot.  A record the core did
// not prepare (a test's fixture may make one at a freed record's address) is
// measured afresh when the cached length does not fit its text.
static size_t replylen(int sid) {
    const CONNDATA *d = conn[sid].dat;
    const SLOTIO &s = io(sid);
    if (d->out_ReplyData[0] == '\0') return 0;
    if (s.replydat == d && s.replylen > 0 && d->out_ReplyData[s.replylen] == '\0' &&
        d->out_ReplyData[s.replylen - 1] != '\0')
        return s.replylen;
    return strlen(d->out_ReplyData);
}

static void setreplylen(int sid, size_t len) {
    io(sid).replydat = conn[sid].dat;
    io(sid).replylen = len;
}

// Appends at most APPENDPIECE characters, flushing before when the text would
// not fit and after when it has passed the threshold.
static void appendreply(int sid, const char *text, size_t len) {
    CONNDATA *d = conn[sid].dat;
    size_t fill = replylen(sid);
    if (fill + APPENDMAX > REPLYROOM) {
        flushbuffer(sid);
        fill = 0;
    }
    memcpy(d->out_ReplyData + fill, text, len);
    fill += len;
    d->out_ReplyData[fill] = '\0';
    setreplylen(sid, fill);
    if (fill > FLUSHAT) flushbuffer(sid);
}

int prints(const char *format, ...) {
    int sid = velmorand_getsid();
    if (sid < 0 || conn[sid].dat == nullptr) return -1;
    conn[sid].atime = time(nullptr);
    char buffer[APPENDMAX];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buffer, sizeof buffer - 1, format, ap);
    va_end(ap);
    appendreply(sid, buffer, strlen(buffer));
    return 0;
}

int printsn(const char *text, size_t len) {
    int sid = velmorand_getsid();
    if (sid < 0 || conn[sid].dat == nullptr) return -1;
    conn[sid].atime = time(nullptr);
    while (len > 0) {
        size_t piece = std::min<size_t>(len, APPENDPIECE);
        appendreply(sid, text, piece);
        text += piece;
        len -= piece;
    }
    return 0;
}

// A page's head has at most ten lines, each of at most HEADLINEMAX
// characters: a longer one would be cut there.  No out_ field is long enough
// to make one (checked where each line is written), so every line goes out whole.
constexpr size_t HEADLINEMAX = 254;
constexpr size_t HEADSIZE = size_t{10} * 256;
static_assert(10 * HEADLINEMAX <= HEADSIZE);
using PAGEHEAD = HEADTEXT<HEADSIZE, HEADLINEMAX>;

// Composes the head from the out_ fields into head, at most once per
// response; its length, or 0 when no head goes out (already sent, or settled
// that this response has none).  The head counts as sent from here on.
static size_t composehead(int sid, PAGEHEAD &head);

// A chunk's frame: the size line before its data, and after the data its
// CR LF, followed by the last chunk where the body ends with it.  Empty for a
// body that is not chunked, and after the last chunk.
struct CHUNKFRAME {
    char size[24];  // the data's length in hexadecimal and CR LF
    size_t sizelen;
    const char *after;
    size_t afterlen;
};

// The frame of len bytes of body (len 0: none), the body's last when last is
// set.  Where it ends the body, the frame counts as sent: a send that fails
// cuts the response, and nothing goes after that.
static CHUNKFRAME chunkframe(int sid, size_t len, bool last) {
    static constexpr char ENDS[] = "\r\n0\r\n\r\n";  // a chunk's end, then the last chunk
    BODYFRAME &f = io(sid).frame;
    CHUNKFRAME c{{}, 0, ENDS, 0};
    if (!f.chunked || f.ended) return c;
    if (len > 0) c.sizelen = static_cast<size_t>(snprintf(c.size, sizeof c.size, "%zx\r\n", len));
    c.after = len > 0 ? ENDS : ENDS + 2;
    c.afterlen = (len > 0 ? 2 : 0) + (last ? 5 : 0);
    f.ended = last;
    return c;
}

int sendframed(int sid, const void *data, size_t len) {
    if (len == 0 || bodydropped(sid)) return io(sid).gone ? -1 : 0;  // an empty chunk would end the body
    CHUNKFRAME c = chunkframe(sid, len, false);
    iovec pieces[3] = {
        {c.size, c.sizelen}, {const_cast<void *>(data), len}, {const_cast<char *>(c.after), c.afterlen}};
    return sendgathered(sid, pieces, 3, 0);
}

// A head composed here is the whole head: the text after it is body.
void flushbuffer(int sid) {
    CONNDATA *d = conn[sid].dat;
    PAGEHEAD head;
    size_t headlen = composehead(sid, head);
    if (headlen > 0) bodyfollows(sid);
    size_t textlen = d->out_ReplyData[0] != '\0' ? replylen(sid) : 0;
    if (textlen > 0) d->out_flushed = 1;
    // A body dropped goes without its text and its frames; the head, and
    // what is held, still go.
    bool dropped = bodydropped(sid);
    CHUNKFRAME c = dropped ? CHUNKFRAME{} : chunkframe(sid, textlen, d->out_bodydone != 0);
    size_t bodylen = dropped ? 0 : textlen;
    if (headlen + textlen + c.afterlen == 0) return;
    // Head and text leave in one call.
    iovec pieces[4] = {{head.text, headlen},
                       {c.size, c.sizelen},
                       {d->out_ReplyData, bodylen},
                       {const_cast<char *>(c.after), c.afterlen}};
    sendgathered(sid, pieces, 4, 0);
    discardreply(sid);
}

// Only the text is cleared: appends keep every byte past it zero, so the
// buffer reads as zero-filled again.
void discardreply(int sid) {
    CONNDATA *d = conn[sid].dat;
    memset(d->out_ReplyData, 0, replylen(sid));
    setreplylen(sid, 0);
}

void settlereply(int sid) {
    CONNDATA *d = conn[sid].dat;
    d->out_headdone = d->out_bodydone = d->out_flushed = 1;
    discardreply(sid);
}

// The protocol of every status line: the client's when its token holds
// HTTP/1.1 (any case), HTTP/1.0 for everything else.
const char *replyprotocol(const CONNDATA *d) {
    return strcasestr(d->in_Protocol, "HTTP/1.1") != nullptr ? "HTTP/1.1" : "HTTP/1.0";
}

static bool http11(const CONNDATA *d) { return strcmp(replyprotocol(d), "HTTP/1.1") == 0; }

void endsconnection(int sid) { io(sid).frame.last = true; }

// Whether the calling thread's response was marked as its connection's last.
static bool markedlast() {
    int sid = velmorand_getsid();
    return sid >= 0 && io(sid).frame.last;
}

// Whether the client asks for its connection to go on.  As HTTP/1.1 has it:
// an HTTP/1.1 client unless it named the "close" option, an HTTP/1.0 one
// only when it named "keep-alive", and the head tells either when the
// server ends the connection anyway after this response (an error page).
// Otherwise: the client asked for exactly "Keep-Alive" (any case) and its
// User-Agent names MSIE.
static bool clientpersists(const CONNDATA *d) {
    if (mode().persistence) {
        unsigned options = d->in_ConnectionOptions;
        return (options & CONNECTION_CLOSE) == 0 && (http11(d) || (options & CONNECTION_KEEPALIVE) != 0) &&
               !markedlast();
    }
    return strcasecmp(d->in_Connection, "Keep-Alive") == 0 && strcasestr(d->in_UserAgent, "MSIE") != nullptr;
}

// Whether the connection may carry another request after this response, the
// one place that decides it: the client asks for it (clientpersists), the
// response's end is known from its head (lengthknown), and nothing of the
// request is left unread in the socket.  While clients wait for a slot, and
// once the server is stopping, every connection ends after its response
// instead.
bool keepalive(const CONNDATA *d, bool lengthknown) {
    return lengthknown && clientpersists(d) && !unreadbody(d) && !turnover() && !stoprequested();
}

const char *connectionvalue(bool persists) {
    if (mode().persistence) return persists ? "keep-alive" : "close";
    return persists ? "Keep-Alive" : "Close";
}

// A status whose response never has a body.
static bool bodylessstatus(int status) { return status < 200 || status == 204 || status == 304; }

// Whether a head that goes out before its body's length is known still shows
// where the response ends, as it does for a client that persists as HTTP/1.1
// has it: the response has no body (a HEAD request's, or by its status), or
// its body goes in chunks to an HTTP/1.1 client that keeps its connection.
// Marks the body chunked where it does.  (An HTTP/1.0 client, or one whose
// connection ends anyway, has the body ended by the close.)
static bool framedwithoutlength(int sid) {
    const CONNDATA *d = conn[sid].dat;
    io(sid).frame.chunked = false;
    if (!mode().persistence) return false;
    if (headonly(d) || bodylessstatus(d->out_status)) return true;
    io(sid).frame.chunked = http11(d) && keepalive(d, true);
    return io(sid).frame.chunked;
}

bool chunkedbody(int sid) { return framedwithoutlength(sid) && io(sid).frame.chunked; }

// Sends the head in one piece (held back with MSG_MORE when the body follows
// at once), at most once per response.
void flushheader(int sid) {
    PAGEHEAD head;
    size_t len = composehead(sid, head);
    if (len == 0) return;
    sendraw(sid, head.text, len, conn[sid].dat->out_ReplyData[0] != '\0' ? MSG_MORE : 0);
    bodyfollows(sid);
}

static size_t composehead(int sid, PAGEHEAD &head) {
    CONNDATA *d = conn[sid].dat;
    if (d->out_headdone != 0) return 0;
    d->out_headdone = 1;
    if (d->out_status == 0) return 0;
    if (d->out_bodydone != 0 && d->out_flushed == 0) d->out_ContentLength = static_cast<int>(replylen(sid));
    bool framed = d->out_bodydone != 0 || framedwithoutlength(sid);
    copyfield(d->out_Connection, connectionvalue(keepalive(d, framed)));
    copyfield(d->out_Protocol, replyprotocol(d));

    statusline(head, *d);
    if (d->out_CacheControl[0] != '\0') headline(head, "Cache-Control: ", d->out_CacheControl, "\r\n");
    if (d->out_Connection[0] != '\0') headline(head, "Connection: ", d->out_Connection, "\r\n");
    if (d->out_bodydone != 0) numberline(head, "Content-Length: ", d->out_ContentLength, "\r\n");
    else if (io(sid).frame.chunked) headline(head, "Transfer-Encoding: chunked\r\n");
    if (d->out_Date[0] != '\0') headline(head, "Date: ", d->out_Date, "\r\n");
    if (d->out_Expires[0] != '\0') headline(head, "Expires: ", d->out_Expires, "\r\n");
    if (d->out_LastModified[0] != '\0') headline(head, "Last-Modified: ", d->out_LastModified, "\r\n");
    if (d->out_Pragma[0] != '\0') headline(head, "Pragma: ", d->out_Pragma, "\r\n");
    headline(head, "Server: ", SERVER_STRING, "\r\n");
    if (d->out_ContentType[0] != '\0') headline(head, "Content-Type: ", d->out_ContentType, "\r\n\r\n");
    else headline(head, "Content-Type: text/plain\r\n\r\n");
    return head.len;
}

// Ends the response of the request the connection loop served: the text
// still buffered is its body's last (followed, in the classic framing, by
// CR LF CR LF, which a file's length does not count), and it goes out with
// whatever is held back, so that the connection then waits for its client
// with nothing of the response unsent.
static void endresponse(int sid) {
    if (!mode().exactframing) printsn("\r\n\r\n", 4);
    conn[sid].dat->out_bodydone = 1;
    flushbuffer(sid);
    sendheld(sid);
}

// ---- Logs ---------------------------------------------------------------------------
//
// Each line is written in a single append, so lines of threads that log at
// once never interleave, through a descriptor opened for it and closed after,
// or for the access log the thread's own held one (see heldaccess); either way
// the files may be rotated or removed while the server runs.  The logs'
// directory is held open from start-up, so each line looks up one name
// instead of walking the whole path.

static std::atomic<long> localoffset{0};  // seconds east of UTC, for the signal-safe stop line
static LOGLINE stopline;  // the stop line, prepared by init; its stamp is renewed when written

static void logpathin(char (&path)[200], const char *etcdir, const char *name) {
    snprintf(path, sizeof path - 1, "%s/%s", etcdir, name);
    fixslashes(path);
}

static void logpath(char (&path)[200], const char *name) { logpathin(path, config.server_etc_dir, name); }

// The logs' directory as init found it: its path with the final slash, and a
// descriptor of it (-1: none, every line then opens its whole path).  Set
// once by init before any other thread runs; read-only after.
static char logdir[200];
static size_t logdirlen = 0;
static int logdirfd = -1;

static void holdlogdir() {
    char path[200];
    logpath(path, "");
    int fd = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    if (logdirfd >= 0) close(logdirfd);
    memcpy(logdir, path, sizeof logdir);
    logdirlen = strlen(logdir);
    logdirfd = fd;
}

// The name of path inside the held directory, or null when path lies
// elsewhere (the etc directory was set after start-up).  Signal-safe.
static const char *inlogdir(const char *path) {
    if (logdirfd < 0 || logdirlen == 0) return nullptr;
    for (size_t i = 0; i < logdirlen; ++i)
        if (path[i] != logdir[i]) return nullptr;
    for (const char *p = path + logdirlen; *p != '\0'; ++p)
        if (*p == '/') return nullptr;
    return path[logdirlen] != '\0' ? path + logdirlen : nullptr;
}

// Ends a line that an append on fd cut short with its own last byte: after
// an append the descriptor's offset is the end of its own bytes, whatever
// others appended since, and a byte overwritten takes no room that a full
// file system or a size limit could refuse.  (On Linux a positioned write
// through an appending descriptor would append, so appending is turned off.)
static void endcutline(int fd) {
    off_t end = lseek(fd, 0, SEEK_CUR);
    int flags = fcntl(fd, F_GETFL);
    if (end <= 0 || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_APPEND) != 0) return;
    ssize_t written = pwrite(fd, "\n", 1, end - 1);
    (void)written;  // nothing more can be done for the line
}

// One descriptor kept back for log lines (on /dev/null): a line that finds
// none free, even after waiting, closes it just before its own open, so that
// a busy page's line, say, is still written.  -1 while a writer has taken it,
// until the next line is written.  Lock-free, so signal handlers may use it.
static std::atomic<int> logspare{-1};

constexpr int LOGFLAGS = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;

// Opens path for appending, by its name in the held directory where it lies there.
static int openlog(const char *path) {
    const char *name = inlogdir(path);
    int dir = name != nullptr ? logdirfd : AT_FDCWD;
    const char *at = name != nullptr ? name : path;
    int fd = openwaiting(dir, at, LOGFLAGS, 0666);
    if (fd >= 0 || !nodescriptor(errno)) return fd;
    int spare = logspare.exchange(-1);
    if (spare < 0) return -1;
    close(spare);
    return openat(dir, at, LOGFLAGS, 0666);
}

static void keepspare() {
    if (logspare.load() >= 0) return;
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int none = -1;
    if (fd >= 0 && !logspare.compare_exchange_strong(none, fd)) close(fd);
}

// Appends a whole line in one write, or none of it; a write cut short (a
// full file system, a file size limit) is ended on the spot, so that the next
// record, of any writer, starts a line of its own.  Async-signal-safe.
static void appendline(const char *path, const char *line, size_t len) {
    int fd = openlog(path);
    if (fd < 0) return;
    ssize_t written = write(fd, line, len);
    // A log that cannot take the line drops it; a part of it is ended.
    if (written > 0 && static_cast<size_t>(written) < len) endcutline(fd);
    close(fd);
    keepspare();  // the number just freed, where the spare was taken
}

// Each thread holds a descriptor of the access log, the log written for
// every request, between its lines, with the file it was opened on.  A line
// first looks the name up: a log renamed or removed is so left at once, as
// one opened for every line would be, for the cost of a lookup instead of
// an open and a close.  The lookup asks for the inode alone: asking for the
// times would make the next append update them at fine grain, which costs
// more than the open it spares.  Each thread's own descriptor keeps the cut
// line's end exact (see endcutline); signal handlers and writelogline open
// the file as before.
static thread_local HELDFD heldaccess;

// Called when the thread's connection has ended: a thread waiting for its
// next client holds no log, so a removed log's space is given back once
// the connections being served have written their next line or ended.
static void letgoofaccesslog() { heldaccess.drop(); }

// Whether the held descriptor is still of the file called name in the logs' directory.
static bool stillnamed(const HELDFD &held, const char *name) {
    struct statx now {};
    return held.fd >= 0 && statx(logdirfd, name, 0, STATX_INO, &now) == 0 &&
           (now.stx_mask & STATX_INO) != 0 &&
           held.holds(makedev(now.stx_dev_major, now.stx_dev_minor), now.stx_ino);
}

// Opens path afresh and holds it in place of the descriptor held; false
// (nothing held) when it cannot be opened.
static bool holdlog(HELDFD &held, const char *path) {
    held.drop();
    int fd = openlog(path);
    keepspare();
    if (fd < 0) return false;
    struct statx opened {};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_INO, &opened) != 0 || (opened.stx_mask & STATX_INO) == 0) {
        close(fd);
        return false;
    }
    held.hold(fd, makedev(opened.stx_dev_major, opened.stx_dev_minor), opened.stx_ino);
    return true;
}

// appendline() through the thread's held descriptor, for a connection
// thread of the pool (others, such as the one that starts the server, have
// no connection to let go of it with) and where path lies in the held logs'
// directory; a cut line is ended and its descriptor let go.
static void appendaccess(const char *path, const char *line, size_t len) {
    const char *name = pooled ? inlogdir(path) : nullptr;
    if (name == nullptr) {
        appendline(path, line, len);
        return;
    }
    HELDFD &held = heldaccess;
    if (!stillnamed(held, name) && !holdlog(held, path))
        return;  // a log that cannot be opened drops the line
    ssize_t written = write(held.fd, line, len);
    if (written == static_cast<ssize_t>(len)) return;
    if (written > 0) endcutline(held.fd);  // which turned appending off
    held.drop();
}

// "%b %d %H:%M:%S" of the local time: always STAMPLEN characters, since the
// server never sets a locale.
constexpr size_t STAMPLEN = 15;

// A stamp's text as a thread last formatted it, and the second it shows.
struct STAMPTEXT {
    time_t second = -1;
    char text[100] = "";
};

// Each thread formats a stamp once a second: the C library converts local
// time under a lock of its own that every logging thread would wait on.
static const char *localstamp(STAMPTEXT &stamp, const char *format) {
    time_t now = time(nullptr);
    if (now != stamp.second) {
        struct tm local;
        localtime_r(&now, &local);
        localoffset.store(local.tm_gmtoff, std::memory_order_relaxed);
        strftime(stamp.text, sizeof stamp.text, format, &local);
        stamp.second = now;
    }
    return stamp.text;
}

static void logstamp(char (&stamp)[100]) {
    static thread_local STAMPTEXT text;
    memcpy(stamp, localstamp(text, "%b %d %H:%M:%S"), sizeof stamp);
}

// The one layout of a log line, "stamp - [level] message\n" in the access
// log or "stamp - message\n" in the error log, formatted into line for the
// log called name.  Only the formatted message is escaped (it carries client
// text: URIs, program names, a program's own output); the stamp, the level
// and the final LF are the server's own.
static void formatline(LOGLINE &line, const char *name, bool withlevel, int level, const char *format,
                       va_list ap) {
    logpath(line.path, name);
    char message[LOGMESSAGESIZE];
    vsnprintf(message, sizeof message - 1, format, ap);
    char stamp[100];
    logstamp(stamp);
    int head = withlevel ? snprintf(line.text, sizeof line.text, "%s - [%d] ", stamp, level)
                         : snprintf(line.text, sizeof line.text, "%s - ", stamp);
    size_t len = std::min(static_cast<size_t>(head < 0 ? 0 : head), sizeof line.text - 2);
    len += escapelogtext(line.text + len, sizeof line.text - 1 - len, message);
    line.text[len++] = '\n';
    line.text[len] = '\0';
    line.len = len;
}

void writelogline(const LOGLINE &line) {
    if (line.len > 0) appendline(line.path, line.text, line.len);
}

// Under the combined format access.log holds the responses' lines alone, for
// the analysers that read it: level 2's line (the request, which a response's
// line tells in full) gives way to them, and the other levels' lines go to
// error.log in its layout, as SERVER_LOGLEVEL says.
void logaccess(int loglevel, const char *format, ...) {
    if (loglevel > config.server_loglevel) return;
    bool combined = mode().combinedlog;
    if (combined && loglevel == 2) return;
    LOGLINE line;
    va_list ap;
    va_start(ap, format);
    formatline(line, combined ? "error.log" : "access.log", !combined, loglevel, format, ap);
    va_end(ap);
    if (combined) writelogline(line);
    else if (line.len > 0) appendaccess(line.path, line.text, line.len);
}

void logerror(const char *format, ...) {
    LOGLINE line;
    va_list ap;
    va_start(ap, format);
    formatline(line, "error.log", false, 0, format, ap);
    va_end(ap);
    writelogline(line);
}

void preparelogerror(LOGLINE &line, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    formatline(line, "error.log", false, 0, format, ap);
    va_end(ap);
}

static void preparestopline(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    bool combined = mode().combinedlog;  // as logaccess places a level-0 line
    formatline(stopline, combined ? "error.log" : "access.log", !combined, 0, format, ap);
    va_end(ap);
}

// ---- The stop line's stamp, with calls that are safe in a signal handler ----
//
// The local time comes from the offset that the last ordinary log line saw.

// Writes the stop line that init prepared, its stamp renewed for now.  A copy
// is stamped, so two signals handled at once never write the same bytes.
static void logstopline() {
    if (0 > config.server_loglevel || stopline.len < STAMPLEN) return;
    LOGLINE line;
    memcpy(line.path, stopline.path, sizeof line.path);
    memcpy(line.text, stopline.text, stopline.len);
    line.len = stopline.len;
    putstamp(line.text, static_cast<long long>(time(nullptr)) + localoffset.load(std::memory_order_relaxed));
    writelogline(line);
}

// ---- The combined access log ------------------------------------------------------------
//
// One line per response under SERVER_LOGFORMAT "combined" (see core.h):
//   ADDRESS - - [dd/Mon/yyyy:HH:MM:SS +zzzz] "REQUEST LINE" STATUS BYTES "REFERER" "USER-AGENT"
// STATUS is the code of the status line that went out, BYTES those given to
// the client after the head ("-" for none), and a Referer or User-Agent that
// did not come is "-".  A request that got no response (its client left
// first, or nothing could be sent) has no line.  Each slot's record is made
// at its first request under that format and kept for the slot's next
// requests, as the request record is; under "classic" none is made.

constexpr size_t KEPTLINE = 2048;  // the request line: all the reader keeps of it
constexpr size_t KEPTVALUE = 512;  // a Referer or User-Agent value; a longer one is cut
// The line: address and stamp, the three quoted fields escaped (four bytes a
// byte at most), and the status and byte count.
constexpr size_t REQUESTLOGLINE = 128 + 4 * (KEPTLINE + 2 * KEPTVALUE);

struct REQUESTLOG {
    char line[KEPTLINE];  // "" until the reader kept one
    char value[2][KEPTVALUE];
    bool came[2];  // each header came (its value may be empty)
    bool logged;   // the response's line is written: one line per response
    WIREWATCH wire;
    char text[REQUESTLOGLINE];
};
static_assert(LOGREFERER == 0 && LOGAGENT == 1);

static REQUESTLOG *requestlogs[MAXSLOTS];

static REQUESTLOG *requestlog(int sid) { return mode().combinedlog ? requestlogs[sid] : nullptr; }

// The record made ready for the slot's next request, or none when no memory
// can be had for it (the request then has no line).
static void startrequestlog(int sid) {
    if (!mode().combinedlog) return;
    REQUESTLOG *&r = requestlogs[sid];
    // Zero-filled: copyfield never writes a field's last byte.
    if (r == nullptr) r = static_cast<REQUESTLOG *>(calloc(1, sizeof(REQUESTLOG)));
    if (r == nullptr) return;
    r->line[0] = r->value[0][0] = r->value[1][0] = '\0';
    r->came[0] = r->came[1] = r->logged = false;
    r->wire = WIREWATCH{};
}

void keeprequestline(int sid, const char *line) {
    if (REQUESTLOG *r = requestlog(sid)) copyfield(r->line, line);
}

void keeplogvalue(int sid, LOGVALUE which, const char *value) {
    REQUESTLOG *r = requestlog(sid);
    if (r == nullptr) return;
    copyfield(r->value[which], value);
    r->came[which] = true;
}

static void watchresponse(int sid, const char *data, size_t n) {
    if (REQUESTLOG *r = requestlog(sid)) watchwire(r->wire, data, n);
}

// "dd/Mon/yyyy:HH:MM:SS +zzzz" of the local time.
static const char *combinedstamp() {
    static thread_local STAMPTEXT text;
    return localstamp(text, "%d/%b/%Y:%H:%M:%S %z");
}

// Copies text, cut to room bytes; its length.
static size_t copytext(char *out, size_t room, const char *text) {
    size_t n = strnlen(text, room);
    memcpy(out, text, n);
    return n;
}

// Appends " \"TEXT\"" with the client's text escaped for the field ("-" when absent).
static size_t quotedfield(char *out, size_t room, const char *text, bool present) {
    if (room < 4) return 0;
    size_t n = 0;
    out[n++] = ' ';
    out[n++] = '"';
    n += present ? escapelogfield(out + n, room - n - 1, text) : copytext(out + n, room - n - 1, "-");
    out[n++] = '"';
    return n;
}

static void logresponse(int sid) {
    REQUESTLOG *r = requestlog(sid);
    if (r == nullptr || r->logged || r->wire.code == 0 || config.server_loglevel < 0) return;
    r->logged = true;
    char address[INET_ADDRSTRLEN] = "-";
    inet_ntop(AF_INET, &conn[sid].ClientAddr.sin_addr, address, sizeof address);
    char *text = r->text;
    constexpr size_t ROOM = sizeof r->text - 1;  // the last byte for the LF
    int head = snprintf(text, ROOM, "%s - - [%s]", address, combinedstamp());
    size_t n = std::min(static_cast<size_t>(head < 0 ? 0 : head), ROOM);
    n += quotedfield(text + n, ROOM - n, r->line, r->line[0] != '\0');
    char counts[64];
    int c = r->wire.body > 0 ? snprintf(counts, sizeof counts, " %d %llu", r->wire.code, r->wire.body)
                             : snprintf(counts, sizeof counts, " %d -", r->wire.code);
    n += copytext(text + n, ROOM - n, c > 0 ? counts : "");
    n += quotedfield(text + n, ROOM - n, r->value[LOGREFERER], r->came[LOGREFERER]);
    n += quotedfield(text + n, ROOM - n, r->value[LOGAGENT], r->came[LOGAGENT]);
    text[n++] = '\n';
    char path[200];
    logpath(path, "access.log");
    appendaccess(path, text, n);
}

}  // namespace velmorand
