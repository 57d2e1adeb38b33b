// Start-up, the listener, the stop and a draining stop.
//
// init and sockinit run on the host's thread before any other; the stop
// handler on any thread; server_drain on the host's thread once the accept
// loop has returned.  Writes: the configuration, the table (made by init),
// the listening socket; the stop flag (server_shutdown); a zero linger on a
// slot's socket under the slot lock (server_drain).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "server.h"

namespace velmorand {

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

// Once the accept loop has returned, connections answering a request may
// finish for a bounded time; connections that wait for their client are not
// waited for.  Each one still answering when the time is up is made to end
// with a reset when the process exits: a clean close after part of a
// response without a length (a CGI reply) would read as the whole reply.

constexpr int DRAINPOLL = 50;  // ms between looks at the slots while the stop drains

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

}  // namespace velmorand
