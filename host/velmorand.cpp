// The host program: runs the server in its working directory, whose parent
// holds the tree (bin, cgi-bin, etc, htdocs).  It also checks a configuration
// without starting (--check) or before starting (--strict), and can change
// directory and detach first.
#include <arpa/inet.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "check.h"
#include "velmorand.h"

namespace velmorand {
namespace {

void usage(FILE *to) {
    fprintf(to,
            "Usage: velmorand [-C DIR] [--strict] [--drain SECONDS] [--daemon [--pidfile FILE]]\n"
            "       velmorand [-C DIR] --check\n"
            "Serves the tree above the working directory (run it from the tree's bin/).\n"
            "  -C, --chdir DIR  change to DIR (the tree's bin/) first\n"
            "  --check          check the configuration the server would read, and exit\n"
            "  --strict         start only when --check would find no error\n"
            "  --daemon         detach from the terminal once the server listens\n"
            "  --drain SECONDS  on a stop, let responses under way finish for up to SECONDS\n"
            "                   (default 10; 0: end them at once)\n"
            "  --pidfile FILE   with --daemon: write the server's process id to FILE\n"
            "  --help           show this text\n"
            "  --version        show the version\n");
}

// A stop waits this long by default for responses under way; at most a day
// however long is asked, far beyond any service manager's stop timeout.
constexpr int DRAINDEFAULT = 10;
constexpr long DRAINMAX = 86400;

struct OPTIONS {
    bool detach = false;
    bool check = false;
    bool strict = false;
    int drain = DRAINDEFAULT;
    const char *chdir = nullptr;
    const char *pidfile = nullptr;
};

// SECONDS of --drain: a decimal number from 0 to DRAINMAX; -1 otherwise.
int drainseconds(const char *text) {
    if (text[0] < '0' || text[0] > '9') return -1;
    char *end = nullptr;
    errno = 0;
    long seconds = strtol(text, &end, 10);
    return *end == '\0' && errno == 0 && seconds <= DRAINMAX ? static_cast<int>(seconds) : -1;
}

// Says what is wrong with the command line, before the usage; -1.
int badoption(const char *format, const char *what) {
    fprintf(stderr, "velmorand: ");
    fprintf(stderr, format, what);
    fprintf(stderr, "\n");
    return -1;
}

// Options that take a value.
bool takesvalue(const char *a) {
    return strcmp(a, "-C") == 0 || strcmp(a, "--chdir") == 0 || strcmp(a, "--pidfile") == 0 ||
           strcmp(a, "--drain") == 0;
}

// An option without a value; false when a is none.
bool flagoption(const char *a, OPTIONS &o) {
    if (strcmp(a, "--daemon") == 0) o.detach = true;
    else if (strcmp(a, "--check") == 0) o.check = true;
    else if (strcmp(a, "--strict") == 0) o.strict = true;
    else return false;
    return true;
}

// An option that takesvalue, with its value; 0, or -1 said why.
int valueoption(const char *a, const char *value, OPTIONS &o) {
    if (strcmp(a, "--pidfile") == 0) {
        o.pidfile = value;
    } else if (strcmp(a, "--drain") == 0) {
        o.drain = drainseconds(value);
        if (o.drain < 0)
            return badoption("--drain takes a number of seconds from 0 to 86400, not '%s'", value);
    } else {
        o.chdir = value;
    }
    return 0;
}

// 0 options read, -1 (said why) show the usage on standard error and exit 2,
// 1 done (help, version).
int readoptions(int argc, char **argv, OPTIONS &o) {
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (flagoption(a, o)) continue;
        if (takesvalue(a)) {
            if (i + 1 == argc) return badoption("%s needs a value", a);
            if (valueoption(a, argv[++i], o) < 0) return -1;
        } else if (strcmp(a, "--help") == 0) {
            usage(stdout);
            return 1;
        } else if (strcmp(a, "--version") == 0) {
            printf("%s\n", velmorand::SERVER_STRING);
            return 1;
        } else {
            return badoption("unknown option '%s'", a);
        }
    }
    if (o.pidfile != nullptr && !o.detach) return badoption("%s", "--pidfile goes with --daemon");
    if (o.check && (o.detach || o.strict))
        return badoption("%s", "--check goes with no --daemon or --strict");
    return 0;
}

// The tree is the parent of the working directory: a directory right below
// "/" would make it /etc, /htdocs, ... of the whole machine.
bool treeisplausible() {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return true;  // the library reports it
    const char *slash = strrchr(cwd, '/');
    if (slash != nullptr && slash != cwd) return true;
    fprintf(stderr,
            "velmorand: refusing to start in '%s': its parent is '/', so the tree would be "
            "/etc, /htdocs, /cgi-bin of the whole machine.\n"
            "Start it from the tree's bin/ directory (cd /srv/velmorand/bin) or use "
            "--chdir /srv/velmorand/bin.\n",
            cwd);
    return false;
}

// ---- A listening socket passed by the service manager ---------------------------------
//
// Socket activation as systemd does it: LISTEN_PID names the process meant
// and LISTEN_FDS counts the descriptors passed from 3 on.  The server serves
// on one socket, which must listen for IPv4 TCP connections (the server is
// IPv4 only); anything else refuses the start, before the server starts.
// The variables are removed and the descriptor made close-on-exec, so that
// CGI programs inherit neither.

constexpr int FIRST_PASSED_FD = 3;

// Why fd is not a listening IPv4 TCP socket, or null when it is one.
const char *notlistening(int fd) {
    int domain = 0;
    int type = 0;
    int protocol = 0;
    int accepting = 0;
    socklen_t len = sizeof(int);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0)
        return errno == ENOTSOCK ? "it is not a socket" : errortext(errno);
    len = sizeof(int);
    getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len);
    len = sizeof(int);
    getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &len);
    len = sizeof(int);
    getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len);
    if (domain != AF_INET) return "it is not an IPv4 socket (ListenStream=0.0.0.0:PORT or ADDRESS:PORT)";
    if (type != SOCK_STREAM || protocol != IPPROTO_TCP)
        return "it is not a TCP stream socket (ListenStream=)";
    if (accepting == 0) return "it does not listen";
    return nullptr;
}

// The environment is read and changed only before the server starts its
// threads, while the host is the process's one thread.
void forgetpassed() {
    unsetenv("LISTEN_PID");      // NOLINT(concurrency-mt-unsafe): one thread, see above
    unsetenv("LISTEN_FDS");      // NOLINT(concurrency-mt-unsafe)
    unsetenv("LISTEN_FDNAMES");  // NOLINT(concurrency-mt-unsafe)
}

// The socket passed to this process, or -1 when none was (a LISTEN_PID of
// another process passes none); false after saying why one passed cannot
// be served on.
bool passedlistener(int &fd) {
    fd = -1;
    const char *pid = getenv("LISTEN_PID");    // NOLINT(concurrency-mt-unsafe): see forgetpassed
    const char *count = getenv("LISTEN_FDS");  // NOLINT(concurrency-mt-unsafe)
    if (pid == nullptr || count == nullptr) return true;
    bool ours = strtol(pid, nullptr, 10) == static_cast<long>(getpid());
    std::string fds = count;
    forgetpassed();
    if (!ours || fds == "0") return true;
    if (fds != "1") {
        fprintf(stderr,
                "velmorand: the service manager passed LISTEN_FDS=%s sockets; the server serves on one "
                "(one ListenStream= in the socket unit)\n",
                fds.c_str());
        return false;
    }
    if (const char *why = notlistening(FIRST_PASSED_FD)) {
        fprintf(
            stderr,
            "velmorand: descriptor %d, passed by the service manager (LISTEN_FDS), cannot be served on: %s\n",
            FIRST_PASSED_FD, why);
        return false;
    }
    fcntl(FIRST_PASSED_FD, F_SETFD, FD_CLOEXEC);
    fd = FIRST_PASSED_FD;
    return true;
}

// Once the server serves on the passed socket: a configured address that
// differs is not used, which an operator who changed it should hear.
void saypassed(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) return;
    unsigned port = ntohs(addr.sin_port);
    if (port == static_cast<unsigned short>(velmorand::config.server_port)) return;
    char address[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &addr.sin_addr, address, sizeof address);
    fprintf(stderr,
            "Warning: serving on the socket the service manager passed, %s:%u; SERVER_PORT %u is not "
            "used (the socket unit's ListenStream= decides)\n",
            address, port, static_cast<unsigned short>(velmorand::config.server_port));
}

// ---- --daemon ---------------------------------------------------------------------

// Detaches: the parent exits once the child has its own session, its pid
// file and its standard streams on /dev/null, with 0, or 1 when the child
// could not write the pid file.  Returns in the child only.
void detach(const char *pidfile) {
    fflush(stdout);
    fflush(stderr);
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        perror("daemon");
        exit(1);
    }
    pid_t pid = fork();
    if (pid < 0) {
        perror("daemon");
        exit(1);
    }
    if (pid > 0) {
        close(ready[1]);
        char status = 1;
        ssize_t n;
        do n = read(ready[0], &status, 1);
        while (n < 0 && errno == EINTR);
        _exit(n == 1 ? status : 1);
    }
    close(ready[0]);
    setsid();
    char status = 0;
    if (pidfile != nullptr) {
        FILE *f = fopen(pidfile, "we");
        if (f == nullptr || fprintf(f, "%ld\n", static_cast<long>(getpid())) < 0 || fclose(f) != 0) {
            fprintf(stderr, "velmorand: cannot write the pid file '%s': %s\n", pidfile, errortext(errno));
            status = 1;
        }
    }
    int fd = open("/dev/null", O_RDWR);
    if (fd >= 0) {
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        if (fd > 2) close(fd);
    }
    ssize_t written = write(ready[1], &status, 1);
    (void)written;  // a parent that is gone no longer waits
    close(ready[1]);
    if (status != 0) {
        velmorand::server_shutdown();
        _exit(1);
    }
}

// ---- Signals sent out of habit ----------------------------------------------------

// Signals that operators of other servers send to reopen logs or reload,
// which would end this server without its stop line.  Each is caught instead
// and gets one error-log line.  SIGHUP only when the server runs detached:
// with a terminal, a hang-up still ends it in the default way.
constexpr int HABIT_SIGNALS[] = {SIGUSR1, SIGUSR2, SIGHUP};

const char *signalname(int sig) {
    switch (sig) {
        case SIGUSR1: return "SIGUSR1";
        case SIGUSR2: return "SIGUSR2";
        case SIGHUP: return "SIGHUP";
        default: return "a signal";
    }
}

// The handler's side of a pipe: the handler may only write, so the log line
// is written by habitlogger.  Non-blocking: a flood of signals that fills the
// pipe loses lines, never blocks a thread in the handler.
int habitpipe = -1;

void habitcaught(int sig) {
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(sig);
    ssize_t written = write(habitpipe, &byte, 1);
    (void)written;  // a full pipe already holds lines enough
    errno = saved;
}

// Runs for the life of the process: one error-log line per signal caught
// on the pipe whose reading end arg points to.
void *habitlogger(void *arg) {
    int from = *static_cast<const int *>(arg);
    unsigned char sig;
    for (;;) {
        ssize_t n = read(from, &sig, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) return nullptr;
        velmorand::logerror(
            "%s ignored: the logs are opened for every line, so nothing needs reopening, "
            "and the configuration is read only at start",
            signalname(sig));
    }
}

// Starts habitlogger on a thread that blocks every signal, so the stop
// signals, too, go to the server's own threads.  False with errno set when
// no thread can be made.  A plain POSIX thread: the thread starts after the
// server says it listens, when its descriptor limit may already leave none
// free, and a std::thread's start is checked by the undefined-behaviour
// sanitizer in a way that needs a descriptor (it then reports its own state
// object as invalid and ends the process).
bool startlogger(int from) {
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);  // the new thread starts with this mask
    static int readend;                           // the one logger's, read by it alone once started
    readend = from;
    pthread_t thread;
    int error = pthread_create(&thread, nullptr, habitlogger, &readend);
    bool started = error == 0;
    if (started) pthread_detach(thread);
    int failure = started ? errno : error;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    errno = failure;
    return started;
}

// The descriptor moved above the standard three, or -1 (errno set): a host
// started with them closed would otherwise have its pipe as standard input
// or output, which the server keeps open on /dev/null instead.
int abovestandard(int fd) {
    if (fd > 2 || fd < 0) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int failure = errno;
    close(fd);
    errno = failure;
    return moved;
}

constexpr char HABITS_UNCAUGHT[] =
    "velmorand: SIGUSR1, SIGUSR2 and SIGHUP keep their default action (they end the server)";

// The pipe from the handler to habitlogger, made before the server starts,
// so that the descriptors of a server that says it listens are all there
// are; false (errno set) with nothing left open when it cannot be had.
bool openhabitpipe(int (&fds)[2]) {
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    fds[0] = abovestandard(fds[0]);
    fds[1] = abovestandard(fds[1]);
    if (fds[0] >= 0 && fds[1] >= 0 && fcntl(fds[1], F_SETFL, O_NONBLOCK) == 0) return true;
    int failure = errno;
    if (fds[0] >= 0) close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
    errno = failure;
    return false;
}

// SIGQUIT stops the server as SIGTERM does: the same handler, mask and
// flags the library gave SIGTERM when it started listening.
void quitliketerm() {
    struct sigaction term {};
    if (sigaction(SIGTERM, nullptr, &term) == 0) sigaction(SIGQUIT, &term, nullptr);
}

// The signals that habitsignals takes over.  They are held back from just
// before the start until their handlers are in place, so that one sent while
// the server starts is acted on once it listens instead of ending it
// without a stop line.  SIGHUP only when detaching: with a terminal, a
// hang-up ends the server at any time.
sigset_t habitset(bool detached) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGQUIT);
    for (int sig : HABIT_SIGNALS)
        if (sig != SIGHUP || detached) sigaddset(&set, sig);
    return set;
}

// Called before init, on the thread that will run the accept loop (whose
// mask the server's threads inherit); habitsignals lifts the hold.  fds:
// the pipe for habitsignals, or -1 twice when none could be had.
void holdhabits(bool detached, int (&fds)[2]) {
    sigset_t set = habitset(detached);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (openhabitpipe(fds)) return;
    perror(HABITS_UNCAUGHT);
    fds[0] = fds[1] = -1;
}

// Called once the server listens, in the process that serves (after
// detaching).  The habit handlers do not restart interrupted calls, as the
// library's stop handlers do not: every wait of the server takes an
// interruption as a reason to look again, and a restarted call would keep a
// sanitizer's deferred handler from ever running.  The connection threads,
// made after the hold is lifted, take them unblocked, and a CGI program
// starts with them back at their defaults, as every exec does.
void habitsignals(bool detached, const int (&fds)[2]) {
    quitliketerm();
    sigset_t set = habitset(detached);
    if (fds[0] >= 0 && startlogger(fds[0])) {
        habitpipe = fds[1];
        struct sigaction caught {};
        sigemptyset(&caught.sa_mask);
        caught.sa_flags = 0;
        caught.sa_handler = habitcaught;
        for (int sig : HABIT_SIGNALS)
            if (sigismember(&set, sig) == 1) sigaction(sig, &caught, nullptr);
    } else if (fds[0] >= 0) {
        perror(HABITS_UNCAUGHT);
        close(fds[0]);
        close(fds[1]);
    }
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// Removed on a clean stop, unless another process has written it since.
void removepidfile(const char *pidfile) {
    FILE *f = fopen(pidfile, "re");
    if (f == nullptr) return;
    long pid = 0;
    bool ours = fscanf(f, "%ld", &pid) == 1 && pid == static_cast<long>(getpid());
    fclose(f);
    if (ours) unlink(pidfile);
}

// Starts the server (on listener when one was passed, else binding as
// configured) and runs it until it stops; the exit status.
int serve(const OPTIONS &o, int listener) {
    if (listener >= 0) velmorand::server_uselistener(listener);
    raisedescriptorlimit();
    int habitfds[2];
    holdhabits(o.detach, habitfds);
    velmorand::init();  // start-up failures end the process here (status 1), on the terminal
    char what[300];     // --strict has said so among its findings
    if (listener >= 0) saypassed(listener);
    if (!o.strict && descriptorshort(velmorand::config.server_maxconn, what))
        fprintf(stderr, "Warning: %s\n", what);
    if (o.detach) detach(o.pidfile);
    habitsignals(o.detach, habitfds);
    velmorand::accept_loop(nullptr);
    velmorand::server_drain(o.drain);
    velmorand::cgi_endall();
    if (o.pidfile != nullptr) removepidfile(o.pidfile);
    return 0;
}

}  // namespace
}  // namespace velmorand

int main(int argc, char **argv) {
    using namespace velmorand;
    OPTIONS o;
    int rc = readoptions(argc, argv, o);
    if (rc > 0) return 0;
    if (rc < 0) {
        usage(stderr);
        return 2;
    }
    if (o.chdir != nullptr && chdir(o.chdir) != 0) {
        fprintf(stderr, "velmorand: cannot change to '%s': %s\n", o.chdir, errortext(errno));
        return 1;
    }
    if (!treeisplausible()) return 1;
    if (o.check) return check();
    if (o.strict && !strictcheck()) return 1;
    int listener = -1;
    if (!passedlistener(listener)) return 1;
    snprintf(velmorand::program_name, sizeof velmorand::program_name, "%s", argv[0]);
    return serve(o, listener);
}
