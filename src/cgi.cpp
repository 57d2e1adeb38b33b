// CGI gateway: turns a "/cgi-bin/" request into a program path, an argument
// vector and a CGI/1.1 environment, runs the program as a child process in
// a process group of its own with three pipes, feeds it the request body
// while its output is relayed unchanged to the client and its standard
// error goes line by line to the error log, and ends the connection.
//
// Ownership: the argument and environment texts are heap blocks owned by the
// runner's TEXTVEC owners; its pipe ends and the child's pidfd are closed by
// their owners.  closeconnect(sid, 1) ends the connection by unwinding, so those
// owners release everything on that path too.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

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
// clang-format on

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

// The started program, leader of a process group of its own whose id is its
// pid.  SIGCHLD is ignored in the server, so the system reaps the child and
// its pid may be reused at once: the pidfd names the process itself.  pidfd
// is -1 when the kernel offers none; then signals go by pid.  pid is -1 once
// the child is known to have ended: nothing is signalled then.
struct CHILD {
    pid_t pid = -1;
    int pidfd = -1;
    CHILD() = default;
    CHILD(const CHILD &) = delete;
    CHILD &operator=(const CHILD &) = delete;
    ~CHILD() { closeend(pidfd); }
};

// The program's standard error being cut into lines for the error log.
struct ERRLINES {
    const char *program;     // the program's path, named in every line
    char text[ERRLINESIZE];  // the line so far, NUL-terminated
    size_t len;              // bytes in text
    bool cut;                // the line outgrew text: the rest up to its LF is dropped
};

// How a relay ended.
enum RELAYEND {
    RELAY_DONE,        // the program closed its output (or reading it failed)
    RELAY_CLIENTGONE,  // the client hung up or a send failed
    RELAY_IDLE,        // no output for server_maxidle seconds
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

long long monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The moment the relay gives up waiting for output, or -1 for no limit.
long long idledeadline() {
    if (config.server_maxidle <= 0) return -1;
    return monotonic_ms() + static_cast<long long>(config.server_maxidle) * 1000;
}

// poll()'s timeout for a deadline: -1 waits without limit.
int polltimeout(long long deadline) {
    if (deadline < 0) return -1;
    long long left = deadline - monotonic_ms();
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

// Owners of the spawn's attributes and file actions, destroyed on every path.
struct SPAWNATTR {
    posix_spawnattr_t attr;
    bool ready = ::posix_spawnattr_init(&attr) == 0;
    SPAWNATTR() = default;
    SPAWNATTR(const SPAWNATTR &) = delete;
    SPAWNATTR &operator=(const SPAWNATTR &) = delete;
    ~SPAWNATTR() {
        if (ready) ::posix_spawnattr_destroy(&attr);
    }
};

struct SPAWNACTIONS {
    posix_spawn_file_actions_t actions;
    bool ready = ::posix_spawn_file_actions_init(&actions) == 0;
    SPAWNACTIONS() = default;
    SPAWNACTIONS(const SPAWNACTIONS &) = delete;
    SPAWNACTIONS &operator=(const SPAWNACTIONS &) = delete;
    ~SPAWNACTIONS() {
        if (ready) ::posix_spawn_file_actions_destroy(&actions);
    }
};

// Adds to set the signals the C library keeps for itself (from the kernel's
// first real-time signal up to SIGRTMIN), which its sigaddset refuses.  Its
// spawn leaves each of them that the defaults do not name ignored in the
// child, and an ignored signal stays ignored across execve; after fork and
// execve they would be at their defaults.  The C library keeps a set as bits,
// signal n at bit n - 1 of an array of unsigned longs, and its spawn reads the
// defaults bit by bit.
void addlibcsignals(sigset_t &set) {
#ifdef __GLIBC__
    constexpr int bits = 8 * sizeof(unsigned long);
    unsigned long words[sizeof(sigset_t) / sizeof(unsigned long)];
    memcpy(words, &set, sizeof words);
    for (int sig = 32; sig < SIGRTMIN; ++sig) words[(sig - 1) / bits] |= 1UL << ((sig - 1) % bits);
    memcpy(&set, words, sizeof words);
#else
    (void)set;
#endif
}

// The signals the program starts with at their defaults: the server's own
// handlers (the stop signals) as they stand now, as execve leaves a caught
// signal, and the C library's own signals.  Ignored signals stay ignored in
// the program, as across execve.  Any other handler the host installed
// never runs in the child either: the C library's spawn resets every caught
// signal there.
sigset_t spawndefaults() {
    sigset_t defaults;
    sigemptyset(&defaults);
    constexpr int stopsignals[] = {SIGINT, SIGTERM};
    for (int sig : stopsignals) {
        struct sigaction now {};
        if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN && now.sa_handler != SIG_DFL)
            sigaddset(&defaults, sig);
    }
    addlibcsignals(defaults);
    return defaults;
}

// Puts the spawn's attributes in place: the program leads a process group of
// its own, starts with the signal mask of the runner's thread (what a forked
// child would carry into execve) and with the server's handlers reset.
bool spawnattributes(SPAWNATTR &spawn) {
    sigset_t mask;
    sigset_t defaults = spawndefaults();
    return spawn.ready && ::pthread_sigmask(SIG_SETMASK, nullptr, &mask) == 0 &&
           ::posix_spawnattr_setpgroup(&spawn.attr, 0) == 0 &&
           ::posix_spawnattr_setsigmask(&spawn.attr, &mask) == 0 &&
           ::posix_spawnattr_setsigdefault(&spawn.attr, &defaults) == 0 &&
           ::posix_spawnattr_setflags(&spawn.attr,
                                      static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                         POSIX_SPAWN_SETSIGDEF)) == 0;
}

// The program's standard input, output and error on the pipes; every other
// descriptor of the server is close-on-exec.
bool spawnactions(SPAWNACTIONS &spawn, CGIPIPES &pipes) {
    liftstdio(pipes.remote.in);
    liftstdio(pipes.remote.out);
    liftstdio(pipes.errors.out);
    return spawn.ready &&
           ::posix_spawn_file_actions_adddup2(&spawn.actions, pipes.remote.in, STDIN_FILENO) == 0 &&
           ::posix_spawn_file_actions_adddup2(&spawn.actions, pipes.remote.out, STDOUT_FILENO) == 0 &&
           ::posix_spawn_file_actions_adddup2(&spawn.actions, pipes.errors.out, STDERR_FILENO) == 0;
}

// How a start ended.
enum STARTED {
    START_RUNNING,     // the program runs as pid
    START_EXECFAILED,  // a process was made but could not become the program
    START_NOPROCESS,   // no process could be made
};

// Starts the program.  The C library's spawn runs the child on the server's
// memory until execve (no page of the server is copied, which a fork costs
// every server thread afterwards), with every signal blocked until the
// attributes are in place, and returns only once the child has executed the
// program or failed to: so the program's process group exists before the
// runner could signal it, and a failure is known here.  A failure to make the
// process at all gives EAGAIN, ENOMEM or ENOSYS; every other error is the
// program's own (not found, not executable, no interpreter line, a directory).
STARTED cgi_spawn(CGIPIPES &pipes, char **args, char **env, pid_t &pid) {
    SPAWNATTR attr;
    SPAWNACTIONS actions;
    if (!spawnattributes(attr) || !spawnactions(actions, pipes)) return START_NOPROCESS;
    int error = ::posix_spawn(&pid, args[0], &actions.actions, &attr.attr, args, env);
    if (error == 0) return START_RUNNING;
    if (error == EAGAIN || error == ENOMEM || error == ENOSYS) return START_NOPROCESS;
    return START_EXECFAILED;
}

// Takes hold of the started child race-free through a pidfd, if the kernel
// has them.  A child that has already ended and been reaped is marked gone,
// since its pid may by now name another process.
void cgi_watch(pid_t pid, CHILD &child) {
    child.pid = pid;
#ifdef SYS_pidfd_open
    child.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (child.pidfd < 0 && errno == ESRCH) child.pid = -1;
#endif
}

// True while the child is known not to have ended yet: its pidfd is not
// readable (without a pidfd, its pid still answers).
bool cgi_running(const CHILD &child) {
    if (child.pid <= 0) return false;
    if (child.pidfd >= 0) {
        pollfd p{child.pidfd, POLLIN, 0};
        return ::poll(&p, 1, 0) == 0;
    }
    return ::kill(child.pid, 0) == 0 || errno != ESRCH;
}

// Signals the program and the processes it started: its process group.  The
// group's id is the leader's pid, so kill(-pid) is sure to reach our group
// only while that number cannot name anything else, that is while the
// leader has not ended (its pid stays taken), as checked through the pidfd
// just before.  A group whose leader has ended is left alone: once its last
// member ends, the number is free to name another process's group.  The
// leader alone is then signalled through its pidfd, which a reused pid
// cannot misdirect.
void cgi_signal(const CHILD &child, int sig) {
    if (child.pid <= 0) return;  // never kill(-1, ...): that would reach every process
    if (cgi_running(child) && ::kill(-child.pid, sig) == 0) return;
#ifdef SYS_pidfd_send_signal
    if (child.pidfd >= 0) {
        ::syscall(SYS_pidfd_send_signal, child.pidfd, sig, nullptr, 0);
        return;
    }
#endif
    ::kill(child.pid, sig);
}

// Waits at most wait_ms for the child to end; true once it has.  Without a
// pidfd it probes the pid, which the system frees when it reaps the child.
bool cgi_ended(const CHILD &child, int wait_ms) {
    if (child.pid <= 0) return true;
    long long deadline = monotonic_ms() + wait_ms;
    for (;;) {
        if (child.pidfd >= 0) {
            pollfd p{child.pidfd, POLLIN, 0};
            if (::poll(&p, 1, polltimeout(deadline)) > 0) return true;
        } else {
            if (::kill(child.pid, 0) < 0 && errno == ESRCH) return true;
            ::usleep(100 * 1000);
        }
        if (monotonic_ms() >= deadline) return false;
    }
}

// Ends a program that stopped producing output, with whatever it started:
// SIGTERM to its group, then SIGKILL when the leader is still there after
// the grace time.
void cgi_terminate(const CHILD &child) {
    cgi_signal(child, SIGTERM);
    if (!cgi_ended(child, KILL_GRACE_MS)) cgi_signal(child, SIGKILL);
}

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
// program, and starts the next.  The CR of a CR LF line end is not text.
void errline_flush(ERRLINES &lines) {
    if (!lines.cut && lines.len > 0 && lines.text[lines.len - 1] == '\r') lines.text[--lines.len] = '\0';
    logerror("CGI stderr [%s]: %s", lines.program, lines.text);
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
// lines.  At its end, or when reading fails, the last partial line is
// written and the pipe closed (fd becomes -1).
void cgi_readerrors(int &fd, ERRLINES &lines) {
    char chunk[2048];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
        errline_take(lines, chunk, static_cast<size_t>(n));
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (lines.len > 0 || lines.cut) errline_flush(lines);
    closeend(fd);
}

// Takes the program's last standard-error lines once the relay is over:
// until the pipe's end, for at most STDERR_GRACE_MS, and without waiting
// once the program has ended (a process it left behind may hold the pipe
// open).  Writes a partial last line and closes the pipe.
void cgi_drainerrors(CGIPIPES &pipes, const CHILD &child, ERRLINES &lines) {
    long long deadline = monotonic_ms() + STDERR_GRACE_MS;
    while (pipes.errors.in >= 0 && monotonic_ms() < deadline) {
        pollfd p{pipes.errors.in, POLLIN, 0};
        int ready = ::poll(&p, 1, cgi_running(child) ? polltimeout(deadline) : 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        cgi_readerrors(pipes.errors.in, lines);
    }
    if (lines.len > 0 || lines.cut) errline_flush(lines);
    closeend(pipes.errors.in);
}

// Relays the program's output to the client, unchanged, while feeding it the
// body and taking its standard error into the error log, until the program
// closes its output, the client is gone, or no output came for
// server_maxidle seconds (error lines do not count: the client sees none).
// The client is gone when a send fails or the socket reports a hang-up or an
// error; a client that only shut down its sending side still waits for the
// response, so its end of input is no reason to stop.
RELAYEND cgi_relay(int sid, CGIPIPES &pipes, BODY body, ERRLINES &lines) {
    char szBuffer[RELAYSIZE];
    if (body.left == 0) closeend(pipes.local.out);
    long long deadline = idledeadline();
    for (;;) {
        // A descriptor of -1 (a pipe once closed) is skipped by poll.  The
        // socket asks for no event: POLLHUP and POLLERR are always reported.
        pollfd p[4] = {{pipes.local.in, POLLIN, 0},
                       {pipes.local.out, POLLOUT, 0},
                       {pipes.errors.in, POLLIN, 0},
                       {conn[sid].socket, 0, 0}};
        int ready = ::poll(p, 4, polltimeout(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return RELAY_DONE;
        if (ready == 0) return RELAY_IDLE;
        if ((p[3].revents & (POLLHUP | POLLERR)) != 0) return RELAY_CLIENTGONE;
        if (p[1].revents != 0) cgi_feedbody(pipes.local.out, body);
        if (p[2].revents != 0) cgi_readerrors(pipes.errors.in, lines);
        if (p[0].revents == 0) continue;
        ssize_t n = ::read(pipes.local.in, szBuffer, sizeof szBuffer - 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return RELAY_DONE;
        if (sendbytes(sid, szBuffer, static_cast<size_t>(n)) < 0) return RELAY_CLIENTGONE;
        deadline = idledeadline();
    }
}

// Marks the response complete, sends whatever is still buffered and ends the
// connection; the owners of the caller's frames release the rest on the way
// out.  Does not return.
void cgi_finish(int sid) {
    flushbuffer(sid);
    conn[sid].dat->out_bodydone = 1;
    flushbuffer(sid);
    closeconnect(sid, 1);
}

}  // namespace

// Answers the calling thread's "/cgi-bin/" request: runs the program (or the
// script through its interpreter) with the CGI environment, the request body
// on its standard input, its standard output relayed to the client after a
// two-line head and its standard error written to the error log.  Ends the
// connection and the thread on every path (also through printerror) except
// when no process could be made ("fork() error" in the error log), where it
// returns -1 with nothing sent and everything released.
int cgi_main() {
    int sid = velmorand_getsid();
    if (sid < 0) return -1;

    TEXTVEC<ARGCOUNT> args;
    TEXTVEC<ENVCOUNT> env;
    char cgifilename[ARGSIZE] = {};
    cgi_prepare(sid, args.v, env.v, cgifilename);

    CGIPIPES pipes;
    cgi_openpipes(sid, pipes);
    logaccess(1, "Executing CGI [%s %s]", args.v[0], shown(args.v[1]));

    pid_t pid = -1;
    STARTED started = cgi_spawn(pipes, args.v, env.v, pid);
    if (started == START_NOPROCESS) {
        logerror("fork() error");
        return -1;
    }
    // A program that could not be executed answers as one that wrote
    // nothing: the two head lines, then the end of the connection.
    if (started == START_EXECFAILED) logerror("execve() error [%s][%s]", shown(args.v[0]), shown(args.v[1]));
    CHILD child;
    if (started == START_RUNNING) cgi_watch(pid, child);
    closeend(pipes.remote.in);
    closeend(pipes.remote.out);
    closeend(pipes.errors.out);

    cgi_sendhead(sid);
    ERRLINES lines{cgifilename, {}, 0, false};
    RELAYEND end = cgi_relay(sid, pipes, cgi_body(sid), lines);

    // The program sees its output closed before the connection ends.
    closeend(pipes.local.in);
    closeend(pipes.local.out);
    if (end == RELAY_IDLE) cgi_terminate(child);
    cgi_drainerrors(pipes, child, lines);
    cgi_finish(sid);
    return -1;  // not reached: cgi_finish ends the connection
}

}  // namespace velmorand
