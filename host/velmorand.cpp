// The host program: runs the server in its working directory, whose parent
// holds the tree (bin, cgi-bin, etc, htdocs).  It also checks a configuration
// without starting (--check), and can change directory and detach first.
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "velmorand.h"

namespace {

// The text of an error number.  The host asks only while it is the process's
// one thread (its options, --check, the moments before the server starts its
// threads), where strerror's shared buffer is safe.
const char *errortext(int error) {
    return strerror(error);  // NOLINT(concurrency-mt-unsafe): one thread, see above
}

void usage(FILE *to) {
    fprintf(to,
            "Usage: velmorand [-C DIR] [--daemon [--pidfile FILE]]\n"
            "       velmorand [-C DIR] --check\n"
            "Serves the tree above the working directory (run it from the tree's bin/).\n"
            "  -C, --chdir DIR  change to DIR (the tree's bin/) first\n"
            "  --check          check the configuration the server would read, and exit\n"
            "  --daemon         detach from the terminal once the server listens\n"
            "  --pidfile FILE   with --daemon: write the server's process id to FILE\n"
            "  --help           show this text\n"
            "  --version        show the version\n");
}

struct OPTIONS {
    bool detach = false;
    bool check = false;
    const char *chdir = nullptr;
    const char *pidfile = nullptr;
};

// 0 options read, -1 show the usage on standard error and exit 2, 1 done (help, version).
int readoptions(int argc, char **argv, OPTIONS &o) {
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (strcmp(a, "--daemon") == 0) {
            o.detach = true;
        } else if (strcmp(a, "--check") == 0) {
            o.check = true;
        } else if ((strcmp(a, "-C") == 0 || strcmp(a, "--chdir") == 0) && i + 1 < argc) {
            o.chdir = argv[++i];
        } else if (strcmp(a, "--pidfile") == 0 && i + 1 < argc) {
            o.pidfile = argv[++i];
        } else if (strcmp(a, "--help") == 0) {
            usage(stdout);
            return 1;
        } else if (strcmp(a, "--version") == 0) {
            printf("%s\n", velmorand::SERVER_STRING);
            return 1;
        } else {
            return -1;
        }
    }
    if (o.pidfile != nullptr && !o.detach) return -1;
    if (o.check && o.detach) return -1;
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

// When the descriptor limit in force cannot cover SERVER_MAXCONN, the
// warning that says so, in what; false when it can.
bool descriptorshort(char (&what)[300]) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
    int slots = velmorand::config.server_maxconn;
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

// ---- --check ----------------------------------------------------------------------

struct CHECK {
    const char *file;
    bool announced = false;  // the "reading" line is out
    int errors = 0;
    int warnings = 0;
};

void problem(CHECK &c, bool error, int line, const char *format, const char *detail) {
    if (line > 0) printf("%s:%d: %s: ", c.file, line, error ? "error" : "warning");
    else printf("%s: %s: ", c.file, error ? "error" : "warning");
    printf(format, detail);
    printf("\n");
    ++(error ? c.errors : c.warnings);
}

void announce(CHECK &c) {
    if (c.announced) return;
    c.announced = true;
    printf("velmorand: reading %s\n", c.file);
}

void visitline(const velmorand::CONFIG_LINE &line, void *ctx) {
    CHECK &c = *static_cast<CHECK *>(ctx);
    c.file = velmorand::config.config_filename;
    announce(c);
    switch (line.verdict) {
        case velmorand::CONFIG_NOT_LETTER:
            problem(c, true, line.number,
                    "line ignored: it does not begin with a letter "
                    "(a key begins the line, no blanks before it): '%s'",
                    line.text);
            break;
        case velmorand::CONFIG_NO_EQUALS:
            problem(c, true, line.number, "line ignored: no \"=\" (write NAME = \"value\"): '%s'", line.text);
            break;
        case velmorand::CONFIG_UNKNOWN_KEY:
            if (strchr(line.key, '\t') != nullptr)
                problem(c, true, line.number,
                        "line ignored: a tab before \"=\" (only spaces may stand there): '%s'", line.text);
            else
                problem(c, true, line.number,
                        "line ignored: unknown key '%s' (keys are upper case, "
                        "like SERVER_PORT)",
                        line.key);
            break;
        case velmorand::CONFIG_SET:
            if (!line.quoted)
                problem(c, false, line.number, "value not in double quotes (read as written): '%s'",
                        line.text);
            if (line.problem != nullptr) problem(c, line.error != 0, line.number, "%s", line.problem);
            break;
        default: break;
    }
}

void checkdirectory(CHECK &c, const char *key, const char *dir, bool writable) {
    struct stat st;
    const char *reason = nullptr;
    if (stat(dir, &st) != 0) reason = errortext(errno);
    else if (!S_ISDIR(st.st_mode)) reason = "not a directory";
    char what[600];
    if (reason != nullptr) {
        snprintf(what, sizeof what, "%s '%s' is not a directory: %s", key, dir, reason);
        problem(c, true, 0, "%s", what);
        return;
    }
    if (writable && access(dir, W_OK | X_OK) != 0) {
        snprintf(what, sizeof what, "%s '%s' is not writable (the logs are written there): %s", key, dir,
                 errortext(errno));
        problem(c, true, 0, "%s", what);
    }
}

void checklogs(CHECK &c) {
    static const char *const logs[] = {"access.log", "error.log"};
    for (const char *name : logs) {
        int failure = velmorand::logfile_problem(name);
        if (failure == 0) continue;
        char what[400];
        snprintf(what, sizeof what, "the log file %s/%s cannot be opened for appending: %s",
                 velmorand::config.server_etc_dir, name, errortext(failure));
        problem(c, true, 0, "%s", what);
    }
}

void checkhostname(CHECK &c) {
    const char *name = velmorand::config.server_hostname;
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
    snprintf(what, sizeof what, "SERVER_HOSTNAME '%s' does not resolve to an IPv4 address: %s", name,
             gai_strerror(rc));
    problem(c, true, 0, "%s", what);
}

void checkmimetypes(CHECK &c) {
    const char *file = velmorand::config_mimetypes();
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
    if (descriptorshort(what)) problem(c, false, 0, "%s", what);
}

void printvalues() {
    const velmorand::CONFIG &k = velmorand::config;
    printf("SERVER_BASE_DIR  = \"%s\"\n", k.server_base_dir);
    printf("SERVER_BIN_DIR   = \"%s\"\n", k.server_bin_dir);
    printf("SERVER_CGI_DIR   = \"%s\"\n", k.server_cgi_dir);
    printf("SERVER_ETC_DIR   = \"%s\"\n", k.server_etc_dir);
    printf("SERVER_HTTP_DIR  = \"%s\"\n", k.server_htdocs_dir);
    printf("SERVER_LOGLEVEL  = \"%d\"\n", k.server_loglevel);
    printf("SERVER_HOSTNAME  = \"%s\"\n", k.server_hostname);
    printf("SERVER_PORT      = \"%u\"\n", static_cast<unsigned short>(k.server_port));
    printf("SERVER_MAXCONN   = \"%d\"\n", k.server_maxconn);
    printf("SERVER_MAXIDLE   = \"%d\"\n", k.server_maxidle);
    printf("SERVER_MIMETYPES = \"%s\"\n", velmorand::config_mimetypes());
}

int check() {
    CHECK c;
    c.file = "httpd.cfg";
    int rc = velmorand::config_walk(visitline, &c);
    if (rc < 0) {
        printf("velmorand: the working directory cannot be read in 253 characters\n");
        return 1;
    }
    c.file = velmorand::config.config_filename;
    if (rc == 1)
        problem(c, false, 0, "%s",
                "no httpd.cfg found (looked in ., ../etc and the etc directory); "
                "the server would write one with the defaults shown below");
    else announce(c);
    const velmorand::CONFIG &k = velmorand::config;
    checkdirectory(c, "SERVER_ETC_DIR", k.server_etc_dir, true);
    checkdirectory(c, "SERVER_HTTP_DIR", k.server_htdocs_dir, false);
    checkdirectory(c, "SERVER_CGI_DIR", k.server_cgi_dir, false);
    checklogs(c);
    checkhostname(c);
    checkmimetypes(c);
    checkdescriptors(c);
    printvalues();
    if (c.errors == 0) printf("velmorand: configuration %s is ok (%d warnings)\n", c.file, c.warnings);
    else printf("velmorand: configuration %s has %d errors and %d warnings\n", c.file, c.errors, c.warnings);
    return c.errors == 0 ? 0 : 1;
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

// Removed on a clean stop, unless another process has written it since.
void removepidfile(const char *pidfile) {
    FILE *f = fopen(pidfile, "re");
    if (f == nullptr) return;
    long pid = 0;
    bool ours = fscanf(f, "%ld", &pid) == 1 && pid == static_cast<long>(getpid());
    fclose(f);
    if (ours) unlink(pidfile);
}

}  // namespace

int main(int argc, char **argv) {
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

    // A relative pid file name is taken in the directory the server runs in
    // (after --chdir), which it never leaves.
    snprintf(velmorand::program_name, sizeof velmorand::program_name, "%s", argv[0]);
    raisedescriptorlimit();
    velmorand::init();  // start-up failures end the process here (status 1), on the terminal
    char what[300];
    if (descriptorshort(what)) fprintf(stderr, "Warning: %s\n", what);
    if (o.detach) detach(o.pidfile);
    velmorand::accept_loop(nullptr);
    velmorand::cgi_endall();
    if (o.pidfile != nullptr) removepidfile(o.pidfile);
    return 0;
}
