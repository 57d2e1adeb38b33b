// The host's configuration check (--check, --strict), and the descriptor
// limit and error texts the host's start shares with it.

#include <netdb.h>
#include <pwd.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "check.h"
#include "velmorand.h"

namespace velmorand {

// The text of an error number.  The host asks only while it is the process's
// one thread (its options, --check, the moments before the server starts its
// threads), where strerror's shared buffer is safe.
const char *errortext(int error) {
    return strerror(error);  // NOLINT(concurrency-mt-unsafe): one thread, see above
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

namespace {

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

}  // namespace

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

}  // namespace velmorand
