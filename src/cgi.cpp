// CGI gateway: turns a "/cgi-bin/" request into a program path, an argument
// vector and a CGI/1.1 environment, runs the program as a child process in
// a process group of its own with three pipes, feeds it the request body
// while its output is relayed unchanged to the client and its standard
// error goes line by line to the error log, and ends the connection.  With
// cgiheads the program's head is read first and answered as CGI says (see
// "The program's head" below); its body is relayed unchanged.  The
// group is ended with its request: once the response is complete, when the
// program falls silent, when its client is gone and when the server stops.
// A program killed by a signal gives a cut response; one that writes
// nothing gets the 500 page.
//
// Ownership: the argument and environment texts are heap blocks owned by the
// runner's TEXTVEC owners; its pipe ends and the child's pidfd are closed by
// their owners.  closeconnect(sid, 1) ends the connection by unwinding, so those
// owners release everything on that path too.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>

#include "core.h"
#include "velmorand.h"

namespace velmorand {

namespace {

constexpr char CGI_PREFIX[] = "/cgi-bin/";
constexpr size_t CGI_PREFIXLEN = sizeof CGI_PREFIX - 1;

// clang-format off
constexpr size_t ARGCOUNT = 10;   // argument vector entries; stays null-terminated
constexpr size_t ENVCOUNT = 50;   // environment entries; at most 22 are used
constexpr size_t ARGSIZE = 255;   // one argument text: at most 253 characters
constexpr size_t ENVSIZE = 1024;  // one "NAME=value" text: at most 1022 characters
constexpr size_t RELAYSIZE = 8192;  // output relay buffer; one read takes at most 8191 bytes
constexpr int KILL_GRACE_MS = 3000;  // a program sent SIGTERM gets this long before SIGKILL
constexpr int STDERR_GRACE_MS = 500;  // after its output ends, a program's standard error
                                      // is read this long at most for its last lines
constexpr size_t ERRLINESIZE = 1024;  // one standard-error line kept: at most 1023 bytes,
                                      // and the log message cuts it to fit 1022 characters
constexpr int LEADER_GRACE_MS = 100;  // a leader whose output ended is given this long to end
constexpr int ORPHAN_GRACE_MS = 2000;  // once the leader has ended, output still held open by
                                       // what it left behind is waited for this long of silence
// After its output ends, a program's standard error gives at most this many
// lines.  The last words of a dying program (a Python or PHP traceback, a
// Perl die, a shell's complaint) take a few dozen; a program looping on a
// failing write makes one per pass, thousands in the grace time, all alike,
// so the first hundred tell what happened and the rest would flood the log.
constexpr int DRAIN_LINES = 100;
// clang-format on

using DIRPTR = std::unique_ptr<DIR, decltype([](DIR *d) { ::closedir(d); })>;

// Scripts that run through a fixed interpreter.  The text from the last "."
// of the program path must equal a row's extension exactly (letter case
// matters: x.PHP runs as itself).  Ends with a pair of nulls.
struct CGITYPE {
    const char *extension;
    const char *interpreter;
};
// clang-format off
constexpr CGITYPE cgi_types[] = {
    {".php",  "/usr/bin/php"},
    {".pl",   "/usr/bin/perl"},
    {nullptr, nullptr},
};
// clang-format on
static_assert(cgi_types[sizeof cgi_types / sizeof cgi_types[0] - 1].extension == nullptr);

// Frees every text of a vector of count pointers and clears the pointers.
void freetexts(char **texts, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        free(texts[i]);
        texts[i] = nullptr;
    }
}

// Owner of a null-terminated vector of heap texts (the argument vector or the
// environment): every text still set is freed when the owner leaves scope,
// also when closeconnect ends the connection by unwinding.
template <size_t N>
struct TEXTVEC {
    char *v[N] = {};
    TEXTVEC() = default;
    TEXTVEC(const TEXTVEC &) = delete;
    TEXTVEC &operator=(const TEXTVEC &) = delete;
    ~TEXTVEC() { freetexts(v, N); }
};

void closeend(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void closeends(pipe_fd &ends) {
    closeend(ends.in);
    closeend(ends.out);
}

// The runner's six pipe ends; whatever is still open is closed when the
// owner leaves scope.  local: the runner's ends (in = the program's output,
// out = the program's input); remote: the program's ends (in = its standard
// input, out = its standard output); errors: the standard-error pipe (in =
// the runner's read end, out = the program's standard error).
struct CGIPIPES {
    pipe_fd local{-1, -1};
    pipe_fd remote{-1, -1};
    pipe_fd errors{-1, -1};
    CGIPIPES() = default;
    CGIPIPES(const CGIPIPES &) = delete;
    CGIPIPES &operator=(const CGIPIPES &) = delete;
    ~CGIPIPES() {
        closeends(local);
        closeends(remote);
        closeends(errors);
    }
};

// A program's process group as its runner holds it: pgid is the leader's
// pid, pidfd the leader's pidfd, taken with the process (see cgi_spawn), or
// -1 where the kernel gives none: then nothing is signalled.
struct GROUP {
    pid_t pgid;
    int pidfd;
};

// The started program of a runner; entered among the running programs
// (cgi_enter) while its pidfd is set.  Its group is ended (cgi_end) when its
// request is over, also when closeconnect ends the connection by unwinding:
// then the pidfd is closed, or handed with the entry to the ender.
struct CHILD {
    GROUP group{-1, -1};
    int entry = -1;        // its entry among the running programs, or -1
    long long termat = 0;  // when its group was sent SIGTERM; 0 before that
    CHILD() = default;
    CHILD(const CHILD &) = delete;
    CHILD &operator=(const CHILD &) = delete;
    ~CHILD();
};

// How the leader ended, once the runner saw it end by itself (before any
// signal of the runner's own).
struct LEADER {
    bool ended;  // it ended and the kernel told how: status is its wait status
    int status;
};

// The program's standard error being cut into lines for the error log.
struct ERRLINES {
    const char *program;     // the program's path, named in every line
    char text[ERRLINESIZE];  // the line so far, NUL-terminated
    size_t len;              // bytes in text
    bool cut;                // the line outgrew text: the rest up to its LF is dropped
    int left;                // lines still to be logged; -1 while the output runs: no bound
    int dropped;             // lines not logged once left reached 0
};

// How a relay ended.
enum RELAYEND {
    RELAY_DONE,        // the program closed its output (or reading it failed)
    RELAY_CLIENTGONE,  // the client hung up or a send failed
    RELAY_IDLE,        // no output for server_maxidle seconds (ORPHAN_GRACE_MS once the leader ended)
    RELAY_KILLED,      // the leader was killed by a signal: its output is cut where it stands
    RELAY_BADHEAD,     // with cgiheads, the program's head cannot be sent: nothing went out
    RELAY_WHOLE,       // with cgiheads, the body its Content-Length names went out whole
};

// What became of a piece of the program's output.
enum TAKEN {
    TAKEN_MORE,     // sent, or kept for the head: more output is wanted
    TAKEN_GONE,     // the client is gone
    TAKEN_REFUSED,  // the program's head cannot be sent
    TAKEN_WHOLE,    // the response is complete: output from now on is not sent
};

struct PROGHEAD;

// What the relay saw of the program.
struct RELAYED {
    bool began;      // its output came: the head lines went out with its first bytes
    LEADER leader;   // how the leader ended, when that was seen during the relay
    PROGHEAD *head;  // with cgiheads, the program's head as it is read; else null
};

// A null text shown in a log line as the C library shows it.
const char *shown(const char *text) { return text != nullptr ? text : "(null)"; }

bool iscgiuri(const char *uri) { return strncmp(uri, CGI_PREFIX, CGI_PREFIXLEN) == 0; }

// A zero-filled heap block of size bytes, or null.
char *newtext(size_t size) { return static_cast<char *>(calloc(size, 1)); }

// A new argument text holding at most 253 characters of text, or null.
char *newarg(const char *text) {
    char *arg = newtext(ARGSIZE);
    if (arg != nullptr) snprintf(arg, ARGSIZE - 1, "%s", text);
    return arg;
}

// The environment while cgi_makeenv fills it: entries go densely from env[0];
// once a block could not be had, failed stays set and nothing more is added.
struct ENVLIST {
    char **env;
    size_t count;
    bool failed;
};

// Appends one "NAME=value" entry, a zero-filled 1024-byte block formatted
// with the bound 1023 (a longer text is cut).  Returns the entry, or null
// when it could not be allocated or an earlier one could not.
__attribute__((format(printf, 2, 3))) char *addenv(ENVLIST &list, const char *format, ...) {
    if (list.failed || list.count >= ENVCOUNT - 1) return nullptr;
    char *entry = newtext(ENVSIZE);
    if (entry == nullptr) {
        list.failed = true;
        return nullptr;
    }
    va_list ap;
    va_start(ap, format);
    vsnprintf(entry, ENVSIZE - 1, format, ap);
    va_end(ap);
    list.env[list.count++] = entry;
    return entry;
}

// Cuts a finished entry at the first c found from `from` on (a null entry is skipped).
void cutentry(char *entry, size_t from, char c) {
    if (entry == nullptr || strlen(entry) < from) return;
    if (char *hit = strchr(entry + from, c)) *hit = '\0';
}

// The moment the relay gives up waiting for output, or -1 for no limit.
// Once the leader has ended, whatever it left holding the output open gets
// ORPHAN_GRACE_MS at most, also when there is no idle limit.
long long idledeadline(bool leadergone) {
    long long limit = idlelimitms();
    if (leadergone && (limit == 0 || limit > ORPHAN_GRACE_MS)) limit = ORPHAN_GRACE_MS;
    return limit == 0 ? -1 : nowms() + limit;
}

// poll()'s timeout for a deadline: -1 waits without limit.
int polltimeout(long long deadline) {
    if (deadline < 0) return -1;
    long long left = deadline - nowms();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

// ---- Arguments and environment ---------------------------------------------------

// Splits in_RequestURI of the slot into the program path (args[0]), the query
// (args[1], text after the first "?") and the path info (args[2], from the
// first "/" after the program name on), each a new 255-byte heap block that
// the caller owns.  Nothing is decoded, so the program path always names an
// entry directly inside the cgi directory.  Does nothing for a URI outside
// "/cgi-bin/".  Returns 0, or -1 when a block could not be allocated (the
// blocks already made stay in args for the caller to free).
int cgi_makeargs(int sid, char **args) {
    const char *uri = conn[sid].dat->in_RequestURI;
    if (!iscgiuri(uri)) return 0;
    args[0] = newtext(ARGSIZE);
    if (args[0] == nullptr) return -1;

    char progname[ARGSIZE] = {};
    snprintf(progname, sizeof progname - 1, "%s", uri + CGI_PREFIXLEN);
    // The query goes first, so a "/" inside it never becomes path info.
    if (char *query = strchr(progname, '?')) {
        args[1] = newarg(query + 1);
        if (args[1] == nullptr) return -1;
        *query = '\0';
    }
    if (char *pathinfo = strchr(progname, '/')) {
        args[2] = newarg(pathinfo);
        if (args[2] == nullptr) return -1;
        *pathinfo = '\0';
    }

    char cgidir[sizeof config.server_cgi_dir] = {};
    copyfield(cgidir, config.server_cgi_dir);
    fixslashes(cgidir);
    snprintf(args[0], ARGSIZE - 1, "%s/%s", cgidir, progname);
    return 0;
}

// Fills env densely from env[0] with the program's whole CGI/1.1 environment,
// from the slot's request record, the configuration, the server's own PATH and
// args[0..2] from cgi_makeargs; the entries are 1024-byte heap blocks that the
// caller owns.  At its end it frees args[1] and args[2] and sets them to null,
// leaving args[0] to the caller.  Does nothing for a URI outside "/cgi-bin/".
// Returns 0, or -1 when an entry could not be allocated (the entries made
// stay in env for the caller to free).
int cgi_makeenv(int sid, char **env, char **args) {
    const CONNDATA *dat = conn[sid].dat;
    if (!iscgiuri(dat->in_RequestURI)) return 0;
    ENVLIST list{env, 0, false};

    if (strcasecmp(dat->in_RequestMethod, "POST") == 0) {
        addenv(list, "CONTENT_LENGTH=%d", dat->in_ContentLength);
        addenv(list, "CONTENT_TYPE=%s", dat->in_ContentType);
    }
    addenv(list, "DOCUMENT_ROOT=%s", config.server_htdocs_dir);
    addenv(list, "GATEWAY_INTERFACE=CGI/1.1");
    addenv(list, "HTTP_CONNECTION=%s", dat->in_Connection);
    addenv(list, "HTTP_COOKIE=%s", dat->in_Cookie);
    // The program gets the host name without the port the client added.
    cutentry(addenv(list, "HTTP_HOST=%s", dat->in_Host), 0, ':');
    addenv(list, "HTTP_USER_AGENT=%s", dat->in_UserAgent);
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the server never changes its environment
    if (const char *path = getenv("PATH")) addenv(list, "PATH=%s", path);
    if (args[2] != nullptr) addenv(list, "PATH_INFO=%s", args[2]);
    addenv(list, "QUERY_STRING=%s", args[1] != nullptr ? args[1] : "");
    addenv(list, "REMOTE_ADDR=%s", dat->in_RemoteAddr);
    addenv(list, "REMOTE_PORT=%d", ntohs(conn[sid].ClientAddr.sin_port));
    addenv(list, "REQUEST_METHOD=%s", dat->in_RequestMethod);
    addenv(list, "REQUEST_URI=%s", dat->in_RequestURI);
    addenv(list, "SCRIPT_FILENAME=%s", shown(args[0]));
    // "/cgi-bin/" and the program name only: no query, no path info.
    char *scriptname = addenv(list, "SCRIPT_NAME=%s", dat->in_RequestURI);
    cutentry(scriptname, 0, '?');
    cutentry(scriptname, strlen("SCRIPT_NAME=") + CGI_PREFIXLEN, '/');
    addenv(list, "SERVER_NAME=%s", config.server_hostname);
    addenv(list, "SERVER_PORT=%d", static_cast<unsigned short>(config.server_port));
    addenv(list, "SERVER_PROTOCOL=HTTP/1.1");
    addenv(list, "SERVER_SIGNATURE=<ADDRESS>%s</ADDRESS>", SERVER_STRING);
    addenv(list, "SERVER_SOFTWARE=%s", SERVER_STRING);

    free(args[1]);
    free(args[2]);
    args[1] = nullptr;
    args[2] = nullptr;
    return list.failed ? -1 : 0;
}

// ---- Runner -----------------------------------------------------------------------

namespace {

// Refuses the request when a text block could not be allocated: the program
// is not started.  Sends the error page and ends the connection; the owners
// in cgi_main free what was made.  Does not return.
[[noreturn]] void cgi_nomemory(int sid) {
    logerror("calloc() error [%s]", conn[sid].dat->in_RequestURI);
    printerror(sid, 500, "Internal Server Error", "Unable to start the program.");
}

// The interpreter for a program path, from the text after its last "." (which
// may lie anywhere in the path), or null when the program runs as itself.
const char *cgi_interpreter(const char *cgifilename) {
    const char *extension = strrchr(cgifilename, '.');
    if (extension == nullptr) return nullptr;
    for (const CGITYPE *type = cgi_types; type->extension != nullptr; ++type)
        if (strcmp(extension, type->extension) == 0) return type->interpreter;
    return nullptr;
}

// Builds the program's argument vector and environment for the slot's
// request: args ends as {interpreter, script} or {program}, never with the
// query; cgifilename keeps the program path.  A block that cannot be had
// ends the connection through cgi_nomemory.
void cgi_prepare(int sid, char **args, char **env, char (&cgifilename)[ARGSIZE]) {
    if (cgi_makeargs(sid, args) < 0 || cgi_makeenv(sid, env, args) < 0) cgi_nomemory(sid);
    copyfield(cgifilename, args[0] != nullptr ? args[0] : "");
    freetexts(args, ARGCOUNT);

    size_t argc = 0;
    if (const char *interpreter = cgi_interpreter(cgifilename)) args[argc++] = newarg(interpreter);
    args[argc++] = newarg(cgifilename);
    for (size_t i = 0; i < argc; ++i)
        if (args[i] == nullptr) cgi_nomemory(sid);
}

// Creates the program's output pipe, its input pipe and its standard-error
// pipe, in that order, all close-on-exec so that no other program inherits
// them; the runner's write end and its standard-error read end are made
// non-blocking, so that the body can be fed while output is relayed and the
// last error lines can be taken without waiting.  On failure closes the
// pipes that were made (out of descriptors, the log line needs one), logs it
// and sends the error page; the connection ends there.
void cgi_openpipes(int sid, CGIPIPES &pipes) {
    int pset1[2] = {-1, -1};  // program's standard output -> runner
    int pset2[2] = {-1, -1};  // runner -> program's standard input
    int pset3[2] = {-1, -1};  // program's standard error -> runner
    bool ok = ::pipe2(pset1, O_CLOEXEC) == 0;
    pipes.local.in = pset1[0];
    pipes.remote.out = pset1[1];
    ok = ok && ::pipe2(pset2, O_CLOEXEC) == 0;
    pipes.remote.in = pset2[0];
    pipes.local.out = pset2[1];
    ok = ok && ::pipe2(pset3, O_CLOEXEC) == 0;
    pipes.errors.in = pset3[0];
    pipes.errors.out = pset3[1];
    if (!ok) {
        closeends(pipes.local);
        closeends(pipes.remote);
        closeends(pipes.errors);
        logerror("pipe() error");
        printerror(sid, 500, "Internal Server Error", "Unable to create pipe.");
    }
    ::fcntl(pipes.local.out, F_SETFL, ::fcntl(pipes.local.out, F_GETFL) | O_NONBLOCK);
    ::fcntl(pipes.errors.in, F_SETFL, ::fcntl(pipes.errors.in, F_GETFL) | O_NONBLOCK);
}

// Lifts a pipe end that sits on a standard descriptor (a server started with
// them closed) above them, so that wiring one standard descriptor of the
// program never replaces the end meant for another.  The copy is
// close-on-exec, like the end; when none can be had the end stays put.
void liftstdio(int &fd) {
    if (fd < 0 || fd > STDERR_FILENO) return;
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    if (copy < 0) return;
    ::close(fd);
    fd = copy;
}

constexpr int KERNELSIGNALS = 64;  // a signal set as the kernel takes it: signal n at bit n - 1

// The signals the program starts with at their defaults whatever the
// server does with them, besides every one it catches (see spawnchild):
// the C library's own (from the kernel's first real-time signal up to
// SIGRTMIN, which its sigaction refuses to name), and the three the server
// ignores for itself.  Ignored, SIGCHLD would make the program's own
// children vanish unwaited (its wait for them fails, their status is lost),
// SIGPIPE would leave a program writing to a closed pipe spinning on the
// failed writes instead of ending, and SIGXFSZ would turn a file size limit
// from the end of the program into failed writes it may not check.  Any
// other signal the host ignores stays ignored in the program, as across
// execve.
uint64_t spawndefaults() {
    uint64_t defaults = 0;
    for (int sig : {SIGCHLD, SIGPIPE, SIGXFSZ}) defaults |= 1ULL << (sig - 1);
    for (int sig = 32; sig < SIGRTMIN; ++sig) defaults |= 1ULL << (sig - 1);
    return defaults;
}

// What the child of a spawn works from, and what it tells the runner: the
// child runs on the server's memory, so it reads the record in place and
// writes error there when it cannot become the program.
struct SPAWNREC {
    const char *path;
    char **args;
    char **env;
    int stdio[3];       // the pipe ends for its descriptors 0, 1 and 2
    uint64_t defaults;  // signals it resets to their defaults, caught or not (spawndefaults)
    uint64_t mask;      // the runner thread's signal mask, which the program starts with
    int error;          // 0, or why the child could not become the program
};

// The child of a spawn is built without sanitizer instrumentation: their
// bookkeeping belongs to the runner's thread, whose memory the child shares.
#if defined(__clang__)
#define VELMORAND_SPAWNCHILD __attribute__((disable_sanitizer_instrumentation))
#else
#define VELMORAND_SPAWNCHILD __attribute__((no_sanitize("address", "thread", "undefined")))
#endif

// The child of a spawn, from clone to execve.  It shares the server's memory
// and starts with every signal blocked, so it makes raw system calls only
// (no library or sanitizer state is touched, no handler runs) and changes
// nothing of the server's but rec.error.  It makes the program the leader of
// a process group of its own; resets each signal of rec.defaults, and each
// one the server catches, as execve leaves a caught signal (so no handler
// of the server can run in the child before that); puts its standard
// descriptors on the pipes (every other descriptor of the server is
// close-on-exec) and executes the program with the runner's signal mask.
VELMORAND_SPAWNCHILD int spawnchild(void *arg) {
    auto *rec = static_cast<SPAWNREC *>(arg);
    // The kernel's sigaction record, its handler first; zeroed, it is SIG_DFL.
    static constexpr uint64_t dfl[8] = {};
    bool ok = ::syscall(SYS_setpgid, 0, 0) == 0;
    for (int sig = 1; ok && sig <= KERNELSIGNALS; ++sig) {
        uint64_t now[8] = {};
        bool reset = ((rec->defaults >> (sig - 1)) & 1) != 0 ||
                     (::syscall(SYS_rt_sigaction, sig, nullptr, now, sizeof rec->mask) == 0 &&
                      now[0] != reinterpret_cast<uintptr_t>(SIG_DFL) &&
                      now[0] != reinterpret_cast<uintptr_t>(SIG_IGN));
        if (reset) ok = ::syscall(SYS_rt_sigaction, sig, dfl, nullptr, sizeof rec->mask) == 0;
    }
    for (int fd = STDIN_FILENO; ok && fd <= STDERR_FILENO; ++fd)
        ok = rec->stdio[fd] == fd ? ::syscall(SYS_fcntl, fd, F_SETFD, 0) == 0
                                  : ::syscall(SYS_dup3, rec->stdio[fd], fd, 0) == fd;
    if (ok) ok = ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &rec->mask, nullptr, sizeof rec->mask) == 0;
    if (ok) ::syscall(SYS_execve, rec->path, rec->args, rec->env);
    rec->error = errno;
    ::syscall(SYS_exit, 127);
    return 127;
}

// The child's stack, for the few calls it makes.
struct SPAWNSTACK {
    static constexpr size_t SIZE = size_t{32} * 1024;
    void *base =
        ::mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    SPAWNSTACK() = default;
    SPAWNSTACK(const SPAWNSTACK &) = delete;
    SPAWNSTACK &operator=(const SPAWNSTACK &) = delete;
    ~SPAWNSTACK() {
        if (base != MAP_FAILED) ::munmap(base, SIZE);
    }
    void *top() const { return static_cast<char *>(base) + SIZE; }
};

// The C library's clone.  The thread sanitizer takes clone for a fork and
// would run its child's bookkeeping in the child, on the server's memory;
// the same function under its other name passes it by.
#if defined(__SANITIZE_THREAD__)
#define VELMORAND_CLONE_UNSEEN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VELMORAND_CLONE_UNSEEN 1
#endif
#endif
#ifdef VELMORAND_CLONE_UNSEEN
// NOLINTNEXTLINE(bugprone-reserved-identifier): the C library's own name
extern "C" int __clone(int (*fn)(void *), void *stack, int flags, void *arg, ...);
constexpr auto *spawnclone = &__clone;
#else
constexpr auto *spawnclone = &::clone;
#endif

// How a start ended.
enum STARTED {
    START_RUNNING,     // the program runs, group names it
    START_EXECFAILED,  // a process was made but could not become the program
    START_NOPROCESS,   // no process could be made
};

// Starts the program.  The child runs on the server's memory until execve
// (no page of the server is copied, which a fork costs every server thread
// afterwards), and the runner resumes only once the child has executed the
// program or failed to: so the program's process group exists before the
// runner could signal it, and a failure is known here.  The kernel hands
// over the leader's pidfd with the process, so it names this request's
// program however soon that ends: SIGCHLD is ignored in the server, so an
// ended child is reaped at once, and its pid may name another process right
// after.  The runner's thread blocks every signal meanwhile, the C
// library's own too, and the child starts with that mask.  A kernel without
// pidfds (before Linux 5.2) still runs the program, with no group to end or
// judge.
STARTED cgi_spawn(CGIPIPES &pipes, char **args, char **env, GROUP &group) {
    liftstdio(pipes.remote.in);
    liftstdio(pipes.remote.out);
    liftstdio(pipes.errors.out);
    SPAWNREC rec{.path = args[0],
                 .args = args,
                 .env = env,
                 .stdio = {pipes.remote.in, pipes.remote.out, pipes.errors.out},
                 .defaults = spawndefaults(),
                 .mask = 0,
                 .error = 0};
    SPAWNSTACK stack;
    const uint64_t all = ~0ULL;
    if (stack.base == MAP_FAILED ||
        ::syscall(SYS_rt_sigprocmask, SIG_BLOCK, &all, &rec.mask, sizeof all) != 0)
        return START_NOPROCESS;
    int pidfd = -1;
    constexpr int flags = CLONE_VM | CLONE_VFORK | SIGCHLD;
    pid_t pid = spawnclone(spawnchild, stack.top(), flags | CLONE_PIDFD, &rec, &pidfd);
    if (pid < 0 && errno == EINVAL) pid = spawnclone(spawnchild, stack.top(), flags, &rec, &pidfd);
    ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &rec.mask, nullptr, sizeof all);
    if (pid < 0) return START_NOPROCESS;
    if (rec.error != 0) {
        if (pidfd >= 0) ::close(pidfd);
        return START_EXECFAILED;
    }
    group = GROUP{pid, pidfd};
    return START_RUNNING;
}

// ---- The program's process group --------------------------------------------------
//
// The group is signalled through the leader's pidfd with the process group
// scope: the kernel signals the group whose id is the pidfd's own pid
// object.  That object names our group exactly as long as any member lives,
// also once the leader has gone (the id cannot be given out again while a
// member holds it); once the group is empty the id may be reused, but a new
// group under that number is a new object the pidfd never names, so the
// signal fails with ESRCH and reaches nobody.  A kernel without that scope
// falls back to kill(-pgid) while the leader still runs (its live pid keeps
// the number ours; only an end of the whole group and a reuse of the number
// as a new group leader in the instant between the check and the kill could
// misdirect it) and to nothing once it has gone.

// pidfd_send_signal()'s flag for the process group scope; older kernel
// headers lack it.
constexpr unsigned PIDFD_GROUPSCOPE = 1U << 2;

// The process groups the server answers for, so that a stop can end them:
// the program of each runner (killat 0), and each group whose request is
// over, sent SIGTERM and held by the ender until killat, when what is left
// of it gets SIGKILL.  An entry belongs to its holder, not to a slot, so a
// request that starts on a slot just released never shares one with the
// request before it.  The ender holds at most MAXSLOTS entries, and every
// runner serves a slot of its own, so a runner always finds a free one.  An
// entry keeps its holder's pidfd; entries are taken, handed over and freed
// under runninglock, and pgid 0 marks a free one.
struct RUNNING {
    GROUP group;
    long long killat;
};
constexpr int RUNNINGCOUNT = 2 * MAXSLOTS;
std::mutex runninglock;
RUNNING running[RUNNINGCOUNT];  // zero-filled: every entry free
int endings = 0;                // under runninglock: entries the ender holds
bool enderstarted = false;      // under runninglock
bool endingall = false;         // under runninglock: a stop is ending the programs

// The ender's wake-up; never destroyed, since the ender may still wait on it
// while the process exits.
std::condition_variable &enderwake() {
    static auto *wake = new std::condition_variable;
    return *wake;
}

// Enters the child's program among the running ones.  False when a stop has
// already begun to end them: the program is not entered.
bool cgi_enter(CHILD &child) {
    std::lock_guard<std::mutex> lock(runninglock);
    if (endingall) return false;
    for (int i = 0; i < RUNNINGCOUNT; ++i)
        if (running[i].group.pgid <= 0) {
            running[i] = RUNNING{child.group, 0};
            child.entry = i;
            break;
        }
    return true;
}

// Drops the child's program from the running ones.
void cgi_forget(CHILD &child) {
    if (child.entry < 0) return;
    std::lock_guard<std::mutex> lock(runninglock);
    running[child.entry] = RUNNING{GROUP{0, -1}, 0};
    child.entry = -1;
}

// True while a stop is ending the programs: their ends are the server's own doing.
bool cgi_stopping() {
    std::lock_guard<std::mutex> lock(runninglock);
    return endingall;
}

// True while the leader has not ended: its pidfd is not readable.
bool cgi_running(const GROUP &group) {
    if (group.pidfd < 0) return false;
    pollfd p{group.pidfd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

// Sends sig to the program's process group (0 only asks whether it still
// has a member).  Returns 0 when it reached a member, -1 when it reached
// nobody.
int cgi_signal(const GROUP &group, int sig) {
    if (group.pidfd < 0 || group.pgid <= 0) return -1;  // never kill(-1, ...): that reaches every process
#ifdef SYS_pidfd_send_signal
    if (::syscall(SYS_pidfd_send_signal, group.pidfd, sig, nullptr, PIDFD_GROUPSCOPE) == 0) return 0;
    if (errno != EINVAL) return -1;
#endif
    if (!cgi_running(group)) return -1;
    return ::kill(-group.pgid, sig);
}

// Reads the start of a small /proc file into text (NUL-terminated); false
// when it cannot be read.
template <size_t N>
bool readproc(const char *path, char (&text)[N]) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = ::read(fd, text, N - 1);
    ::close(fd);
    text[n > 0 ? n : 0] = '\0';
    return n > 0;
}

// True when the process named by its /proc entry belongs to group pgid and
// has not ended (a zombie has).  Its name comes in parentheses and may hold
// anything, so the fields are read after its last ")"; the 16-byte name
// keeps the fields up to the group within the text read.
bool livemember(const char *entry, pid_t pgid) {
    char path[64];
    char text[256];
    snprintf(path, sizeof path - 1, "/proc/%s/stat", entry);
    if (!readproc(path, text)) return false;
    const char *name_end = strrchr(text, ')');
    char state = 0;
    int parent = 0;
    int pgrp = 0;
    if (name_end == nullptr || sscanf(name_end + 1, " %c %d %d", &state, &parent, &pgrp) != 3) return false;
    return pgrp == pgid && state != 'Z' && state != 'X';
}

// True when some process of the group is still running.  The pidfd says
// whether the group has members at all, but a member that ended and waits
// to be reaped counts there, and under an init that reaps nothing it waits
// for ever; so /proc is asked which members still run.  An entry of the
// group's number is a stranger's only if the group emptied and the number
// was reused meanwhile: that makes a wait run on, no signal go astray, as
// signals go through the pidfd.  True also when /proc cannot be read, so
// that a wait runs out its time.
bool cgi_haslive(const GROUP &group) {
    if (cgi_signal(group, 0) < 0) return false;
    if (cgi_running(group)) return true;
    DIRPTR proc(::opendir("/proc"));
    if (!proc) return true;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the stream is this thread's own, which glibc's readdir allows
    while (const dirent *entry = ::readdir(proc.get()))
        if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9' && livemember(entry->d_name, group.pgid))
            return true;
    return false;
}

// Waits at most wait_ms for every member of the group to end; true once
// they have.
bool cgi_ended(const GROUP &group, int wait_ms) {
    long long deadline = nowms() + wait_ms;
    for (;;) {
        if (!cgi_haslive(group)) return true;
        if (nowms() >= deadline) return false;
        ::poll(nullptr, 0, 50);
    }
}

// Waits, until deadline at most, for every member of the group to end, then
// sends SIGKILL to what is left (which also reaches a member the last look
// missed, and is nothing to one that ended).
void cgi_killafter(const GROUP &group, long long deadline) {
    cgi_ended(group, static_cast<int>(std::max(0LL, deadline - nowms())));
    cgi_signal(group, SIGKILL);
}

constexpr int ENDERLOOK_MS = 50;  // how often the ender looks at the groups it holds

// Looks once at each group the ender holds: one with no member left is let
// go, one still alive at its time gets SIGKILL and is let go.  Zombies
// count as members here (no /proc walk under the lock): a group whose
// members nobody reaps is simply held to its time.  Under runninglock.
void enderpass(long long now) {
    for (RUNNING &entry : running) {
        if (entry.group.pgid <= 0 || entry.killat == 0) continue;
        bool alive = cgi_signal(entry.group, 0) == 0;
        if (alive && now < entry.killat) continue;
        if (alive) cgi_signal(entry.group, SIGKILL);
        ::close(entry.group.pidfd);
        entry = RUNNING{GROUP{0, -1}, 0};
        --endings;
    }
}

// The ender: a thread of the server's own that keeps the grace time of the
// groups handed to it, so that no runner waits it out.  It blocks every
// signal it can: the stop signals are for the other threads.
void *cgi_ender(void *) {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock<std::mutex> lock(runninglock);
    for (;;) {
        if (endings == 0) enderwake().wait(lock);
        else enderwake().wait_for(lock, std::chrono::milliseconds(ENDERLOOK_MS));
        enderpass(nowms());
    }
}

// Starts the ender the first time it is needed; false when it cannot be
// started.  Under runninglock.
bool startender() {
    if (enderstarted) return true;
    pthread_t thread;
    enderstarted = ::pthread_create(&thread, nullptr, cgi_ender, nullptr) == 0;
    if (enderstarted) ::pthread_detach(thread);
    return enderstarted;
}

// Hands the child's group, sent SIGTERM at termat, with its entry and pidfd
// to the ender, which sends SIGKILL to what is left KILL_GRACE_MS later.
// False when the ender cannot take it (it holds MAXSLOTS groups already, or
// cannot be started): the child keeps it.
bool cgi_handoff(CHILD &child) {
    if (child.entry < 0) return false;
    {
        std::lock_guard<std::mutex> lock(runninglock);
        if (endings >= MAXSLOTS || !startender()) return false;
        running[child.entry].killat = child.termat + KILL_GRACE_MS;
        ++endings;
    }
    enderwake().notify_one();
    child.entry = -1;
    child.group = GROUP{-1, -1};
    return true;
}

// Sends SIGTERM to the child's group, once.
void cgi_stop(CHILD &child) {
    if (child.termat != 0) return;
    child.termat = nowms();
    cgi_signal(child.group, SIGTERM);
}

// Ends the child's group once its request is over: SIGTERM, unless it was
// sent already, and KILL_GRACE_MS after it SIGKILL to whatever is left.  The
// ender keeps that time, so neither the client nor the slot waits for it;
// only where the ender cannot take the group does the runner wait itself.
// A process that must outlive its request leaves the group (setsid).  The
// child holds no group afterwards.
void cgi_end(CHILD &child) {
    if (child.group.pidfd < 0) return;
    cgi_stop(child);
    if (cgi_signal(child.group, 0) == 0 && !cgi_handoff(child))
        cgi_killafter(child.group, child.termat + KILL_GRACE_MS);
    cgi_forget(child);
    closeend(child.group.pidfd);
}

CHILD::~CHILD() { cgi_end(*this); }

// Enters the started program among the running ones; when a stop is
// already ending them, it is killed at once.
void cgi_watch(CHILD &child) {
    if (child.group.pidfd >= 0 && !cgi_enter(child)) cgi_signal(child.group, SIGKILL);
}

// What the kernel keeps of an ended process, read through its pidfd
// (PIDFD_GET_INFO, Linux 6.15 on; the system headers here may lack it): the
// first version of the record, which every kernel that has the call takes.
struct PIDFDINFO {
    uint64_t mask;
    uint64_t cgroupid;
    uint32_t ids[11];  // pid, tgid, ppid and the eight credentials
    int32_t exit_code;
};
static_assert(sizeof(PIDFDINFO) == 64);
constexpr unsigned long PIDFD_GETINFO = _IOWR(0xFF, 11, PIDFDINFO);
constexpr uint64_t PIDFD_INFOEXIT = 1ULL << 3;
constexpr int EXITINFO_TRIES = 50;  // the exit record follows the end by moments: 1 ms apart

// The wait status of the program's leader once it has ended.  False while it
// runs, and where the kernel cannot tell: then its end judges nothing.
bool leaderstatus(const GROUP &group, int &status) {
    if (group.pidfd < 0 || cgi_running(group)) return false;
    for (int tries = 0; tries < EXITINFO_TRIES; ++tries) {
        PIDFDINFO info{};
        info.mask = PIDFD_INFOEXIT;
        if (::ioctl(group.pidfd, PIDFD_GETINFO, &info) != 0) return false;
        if ((info.mask & PIDFD_INFOEXIT) != 0) {
            status = info.exit_code;
            return true;
        }
        ::poll(nullptr, 0, 1);
    }
    return false;
}

}  // namespace

// Ends every program still running, and every group whose request is over
// but which is still given its grace time: SIGTERM to each group, then, once
// they all ended or after 3 seconds, SIGKILL to what is left.  A program
// started from now on is killed as soon as it starts.
void cgi_endall() {
    GROUP held[RUNNINGCOUNT];
    int count = 0;
    {
        std::lock_guard<std::mutex> lock(runninglock);
        endingall = true;
        for (const RUNNING &entry : running) {
            if (entry.group.pgid <= 0) continue;
            // A copy of the pidfd outlives its holder's, which is closed once the group ended.
            int copy = ::fcntl(entry.group.pidfd, F_DUPFD_CLOEXEC, 0);
            if (copy >= 0) held[count++] = GROUP{entry.group.pgid, copy};
            else cgi_signal(entry.group, SIGKILL);  // no descriptor for the grace time: no grace
        }
    }
    for (int i = 0; i < count; ++i) cgi_signal(held[i], SIGTERM);
    long long deadline = nowms() + KILL_GRACE_MS;
    for (int i = 0; i < count; ++i) {
        cgi_killafter(held[i], deadline);
        ::close(held[i].pidfd);
    }
}

namespace {

// Writes the two head lines of every CGI response: the status line in the
// client's protocol and "Connection: Close" (a CGI response always ends its
// connection).  The program's output supplies the rest of the head.  Marks
// the head done, so the flush adds no head of its own.
void cgi_sendhead(int sid) {
    CONNDATA *dat = conn[sid].dat;
    dat->out_headdone = 1;
    dat->out_status = 200;
    copyfield(dat->out_Protocol, replyprotocol(dat));
    copyfield(dat->out_Connection, "Close");
    prints("%s %d OK\r\n", dat->out_Protocol, dat->out_status);
    prints("Connection: %s\r\n", dat->out_Connection);
    flushbuffer(sid);
}

// ---- The program's head, read as CGI says ----------------------------------------------
//
// With cgiheads the program's output begins with its head: header lines up
// to a blank line, each ended by LF or CR LF.  The server reads it whole
// before the client sees a byte, so that a head it cannot send as one can
// still be answered with the 500 page: its Status sets the status line, a
// Location without one gives 302, the server writes Date, Server and
// Connection itself, and every other line goes on as the program wrote it,
// ended by CR LF.

// clang-format off
constexpr size_t PROGHEADSIZE = 8192;  // a program's head, its blank line included, at most
constexpr int PROGHEADLINES = 64;      // header lines in a program's head, at most
constexpr int SHOWNLINE = 120;         // bytes of a refused line that its error-log line shows
// The head sent for it: the program's lines, a CR added to each, and the
// server's own lines (status line, Date, Server, Connection).
constexpr size_t SENTHEADSIZE = PROGHEADSIZE + PROGHEADLINES + 512;
// clang-format on
using SENTHEAD = HEADTEXT<SENTHEADSIZE, PROGHEADSIZE>;

// A program's head while it is read and once it was judged.  Heap-held:
// the connection thread's stack is small.
struct PROGHEAD {
    char in[PROGHEADSIZE];        // the output read so far: the head, then the first body bytes
    size_t len = 0;               // bytes in in
    size_t scanned = 0;           // bytes of in already cut into whole lines
    int lines = 0;                // header lines seen so far
    size_t headlen = 0;           // the head's bytes with its blank line, once it is complete
    bool judged = false;          // the head was complete and found sound
    bool sent = false;            // the head went out
    const char *fault = nullptr;  // why the head cannot be sent, once refused
    // What the head says.
    const char *status = nullptr;  // the Status value from its digits on, or null
    size_t statuslen = 0;
    bool location = false;
    bool contenttype = false;
    long long contentlength = -1;  // a Content-Length given, or -1
    long long bodyleft = -1;       // body bytes still to pass, or -1 for all of them
    SENTHEAD out;                  // the head the client gets
};

// The bytes of a header name: RFC 9110's token characters.
bool tokenchar(unsigned char c) {
    return isalnum(c) != 0 || (c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// A byte that may stand in a header value: a tab, visible text, a space and
// the bytes of other encodings.  A CR alone, a NUL or another control byte
// could end the line or the head for a client that reads it otherwise.
bool valuechar(unsigned char c) { return c == '\t' || (c >= ' ' && c != 0x7f); }

// One header line of the program's head, its line end taken off.
struct PROGLINE {
    const char *text;
    size_t len;
    size_t namelen;     // the name before the colon
    const char *value;  // after the colon and the spaces and tabs that follow it
    size_t valuelen;    // without the spaces and tabs that end the line
};

bool named(const PROGLINE &line, const char *name) {
    return line.namelen == strlen(name) && strncasecmp(line.text, name, line.namelen) == 0;
}

// Splits a line into its name and its value; the fault when it is no header line.
const char *splitline(PROGLINE &line) {
    const char *colon = static_cast<const char *>(memchr(line.text, ':', line.len));
    if (colon == nullptr) return "a line without a colon";
    line.namelen = static_cast<size_t>(colon - line.text);
    if (line.namelen == 0) return "a line without a header name";
    for (size_t i = 0; i < line.namelen; ++i)
        if (!tokenchar(static_cast<unsigned char>(line.text[i]))) return "a header name that is not a token";
    for (size_t i = line.namelen + 1; i < line.len; ++i)
        if (!valuechar(static_cast<unsigned char>(line.text[i]))) return "a control byte in a header value";
    line.value = colon + 1;
    const char *end = line.text + line.len;
    while (line.value < end && (*line.value == ' ' || *line.value == '\t')) ++line.value;
    while (end > line.value && (end[-1] == ' ' || end[-1] == '\t')) --end;
    line.valuelen = static_cast<size_t>(end - line.value);
    return nullptr;
}

// A Status value: three digits of a final status (200 to 599: a 1xx answer
// is never the last one) and, after a space, a reason.
bool soundstatus(const PROGLINE &line) {
    const char *v = line.value;
    return line.valuelen >= 5 && v[0] >= '2' && v[0] <= '5' &&
           isdigit(static_cast<unsigned char>(v[1])) != 0 && isdigit(static_cast<unsigned char>(v[2])) != 0 &&
           v[3] == ' ';
}

// A Content-Length value: decimal digits only, of a length a long long holds.
long long lengthvalue(const PROGLINE &line) {
    if (line.valuelen == 0 || line.valuelen > 18) return -1;
    long long n = 0;
    for (size_t i = 0; i < line.valuelen; ++i) {
        if (isdigit(static_cast<unsigned char>(line.value[i])) == 0) return -1;
        n = n * 10 + (line.value[i] - '0');
    }
    return n;
}

// Notes what one header line says; the fault when the head cannot be sent for it.
const char *takeline(PROGHEAD &head, PROGLINE &line) {
    if (const char *fault = splitline(line)) return fault;
    if (named(line, "Status")) {
        if (head.status != nullptr) return "a second Status";
        if (!soundstatus(line)) return "a Status that is not three digits and a reason";
        head.status = line.value;
        head.statuslen = line.valuelen;
    } else if (named(line, "Content-Length")) {
        if (head.contentlength >= 0) return "a second Content-Length";
        head.contentlength = lengthvalue(line);
        if (head.contentlength < 0) return "a Content-Length that is not a number";
    } else if (named(line, "Transfer-Encoding")) {
        return "a Transfer-Encoding, which the server sets";
    } else if (named(line, "Location")) {
        head.location = true;
    } else if (named(line, "Content-Type")) {
        head.contenttype = true;
    }
    return nullptr;
}

// The next line of the head from `at` on: its text without its line end,
// and where the line after it starts.  False when no whole line is there yet.
bool nextline(const PROGHEAD &head, size_t at, PROGLINE &line, size_t &after) {
    const char *lf = static_cast<const char *>(memchr(head.in + at, '\n', head.len - at));
    if (lf == nullptr) return false;
    line = PROGLINE{head.in + at, static_cast<size_t>(lf - (head.in + at)), 0, nullptr, 0};
    if (line.len > 0 && line.text[line.len - 1] == '\r') --line.len;
    after = static_cast<size_t>(lf - head.in) + 1;
    return true;
}

// The server's own header lines, which the program's are not passed beside.
bool serverline(const PROGLINE &line) {
    return named(line, "Status") || named(line, "Date") || named(line, "Server") || named(line, "Connection");
}

// Logs why the program's head cannot be sent, with the line it was refused
// for (the log escapes it), and keeps the reason.
void refusehead(PROGHEAD &head, const char *program, const char *fault, const PROGLINE *line) {
    head.fault = fault;
    if (line == nullptr) logerror("CGI [%s] sent a head that cannot be parsed: %s", program, fault);
    else
        logerror("CGI [%s] sent a head that cannot be parsed: %s [%.*s]", program, fault,
                 static_cast<int>(std::min<size_t>(line->len, SHOWNLINE)), line->text);
}

// The status code the head gives.
short headstatus(const PROGHEAD &head) {
    if (head.status == nullptr) return head.location ? 302 : 200;
    return static_cast<short>((head.status[0] - '0') * 100 + (head.status[1] - '0') * 10 +
                              (head.status[2] - '0'));
}

// A status whose response has no body (RFC 9110): what the program writes
// after such a head is not sent.
bool bodyless(short status) { return status == 204 || status == 304; }

// Cuts the bytes read so far into lines until the blank line; once it is
// there, judges every line.  Refuses a head whose blank line does not come
// within the bounds.
void scanhead(PROGHEAD &head, const char *program) {
    PROGLINE line{};
    size_t after = 0;
    while (head.headlen == 0 && nextline(head, head.scanned, line, after)) {
        head.scanned = after;
        if (line.len == 0) head.headlen = after;
        else if (++head.lines > PROGHEADLINES)
            return refusehead(head, program, "more header lines than the bound", nullptr);
    }
    if (head.headlen == 0) {
        if (head.len == sizeof head.in) refusehead(head, program, "no blank line within the bound", nullptr);
        return;
    }
    for (size_t at = 0; nextline(head, at, line, after) && line.len > 0; at = after)
        if (const char *fault = takeline(head, line)) return refusehead(head, program, fault, &line);
    if (head.contentlength >= 0) head.bodyleft = head.contentlength;
    if (bodyless(headstatus(head))) head.bodyleft = 0;
    head.judged = true;
}

// Composes the head the client gets into head.out: the status line, the
// server's lines and the program's own lines but the ones the server
// writes, each ended by CR LF, and Transfer-Encoding where the body goes in
// chunks.  The slot's out_ fields say the protocol and the connection's fate.
void composeproghead(const CONNDATA *d, PROGHEAD &head, bool chunked) {
    SENTHEAD &out = head.out;
    out.field(d->out_Protocol);
    if (head.status != nullptr) {
        out.add(" ");
        out.add(head.status, head.statuslen);
        out.add("\r\n");
    } else if (head.location) {
        out.add(" 302 Found\r\n");
    } else {
        out.add(" 200 OK\r\n");
    }
    char date[100];
    if (httpdate(time(nullptr), date, sizeof date)) headline(out, "Date: ", date, "\r\n");
    headline(out, "Server: ", SERVER_STRING, "\r\n");
    headline(out, "Connection: ", d->out_Connection, "\r\n");
    PROGLINE line{};
    size_t after = 0;
    for (size_t at = 0; nextline(head, at, line, after) && line.len > 0; at = after) {
        line.namelen =
            static_cast<size_t>(static_cast<const char *>(memchr(line.text, ':', line.len)) - line.text);
        if (serverline(line)) continue;
        out.add(line.text, line.len);
        out.add("\r\n");
    }
    if (chunked) headline(out, "Transfer-Encoding: chunked\r\n");
    out.add("\r\n");
}

// Sends the body bytes the head lets through: with a Content-Length, no more
// than it says.  -1 when the client is gone.
int passbody(int sid, PROGHEAD &head, const char *data, size_t n) {
    if (head.bodyleft >= 0) {
        n = static_cast<size_t>(std::min<long long>(static_cast<long long>(n), head.bodyleft));
        head.bodyleft -= static_cast<long long>(n);
    }
    return n > 0 ? sendframed(sid, data, n) : 0;
}

// Sends the judged head and the body bytes read with it.  Where the
// program gave no Content-Length, the body goes in chunks to an HTTP/1.1
// client that keeps its connection, else it is ended by the close; where
// it gave one, the status has no body or the request asked for the head
// alone, the connection may persist.  Marks the head done, so the flush
// adds no head of its own, and what follows it as the body, which a request
// for the head alone goes without.  -1 when the
// client is gone.
int sendproghead(int sid, PROGHEAD &head) {
    CONNDATA *d = conn[sid].dat;
    d->out_status = headstatus(head);
    bool chunked = head.bodyleft < 0 && chunkedbody(sid);
    copyfield(d->out_Protocol, replyprotocol(d));
    bool framed = chunked || head.bodyleft >= 0 || headonly(d);
    copyfield(d->out_Connection, connectionvalue(keepalive(d, framed)));
    composeproghead(d, head, chunked);
    d->out_headdone = 1;
    head.sent = true;
    if (sendbytes(sid, head.out.text, head.out.len) < 0) return -1;
    bodyfollows(sid);
    return passbody(sid, head, head.in + head.headlen, head.len - head.headlen);
}

// What sending n body bytes made of the response.
TAKEN bodytaken(int sid, PROGHEAD &head, const char *data, size_t n) {
    if (passbody(sid, head, data, n) < 0) return TAKEN_GONE;
    return head.bodyleft == 0 ? TAKEN_WHOLE : TAKEN_MORE;
}

// Takes n bytes of the program's output: into its head until the head is
// judged and known to be sound, then to the client.
TAKEN takeoutput(int sid, PROGHEAD &head, const char *program, const char *data, size_t n) {
    if (head.sent) return bodytaken(sid, head, data, n);
    if (!head.judged) {
        size_t take = std::min(n, sizeof head.in - head.len);
        memcpy(head.in + head.len, data, take);
        head.len += take;
        data += take;
        n -= take;
        scanhead(head, program);
        if (head.fault != nullptr) return TAKEN_REFUSED;
        if (!head.judged) return TAKEN_MORE;  // all of it taken: the head has room left
    }
    if (!head.contenttype && !head.location && head.bodyleft != 0) {
        bool bodycame = head.len > head.headlen || n > 0 || head.bodyleft > 0;
        if (!bodycame) return TAKEN_MORE;  // its end tells whether a body follows
        refusehead(head, program, "a body without a Content-Type", nullptr);
        return TAKEN_REFUSED;
    }
    if (sendproghead(sid, head) < 0) return TAKEN_GONE;
    return bodytaken(sid, head, data, n);
}

// The request body still to be written to the program.
struct BODY {
    const char *next;
    size_t left;
};

// The slot's request body: in_ContentLength bytes of PostData (none for GET).
BODY cgi_body(int sid) {
    const CONNECTION &slot = conn[sid];
    if (slot.PostData == nullptr || slot.dat->in_ContentLength <= 0) return BODY{nullptr, 0};
    return BODY{slot.PostData, static_cast<size_t>(slot.dat->in_ContentLength)};
}

// Writes what the program's input pipe takes of the body; closes the pipe
// once the body is written or the program stopped reading, so that it sees
// the end of its input after exactly the body bytes.
void cgi_feedbody(int &out, BODY &body) {
    if (body.left > 0) {
        ssize_t n = ::write(out, body.next, body.left);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
        if (n > 0) {
            body.next += n;
            body.left -= static_cast<size_t>(n);
            if (body.left > 0) return;
        }
    }
    closeend(out);
}

// Writes the standard-error line gathered so far to the error log, naming the
// program, or counts it dropped once the lines left are used up, and starts
// the next.  The CR of a CR LF line end is not text.
void errline_flush(ERRLINES &lines) {
    if (!lines.cut && lines.len > 0 && lines.text[lines.len - 1] == '\r') lines.text[--lines.len] = '\0';
    if (lines.left == 0) ++lines.dropped;
    else logerror("CGI stderr [%s]: %s", lines.program, lines.text);
    if (lines.left > 0) --lines.left;
    lines.len = 0;
    lines.text[0] = '\0';
    lines.cut = false;
}

// Cuts bytes of the program's standard error into lines: each LF ends one,
// a line is kept up to its bound and the rest of it dropped, and NUL bytes,
// which no log text can carry, are left out.
void errline_take(ERRLINES &lines, const char *data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (data[i] == '\n') {
            errline_flush(lines);
        } else if (data[i] == '\0') {
            continue;
        } else if (lines.len < sizeof lines.text - 1) {
            lines.text[lines.len++] = data[i];
            lines.text[lines.len] = '\0';
        } else {
            lines.cut = true;
        }
    }
}

// Reads once from the program's standard error (non-blocking) into the
// lines, at most `most` bytes.  Returns the bytes read; at the pipe's end,
// or when reading fails, the last partial line is written and the pipe
// closed (fd becomes -1).
size_t cgi_readerrors(int &fd, ERRLINES &lines, size_t most = 2048) {
    char chunk[2048];
    ssize_t n = ::read(fd, chunk, std::min(most, sizeof chunk));
    if (n > 0) {
        errline_take(lines, chunk, static_cast<size_t>(n));
        return static_cast<size_t>(n);
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    if (lines.len > 0 || lines.cut) errline_flush(lines);
    closeend(fd);
    return 0;
}

// The bytes waiting in a pipe: at most its capacity.  For the standard
// error, what the program wrote before its output ended and is still there.
size_t pipebytes(int fd) {
    int waiting = 0;
    if (fd < 0 || ::ioctl(fd, FIONREAD, &waiting) != 0 || waiting < 0) return 0;
    return static_cast<size_t>(waiting);
}

// Takes the program's last standard-error lines once the relay is over:
// first the backlog bytes it wrote before its output ended, whole; then
// until the pipe's end, for at most STDERR_GRACE_MS, without waiting once
// the program has ended (a process it left behind may hold the pipe open),
// and DRAIN_LINES lines at most; one line says how many more were dropped.
// Writes a partial last line and closes the pipe.
void cgi_drainerrors(CGIPIPES &pipes, const GROUP &group, ERRLINES &lines, size_t backlog) {
    while (backlog > 0 && pipes.errors.in >= 0) {
        size_t n = cgi_readerrors(pipes.errors.in, lines, backlog);
        if (n == 0) break;
        backlog -= n;
    }
    long long deadline = nowms() + STDERR_GRACE_MS;
    lines.left = DRAIN_LINES;
    while (pipes.errors.in >= 0 && nowms() < deadline) {
        pollfd p{pipes.errors.in, POLLIN, 0};
        int ready = ::poll(&p, 1, cgi_running(group) ? polltimeout(deadline) : 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        cgi_readerrors(pipes.errors.in, lines);
    }
    if (lines.len > 0 || lines.cut) errline_flush(lines);
    closeend(pipes.errors.in);
    if (lines.dropped > 0)
        logerror("CGI stderr [%s] cut: %d more lines after its output ended", lines.program, lines.dropped);
}

// A process's streams close a moment before it is seen to end, so a leader
// whose output has ended gets LEADER_GRACE_MS to end by itself before it is
// sent SIGTERM: a program killed as it wrote its last bytes is then known
// as killed.
void cgi_awaitleader(const GROUP &group) {
    long long deadline = nowms() + LEADER_GRACE_MS;
    pollfd p{group.pidfd, POLLIN, 0};
    while (cgi_running(group) && ::poll(&p, 1, polltimeout(deadline)) != 0) {
    }
}

// The relay's deadline once the leader has ended: what it left behind is
// waited for ORPHAN_GRACE_MS of silence at most, never longer than before.
long long orphandeadline(long long deadline) {
    long long orphaned = idledeadline(true);
    return deadline < 0 || orphaned < deadline ? orphaned : deadline;
}

// Feeds the body and takes error lines, as far as poll found their pipes ready.
void relaysides(const pollfd &feed, const pollfd &errors, CGIPIPES &pipes, BODY &body, ERRLINES &lines) {
    if (feed.revents != 0) cgi_feedbody(pipes.local.out, body);
    if (errors.revents != 0) cgi_readerrors(pipes.errors.in, lines);
}

// Notes how the leader ended, once the relay saw it end.  True when a signal
// killed it: the program died in the middle of its reply.
bool leaderkilled(const GROUP &group, LEADER &leader) {
    leader.ended = leaderstatus(group, leader.status);
    return leader.ended && WIFSIGNALED(leader.status);
}

// Sends n bytes of the program's output; the first bytes go out after the
// two head lines, so a program that writes nothing can still be answered
// with a page of its own.  With cgiheads the head is the program's own,
// read first (see takeoutput).
TAKEN relayoutput(int sid, const char *data, size_t n, RELAYED &seen, const char *program) {
    if (seen.head != nullptr) {
        TAKEN taken = takeoutput(sid, *seen.head, program, data, n);
        seen.began = seen.head->sent;
        return taken;
    }
    if (!seen.began) cgi_sendhead(sid);
    seen.began = true;
    return sendframed(sid, data, n) < 0 ? TAKEN_GONE : TAKEN_MORE;
}

// How the relay ends for output that wants no more.
RELAYEND takenend(TAKEN taken) {
    if (taken == TAKEN_GONE) return RELAY_CLIENTGONE;
    return taken == TAKEN_REFUSED ? RELAY_BADHEAD : RELAY_WHOLE;
}

// Relays the program's output to the client, unchanged, while feeding it the
// body and taking its standard error into the error log, until the program
// closes its output, the client is gone, no output came for server_maxidle
// seconds (error lines do not count: the client sees none), or the leader
// was killed by a signal.  The client is gone when a send fails or the
// socket reports a hang-up or an error; a client that only shut down its
// sending side still waits for the response, so its end of input is no
// reason to stop.  The leader is watched through its pidfd: once it has
// ended by itself, output that what it left behind holds open is waited for
// ORPHAN_GRACE_MS of silence at most.  With cgiheads it also ends when the
// program's head is refused, and once the body its Content-Length names is out.
RELAYEND cgi_relay(int sid, CGIPIPES &pipes, BODY body, ERRLINES &lines, const GROUP &group, RELAYED &seen) {
    char szBuffer[RELAYSIZE];
    if (body.left == 0) closeend(pipes.local.out);
    int leader = group.pidfd;  // -1 once the leader has ended
    long long deadline = idledeadline(false);
    for (;;) {
        // A descriptor of -1 (a pipe once closed) is skipped by poll.  The
        // socket asks for no event: POLLHUP and POLLERR are always reported.
        pollfd p[5] = {{pipes.local.in, POLLIN, 0},
                       {pipes.local.out, POLLOUT, 0},
                       {pipes.errors.in, POLLIN, 0},
                       {conn[sid].socket, 0, 0},
                       {leader, POLLIN, 0}};
        int ready = ::poll(p, 5, polltimeout(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return ready == 0 ? RELAY_IDLE : RELAY_DONE;
        if ((p[3].revents & (POLLHUP | POLLERR)) != 0) return RELAY_CLIENTGONE;
        if (p[4].revents != 0) {
            leader = -1;
            if (leaderkilled(group, seen.leader)) return RELAY_KILLED;
            deadline = orphandeadline(deadline);
        }
        relaysides(p[1], p[2], pipes, body, lines);
        if (p[0].revents == 0) continue;
        ssize_t n = ::read(pipes.local.in, szBuffer, sizeof szBuffer - 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return RELAY_DONE;
        TAKEN taken = relayoutput(sid, szBuffer, static_cast<size_t>(n), seen, lines.program);
        if (taken != TAKEN_MORE) return takenend(taken);
        deadline = idledeadline(leader < 0 && group.pidfd >= 0);
    }
}

// Logs how the leader ended by itself, when it did not end well; a stop's
// ends are the server's own and go unlogged.  True when a signal killed it.
bool cgi_judge(const LEADER &leader, const char *program) {
    if (!leader.ended || cgi_stopping()) return leader.ended && WIFSIGNALED(leader.status);
    if (WIFSIGNALED(leader.status)) {
        int sig = WTERMSIG(leader.status);
        const char *name = sigabbrev_np(sig);
        logerror("CGI [%s] ended by signal %d (SIG%s)", program, sig, name != nullptr ? name : "?");
        return true;
    }
    if (WIFEXITED(leader.status) && WEXITSTATUS(leader.status) != 0)
        logerror("CGI [%s] exited with status %d", program, WEXITSTATUS(leader.status));
    return false;
}

constexpr char NO_OUTPUT[] = "The program sent no response.";

// Answers a program that wrote nothing with the 500 page; the connection
// ends there.  Does not return.
[[noreturn]] void cgi_nooutput(int sid) { printerror(sid, 500, "Internal Server Error", NO_OUTPUT); }

// Whether a relay's end leaves the reply incomplete: the program did not
// close its output, and did not send the whole body its head named, or a
// signal killed it before that.
bool endscut(RELAYEND end, bool killed) {
    if (end == RELAY_WHOLE) return false;
    return end != RELAY_DONE || killed;
}

// Settles a program's head once its output is over (cut: it did not end by
// closing its output, or a signal killed it), unless its client is gone.  A
// head judged sound that waited for the output's end to tell whether a body
// follows goes out now, without one.  A head that did not go out gets the
// 500 page, whole, and the error log says why (for a program killed, the
// line that names its signal); then it does not return.  A body shorter
// than the program's Content-Length cuts the response.
void cgi_settlehead(int sid, PROGHEAD &head, const char *program, RELAYEND end, bool killed) {
    bool cut = endscut(end, killed);
    if (end == RELAY_CLIENTGONE || clientgone(sid) != 0) return;
    if (!head.sent && head.judged && !cut) sendproghead(sid, head);
    if (!head.sent) {
        if (head.fault == nullptr && !killed)
            refusehead(head, program, "its output ended or fell silent inside its head", nullptr);
        cgi_nooutput(sid);
    }
    if (head.bodyleft > 0 && !cut) {
        logerror("CGI [%s] ended %lld bytes short of its Content-Length", program, head.bodyleft);
        cutresponse(sid);
    }
}

// Marks the response complete and sends whatever is still buffered (a
// chunked body's last chunk too).  Ends the connection, the owners of the
// caller's frames releasing the rest on the way out, unless the head let it
// persist (with cgiheads) and the response went out whole: then returns.
void cgi_finish(int sid) {
    flushbuffer(sid);
    conn[sid].dat->out_bodydone = 1;
    flushbuffer(sid);
    if (clientgone(sid) != 0 || strcasestr(conn[sid].dat->out_Connection, "close") != nullptr)
        closeandleave(sid);
}

// Ends the request once the relay is over.  The program sees its output
// closed first; one that fell silent, was killed, whose client is gone or
// whose head was refused or body sent whole (with cgiheads) gets SIGTERM at once, one that closed its output
// gets it once its last error lines are in, so that a request's processes end with it (see cgi_end).  A reply
// the program did not complete is cut, so its client sees an error; a program that wrote nothing gets the 500
// page, unless its client is gone.  Returns only when the connection persists (cgi_finish).
void cgi_conclude(int sid, CGIPIPES &pipes, CHILD &child, ERRLINES &lines, RELAYEND end, RELAYED &seen) {
    size_t backlog = pipebytes(pipes.errors.in);
    bool wrote = seen.began || (seen.head != nullptr && seen.head->len > 0) || pipebytes(pipes.local.in) > 0;
    closeend(pipes.local.in);
    closeend(pipes.local.out);
    if (end != RELAY_DONE) cgi_stop(child);
    cgi_drainerrors(pipes, child.group, lines, backlog);
    if (end == RELAY_DONE && !seen.leader.ended) {
        cgi_awaitleader(child.group);
        seen.leader.ended = leaderstatus(child.group, seen.leader.status);
    }
    cgi_end(child);
    bool killed = cgi_judge(seen.leader, lines.program);
    if (!wrote && end != RELAY_CLIENTGONE) {
        logerror("CGI [%s] wrote no output", lines.program);
        cgi_nooutput(sid);
    }
    if (seen.head != nullptr) cgi_settlehead(sid, *seen.head, lines.program, end, killed);
    if (endscut(end, killed)) cutresponse(sid);
    cgi_finish(sid);
}

}  // namespace

// Answers the calling thread's "/cgi-bin/" request: runs the program (or the
// script through its interpreter) with the CGI environment, the request body
// on its standard input, its standard output relayed to the client after a
// two-line head, or with cgiheads after the head made from the program's
// own (a program that writes nothing, or whose head cannot be parsed, gets
// the 500 page instead), and its standard error written to the error log.
// Ends the connection and the thread on every path (also through
// printerror) except two: when no process could be made ("fork() error" in
// the error log), where it returns -1 with nothing sent and everything
// released, and with cgiheads when the response went out whole and its
// connection persists, where it returns 0 with everything released.
int cgi_main() {
    int sid = velmorand_getsid();
    if (sid < 0) return -1;

    TEXTVEC<ARGCOUNT> args;
    TEXTVEC<ENVCOUNT> env;
    char cgifilename[ARGSIZE] = {};
    cgi_prepare(sid, args.v, env.v, cgifilename);

    std::unique_ptr<PROGHEAD> head;
    if (mode().cgiheads) {
        head.reset(new (std::nothrow) PROGHEAD);
        if (head == nullptr) cgi_nomemory(sid);
    }

    CGIPIPES pipes;
    cgi_openpipes(sid, pipes);
    logaccess(1, "Executing CGI [%s %s]", args.v[0], shown(args.v[1]));

    CHILD child;
    STARTED started = cgi_spawn(pipes, args.v, env.v, child.group);
    if (started == START_NOPROCESS) {
        logerror("fork() error");
        return -1;
    }
    // A program that could not be executed answers as one that wrote nothing.
    if (started == START_EXECFAILED) {
        logerror("execve() error [%s][%s]", shown(args.v[0]), shown(args.v[1]));
        cgi_nooutput(sid);
    }
    cgi_watch(child);
    closeend(pipes.remote.in);
    closeend(pipes.remote.out);
    closeend(pipes.errors.out);

    ERRLINES lines{cgifilename, {}, 0, false, -1, 0};
    RELAYED seen{};
    seen.head = head.get();
    RELAYEND end = cgi_relay(sid, pipes, cgi_body(sid), lines, child.group, seen);
    cgi_conclude(sid, pipes, child, lines, end, seen);
    return 0;
}

}  // namespace velmorand
