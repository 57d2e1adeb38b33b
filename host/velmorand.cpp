// The host program: runs the server in its working directory, whose parent
// holds the tree (bin, cgi-bin, etc, htdocs).  It also checks a configuration
// without starting (--check) or before starting (--strict), and can change
// directory and detach first.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "velmorand.h"

namespace velmorand {
namespace {

// The text of an error number.  The host asks only while it is the process's
// one thread (its options, --check, the moments before the server starts its
// threads), where strerror's shared buffer is safe.
const char *errortext(int error) {
    return strerror(error);  // NOLINT(concurrency-mt-unsafe): one thread, see above
}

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

// ---- Descriptors --------------------------------------------------------------------

// Raises the soft limit on open descriptors to the hard one: every connection
// may hold several at once, and the soft limit a session starts with is
// often far below what SERVER_MAXCONN asks for.
void raisedescriptorlimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

// When the descriptor limit in force cannot cover slots (SERVER_MAXCONN),
// the warning that says so, in what; false when it can.
bool descriptorshort(int slots, char (&what)[300]) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
    long needed = velmorand::descriptorsneeded(slots);
    long have = static_cast<long>(limit.rlim_cur);
    if (have >= needed) return false;
    long served = std::max(0L, (have - velmorand::SERVER_DESCRIPTORS) / velmorand::CONNECTION_DESCRIPTORS);
    snprintf(what, sizeof what,
             "the descriptor limit %ld cannot cover SERVER_MAXCONN = %d (that takes %ld): clients may "
             "wait to be accepted, or get the busy page, beyond about %ld at once",
             have, slots, needed, served);
    return true;
}

// ---- --check and --strict ---------------------------------------------------------

// The findings of one reading of the configuration, and the values it gives.
// --check prints them on standard output with the values in force, --strict
// on standard error.
struct CHECK {
    const char *file;
    FILE *out;               // where each finding is printed
    bool announce = false;   // --check: say which file is read, before its first finding
    bool announced = false;  // the "reading" line is out
    int errors = 0;
    int warnings = 0;
    velmorand::CONFIG_SETTINGS read{};  // what the reading gave
};

void announce(CHECK &c) {
    if (!c.announce || c.announced) return;
    c.announced = true;
    fprintf(c.out, "velmorand: reading %s\n", c.file);
}

void problem(CHECK &c, bool error, int line, const char *format, const char *detail) {
    announce(c);
    if (line > 0) fprintf(c.out, "%s:%d: %s: ", c.file, line, error ? "error" : "warning");
    else fprintf(c.out, "%s: %s: ", c.file, error ? "error" : "warning");
    fprintf(c.out, format, detail);
    fprintf(c.out, "\n");
    ++(error ? c.errors : c.warnings);
}

// "1 error", "2 errors".
const char *counted(char (&text)[32], int n, const char *thing) {
    snprintf(text, sizeof text, "%d %s%s", n, thing, n == 1 ? "" : "s");
    return text;
}

// The closing line of a check: "... has 1 error and 2 warnings".
void summary(const CHECK &c, FILE *to, const char *lead) {
    char errors[32];
    char warnings[32];
    counted(warnings, c.warnings, "warning");
    if (c.errors == 0) fprintf(to, "%sconfiguration %s is ok (%s)\n", lead, c.file, warnings);
    else
        fprintf(to, "%sconfiguration %s has %s and %s\n", lead, c.file, counted(errors, c.errors, "error"),
                warnings);
}

// Editors that save "UTF-8 with signature" put these bytes first; the line
// then does not begin with a letter, yet looks as if it did.
constexpr char BYTE_ORDER_MARK[] = "\xEF\xBB\xBF";

void notletter(CHECK &c, const velmorand::CONFIG_LINE &line) {
    size_t mark = sizeof BYTE_ORDER_MARK - 1;
    if (strncmp(line.text, BYTE_ORDER_MARK, mark) == 0)
        problem(c, true, line.number,
                "line ignored: it begins with a UTF-8 byte-order mark, invisible in most editors "
                "(save the file as UTF-8 without it): '%s'",
                line.text + mark);
    else
        problem(c, true, line.number,
                "line ignored: it does not begin with a letter "
                "(a key begins the line, no blanks before it): '%s'",
                line.text);
}

void unknownkey(CHECK &c, const velmorand::CONFIG_LINE &line) {
    if (strchr(line.key, '\t') != nullptr)
        problem(c, true, line.number, "line ignored: a tab before \"=\" (only spaces may stand there): '%s'",
                line.text);
    else
        problem(c, true, line.number,
                "line ignored: unknown key '%s' (keys are upper case, "
                "like SERVER_PORT)",
                line.key);
}

// A line a known key took: how its quotes stand, the reader's judgement of
// its value, and the earlier line it replaces.
void setline(CHECK &c, const velmorand::CONFIG_LINE &line) {
    if (line.trailing)
        problem(c, false, line.number,
                "text after the closing double quote is read as part of the value (a value holds no "
                "comment): '%s'",
                line.text);
    else if (line.unpaired)
        problem(c, false, line.number, "a double quote at one end of the value only (read without it): '%s'",
                line.text);
    else if (!line.quoted)
        problem(c, false, line.number, "value not in double quotes (read as written): '%s'", line.text);
    if (line.problem != nullptr) problem(c, line.error != 0, line.number, "%s", line.problem);
    if (line.overrides > 0) {
        char what[100];
        snprintf(what, sizeof what, "%s is set again: this line replaces line %d", line.key, line.overrides);
        problem(c, false, line.number, "%s", what);
    }
}

void visitline(const velmorand::CONFIG_LINE &line, void *ctx) {
    CHECK &c = *static_cast<CHECK *>(ctx);
    c.file = c.read.config.config_filename;
    switch (line.verdict) {
        case velmorand::CONFIG_NOT_LETTER: notletter(c, line); break;
        case velmorand::CONFIG_NO_EQUALS:
            problem(c, true, line.number, "line ignored: no \"=\" (write NAME = \"value\"): '%s'", line.text);
            break;
        case velmorand::CONFIG_UNKNOWN_KEY: unknownkey(c, line); break;
        case velmorand::CONFIG_SET: setline(c, line); break;
        default: break;
    }
}

// The name of the user the check runs as, which is the user it judges for.
const char *username(char (&buffer)[64]) {
    passwd entry{};
    passwd *pw = nullptr;
    char lines[1024];  // the user's passwd line; a longer one shows the number
    if (getpwuid_r(geteuid(), &entry, lines, sizeof lines, &pw) == 0 && pw != nullptr)
        snprintf(buffer, sizeof buffer, "%s", pw->pw_name);
    else snprintf(buffer, sizeof buffer, "uid %ld", static_cast<long>(geteuid()));
    return buffer;
}

// One directory of the tree and what fails there when the user the check
// runs as (the service user, run so) lacks a permission.
struct TREEDIR {
    const char *key;
    const char *dir;
    const char *unsearchable;  // without search (x) permission
    const char *unreadable;    // without read permission, or null: nothing
    bool logs;                 // the logs are written there: writing and searching it is a must
    bool needed;               // a missing directory is an error, else a warning (a site may do without it)
};

void checkaccess(CHECK &c, const TREEDIR &d) {
    const char *lost = nullptr;
    const char *verb = nullptr;
    if (access(d.dir, X_OK) != 0) {
        lost = d.unsearchable;
        verb = "searched";
    } else if (d.unreadable != nullptr && access(d.dir, R_OK) != 0) {
        lost = d.unreadable;
        verb = "read";
    }
    if (lost == nullptr) return;
    int failure = errno;
    char user[64];
    char what[700];
    snprintf(what, sizeof what, "%s '%s' cannot be %s by %s (%s): %s", d.key, d.dir, verb, username(user),
             lost, errortext(failure));
    problem(c, false, 0, "%s", what);
}

void checkdirectory(CHECK &c, const TREEDIR &d) {
    struct stat st;
    const char *reason = nullptr;
    if (stat(d.dir, &st) != 0) reason = errortext(errno);
    else if (!S_ISDIR(st.st_mode)) reason = "not a directory";
    char what[700];
    if (reason != nullptr) {
        if (d.needed) snprintf(what, sizeof what, "%s '%s' is not a directory: %s", d.key, d.dir, reason);
        else
            snprintf(what, sizeof what, "%s '%s' is not a directory (%s): %s", d.key, d.dir, d.unsearchable,
                     reason);
        problem(c, d.needed, 0, "%s", what);
        return;
    }
    if (d.logs && access(d.dir, W_OK | X_OK) != 0) {
        snprintf(what, sizeof what, "%s '%s' is not writable (the logs are written there): %s", d.key, d.dir,
                 errortext(errno));
        problem(c, true, 0, "%s", what);
        return;  // the error covers a missing search permission too
    }
    checkaccess(c, d);
}

void checkdirectories(CHECK &c) {
    const CONFIG &k = c.read.config;
    // clang-format off
    const TREEDIR dirs[] = {
        {"SERVER_ETC_DIR",  k.server_etc_dir,    "no log line would be written", nullptr,                                true,  true},
        {"SERVER_HTTP_DIR", k.server_htdocs_dir, "every page would be not found", "the index page of / would list nothing", false, true},
        {"SERVER_CGI_DIR",  k.server_cgi_dir,    "no program would run",          nullptr,                                false, false},
    };
    // clang-format on
    for (const TREEDIR &d : dirs) checkdirectory(c, d);
}

void checklogs(CHECK &c) {
    static const char *const logs[] = {"access.log", "error.log"};
    for (const char *name : logs) {
        int failure = velmorand::logfile_problem(c.read.config, name);
        if (failure == 0) continue;
        char what[400];
        snprintf(what, sizeof what, "the log file %s/%s cannot be opened for appending: %s",
                 c.read.config.server_etc_dir, name, errortext(failure));
        problem(c, true, 0, "%s", what);
    }
}

// The start resolves the name as this does, and does not start when it fails.
void checkhostname(CHECK &c) {
    const char *name = c.read.config.server_hostname;
    if (strcasecmp(name, "ANY") == 0) return;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &res);
    if (rc == 0 && res != nullptr) {
        freeaddrinfo(res);
        return;
    }
    char what[300];
    snprintf(what, sizeof what,
             "SERVER_HOSTNAME '%s' does not resolve to an IPv4 address: %s; the server does not start", name,
             gai_strerror(rc));
    problem(c, true, c.read.hostnameline, "%s", what);
}

void checkmimetypes(CHECK &c) {
    const char *file = c.read.mimetypes;
    if (file[0] == '\0' || access(file, R_OK) == 0) return;
    char what[400];
    snprintf(what, sizeof what, "SERVER_MIMETYPES '%s' cannot be read (the built-in types stay): %s", file,
             errortext(errno));
    problem(c, false, 0, "%s", what);
}

// The limit the server would run with: the hard one, to which it raises the soft.
void checkdescriptors(CHECK &c) {
    raisedescriptorlimit();
    char what[300];
    if (descriptorshort(c.read.config.server_maxconn, what)) problem(c, false, 0, "%s", what);
}

// The values the server would start with; a port line the start refuses
// gives none.
void printvalues(const CHECK &c) {
    const velmorand::CONFIG &k = c.read.config;
    printf("SERVER_BASE_DIR  = \"%s\"\n", k.server_base_dir);
    printf("SERVER_BIN_DIR   = \"%s\"\n", k.server_bin_dir);
    printf("SERVER_CGI_DIR   = \"%s\"\n", k.server_cgi_dir);
    printf("SERVER_ETC_DIR   = \"%s\"\n", k.server_etc_dir);
    printf("SERVER_HTTP_DIR  = \"%s\"\n", k.server_htdocs_dir);
    printf("SERVER_LOGLEVEL  = \"%d\"\n", k.server_loglevel);
    printf("SERVER_HOSTNAME  = \"%s\"\n", k.server_hostname);
    if (c.read.refusedline > 0) printf("SERVER_PORT      = none (line %d is refused)\n", c.read.refusedline);
    else printf("SERVER_PORT      = \"%u\"\n", static_cast<unsigned short>(k.server_port));
    printf("SERVER_MAXCONN   = \"%d\"\n", k.server_maxconn);
    printf("SERVER_MAXIDLE   = \"%d\"\n", k.server_maxidle);
    printf("SERVER_MIMETYPES = \"%s\"\n", c.read.mimetypes);
    printf("SERVER_HTTP_MODE = \"%s\"\n", c.read.httpmode);
    printf("SERVER_LOGFORMAT = \"%s\"\n", c.read.logformat);
}

// No file to read: a plain start writes one with the defaults (port 80 of
// every address) where it can; --strict, and so the check, refuse it.
void nofile(CHECK &c) {
    const char *etc = c.read.config.server_etc_dir;
    char what[900];
    struct stat st;
    if (stat(etc, &st) != 0 || !S_ISDIR(st.st_mode))
        snprintf(
            what, sizeof what,
            "no httpd.cfg found (in ., ../etc and '%s'), and the directory '%s' does not exist: create it "
            "(mkdir '%s') and write httpd.cfg there",
            etc, etc, etc);
    else
        snprintf(what, sizeof what,
                 "no httpd.cfg found (in ., ../etc and '%s'): write one there; a plain start would write "
                 "the defaults and serve them (port 80 of every address), --strict does not start",
                 etc);
    problem(c, true, 0, "%s", what);
}

// Reads the configuration as the server would and checks what it names;
// false when the working directory cannot be had (said on c.out).
bool examine(CHECK &c) {
    int rc = velmorand::config_walk(visitline, &c, c.read);
    if (rc < 0) {
        fprintf(c.out, "velmorand: the working directory cannot be read in 253 characters\n");
        return false;
    }
    c.file = c.read.config.config_filename;
    if (rc == 1) {
        c.announce = false;  // no file was read
        nofile(c);
    } else {
        announce(c);
    }
    checkdirectories(c);
    checklogs(c);
    checkhostname(c);
    checkmimetypes(c);
    checkdescriptors(c);
    return true;
}

// --check: the findings and every value on standard output; 0 without errors.
int check() {
    CHECK c{.file = "httpd.cfg", .out = stdout, .announce = true};
    if (!examine(c)) return 1;
    printvalues(c);
    summary(c, stdout, "velmorand: ");
    return c.errors == 0 ? 0 : 1;
}

// --strict: the server starts only where --check finds no error, so that a
// typo or a forgotten file never puts it on port 80 of every address.  The
// findings go to standard error (a service's journal), warnings on a good
// start too; true when the start may go on.
bool strictcheck() {
    CHECK c{.file = "httpd.cfg", .out = stderr};
    if (!examine(c)) return false;
    if (c.errors == 0) return true;
    summary(c, stderr, "velmorand: not starting (--strict): ");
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
