// Configuration: the directories derived from the working directory, and the
// file httpd.cfg, found in one of three places or written with the defaults.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>

#include "core.h"
#include "velmorand.h"

namespace velmorand {

using FILEPTR = std::unique_ptr<FILE, decltype([](FILE *f) { fclose(f); })>;

// Base directory: the working directory cut at its last "/".  False when the
// working directory cannot be had in 253 characters.
static bool derivebase(CONFIG &k) {
    char cwd[sizeof k.server_base_dir - 1];
    if (getcwd(cwd, sizeof cwd) == nullptr) return false;
    char *slash = strrchr(cwd, '/');
    if (slash == nullptr) copyfield(k.server_base_dir, "/usr/local/httpd");
    else {
        *slash = '\0';
        copyfield(k.server_base_dir, cwd);
    }
    return true;
}

static void derivedirectories(CONFIG &k) {
    const char *base = k.server_base_dir;
    snprintf(k.server_bin_dir, sizeof k.server_bin_dir - 1, "%s/bin", base);
    snprintf(k.server_cgi_dir, sizeof k.server_cgi_dir - 1, "%s/cgi-bin", base);
    snprintf(k.server_etc_dir, sizeof k.server_etc_dir - 1, "%s/etc", base);
    snprintf(k.server_htdocs_dir, sizeof k.server_htdocs_dir - 1, "%s/htdocs", base);
    fixslashes(k.server_base_dir);
    fixslashes(k.server_bin_dir);
    fixslashes(k.server_cgi_dir);
    fixslashes(k.server_etc_dir);
    fixslashes(k.server_htdocs_dir);
}

static void setdefaults(CONFIG &k) {
    k.server_loglevel = 1;
    copyfield(k.server_hostname, "any");
    k.server_port = 80;
    k.server_maxconn = 50;
    k.server_maxidle = 120;
}

// Tries the three places in order; config_filename holds the one that opened.
static FILEPTR openconfig(CONFIG &k) {
    snprintf(k.config_filename, sizeof k.config_filename - 1, "httpd.cfg");
    if (FILE *f = fopen(k.config_filename, "re")) return FILEPTR(f);
    snprintf(k.config_filename, sizeof k.config_filename - 1, "../etc/httpd.cfg");
    fixslashes(k.config_filename);
    if (FILE *f = fopen(k.config_filename, "re")) return FILEPTR(f);
    snprintf(k.config_filename, sizeof k.config_filename - 1, "%s/httpd.cfg", k.server_etc_dir);
    fixslashes(k.config_filename);
    return FILEPTR(fopen(k.config_filename, "re"));
}

// The values in force, as the new file holds them; false when a write
// failed (stdio keeps the error until fclose, which the caller checks too).
static bool printconfig(FILE *f) {
    fprintf(f, "# This file contains system settings for Velmorand.\n\n");
    fprintf(f, "SERVER_BASE_DIR = \"%s\"\n", config.server_base_dir);
    fprintf(f, "SERVER_BIN_DIR  = \"%s\"\n", config.server_bin_dir);
    fprintf(f, "SERVER_CGI_DIR  = \"%s\"\n", config.server_cgi_dir);
    fprintf(f, "SERVER_ETC_DIR  = \"%s\"\n", config.server_etc_dir);
    fprintf(f, "SERVER_HTTP_DIR = \"%s\"\n", config.server_htdocs_dir);
    fprintf(f, "SERVER_LOGLEVEL = \"%d\"\n", config.server_loglevel);
    fprintf(f, "SERVER_HOSTNAME = \"%s\"\n", config.server_hostname);
    fprintf(f, "SERVER_PORT     = \"%u\"\n", static_cast<unsigned short>(config.server_port));
    fprintf(f, "SERVER_MAXCONN  = \"%d\"\n", config.server_maxconn);
    fprintf(f, "SERVER_MAXIDLE  = \"%d\"\n", config.server_maxidle);
    return fflush(f) == 0 && ferror(f) == 0 && fsync(fileno(f)) == 0;
}

// Removes the temporary file of a write that failed; false, with errno as the
// failure left it.
static bool dropwrite(const char *temporary, int failure) {
    unlink(temporary);
    errno = failure;
    return false;
}

// Writes the file under a name of its own in the same directory, so that a
// full disk or a size limit never leaves a truncated httpd.cfg for the next
// start to read; only a whole file takes the real name, and never in place
// of a file that appeared meanwhile.  True, or false with errno set and the
// temporary file gone.
static bool writewhole(const char *path) {
    char temporary[sizeof config.config_filename + 16];  // room for "." and any process id
    snprintf(temporary, sizeof temporary, "%s.%d", path, static_cast<int>(getpid()));
    unlink(temporary);  // a leftover of an earlier process with this id
    int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    FILE *f = fdopen(fd, "w");
    if (f == nullptr) {
        int failure = errno;
        close(fd);
        return dropwrite(temporary, failure);
    }
    bool printed = printconfig(f);
    int failure = errno;
    if (fclose(f) != 0 && printed) return dropwrite(temporary, errno);
    if (!printed) return dropwrite(temporary, failure);
    if (renameat2(AT_FDCWD, temporary, AT_FDCWD, path, RENAME_NOREPLACE) != 0)
        return dropwrite(temporary, errno);
    return true;
}

// Writes a new file with the values in force; an existing file is never
// overwritten.  0, or -1 with the failure already reported (on stdout after
// the progress text, and in the error log).
static int writeconfig() {
    struct stat st;
    if (stat(config.server_etc_dir, &st) != 0) {
        logerror("ERROR: Directory '%s' does not exist.  Failed to create configuration file.",
                 config.server_etc_dir);
        // That log is in the missing directory: the operator reads it here.
        fprintf(stderr,
                "velmorand: no httpd.cfg found (in ., ../etc and '%s'), and the directory '%s' does not "
                "exist: create it (mkdir '%s') and put httpd.cfg there, or start from the tree's bin/\n",
                config.server_etc_dir, config.server_etc_dir, config.server_etc_dir);
        return -1;
    }
    printf("Creating configuration file...");
    fflush(stdout);
    logaccess(1, "Creating configuration file...");
    snprintf(config.config_filename, sizeof config.config_filename - 1, "%s/httpd.cfg",
             config.server_etc_dir);
    fixslashes(config.config_filename);
    errno = 0;
    if (!writewhole(config.config_filename)) {
        const char *why = strerror(errno);  // NOLINT(concurrency-mt-unsafe): start-up, before any thread
        printf("failed: %s\n", why);
        logerror("ERROR: Could not write configuration file '%s': %s", config.config_filename, why);
        return -1;
    }
    printf("done.\n");
    return 0;
}

// A number as strtol reads it in base 10, saturated at the 32-bit limits;
// its low 16 bits go into the field.
static short number(const char *value) {
    long v = strtol(value, nullptr, 10);
    v = v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v;
    return static_cast<short>(static_cast<unsigned short>(static_cast<unsigned long>(v) & 0xFFFF));
}

// Trims the value: spaces at both ends, then double quotes at both ends.
static char *trimvalue(char *value) {
    while (*value == ' ') ++value;
    size_t n = strlen(value);
    while (n > 0 && value[n - 1] == ' ') value[--n] = '\0';
    while (*value == '"') ++value;
    n = strlen(value);
    while (n > 0 && value[n - 1] == '"') value[--n] = '\0';
    return value;
}

// How the double quotes of a value (its leading spaces gone) stand: a quote
// at one end only ("8080 or 8080"), which the trim drops all the same; or an
// opening quote closed before the end ("8080" # web), whose closing quote
// and what follows it stay in the value, since a value holds no comment.
static void quotes(const char *value, CONFIG_LINE &line) {
    size_t n = strlen(value);
    while (n > 0 && value[n - 1] == ' ') --n;
    bool opens = n > 0 && value[0] == '"';
    bool closes = n > (opens ? 1U : 0U) && value[n - 1] == '"';
    const char *inner = opens ? static_cast<const char *>(memchr(value + 1, '"', n - 1)) : nullptr;
    line.quoted = opens ? 1 : 0;
    line.trailing = opens && !closes && inner != nullptr ? 1 : 0;
    line.unpaired = opens != closes && line.trailing == 0 ? 1 : 0;
}

// Everything one reading keeps beside the record: the key outside it, what
// the start refuses, and which line set each key.
struct KEY {
    const char *name;
    char *text;                            // a text key's field, or null
    size_t limit;                          // its longest value
    short *number;                         // a number key's field, or null
    const char *const *choices = nullptr;  // the values a choice key may take, the first its default
    int *refusedchoice = nullptr;          // the line in force that named none of them, or 0
};

constexpr int KEYCOUNT = 13;

constexpr const char *HTTPMODES[] = {"classic", "standard", nullptr};
constexpr const char *LOGFORMATS[] = {"classic", "combined", nullptr};

// The keys, with the fields of s they fill.
static void keys(CONFIG_SETTINGS &s, KEY (&out)[KEYCOUNT]) {
    CONFIG &k = s.config;
    // clang-format off
    const KEY table[KEYCOUNT] = {
        {"SERVER_BASE_DIR",  k.server_base_dir,   sizeof k.server_base_dir - 1,   nullptr},
        {"SERVER_BIN_DIR",   k.server_bin_dir,    sizeof k.server_bin_dir - 1,    nullptr},
        {"SERVER_CGI_DIR",   k.server_cgi_dir,    sizeof k.server_cgi_dir - 1,    nullptr},
        {"SERVER_ETC_DIR",   k.server_etc_dir,    sizeof k.server_etc_dir - 1,    nullptr},
        {"SERVER_HTTP_DIR",  k.server_htdocs_dir, sizeof k.server_htdocs_dir - 1, nullptr},
        {"SERVER_HOSTNAME",  k.server_hostname,   sizeof k.server_hostname - 1,   nullptr},
        {"SERVER_MIMETYPES", s.mimetypes,         sizeof s.mimetypes - 1,         nullptr},
        {"SERVER_LOGLEVEL",  nullptr, 0, &k.server_loglevel},
        {"SERVER_MAXCONN",   nullptr, 0, &k.server_maxconn},
        {"SERVER_PORT",      nullptr, 0, &k.server_port},
        {"SERVER_MAXIDLE",   nullptr, 0, &k.server_maxidle},
        {"SERVER_HTTP_MODE", s.httpmode,  sizeof s.httpmode - 1,  nullptr, HTTPMODES,  &s.httpmodeline},
        {"SERVER_LOGFORMAT", s.logformat, sizeof s.logformat - 1, nullptr, LOGFORMATS, &s.logformatline},
    };
    // clang-format on
    std::copy(std::begin(table), std::end(table), std::begin(out));
}

// The index of a key in keys(), or -1.
static int keyindex(const KEY (&table)[KEYCOUNT], const char *name) {
    for (int i = 0; i < KEYCOUNT; ++i)
        if (strcmp(name, table[i].name) == 0) return i;
    return -1;
}

// A port: optional leading white space, then only digits, 1 to 65535.
static bool isport(const char *value) {
    while (isspace(static_cast<unsigned char>(*value))) ++value;
    if (!isdigit(static_cast<unsigned char>(*value))) return false;
    long v = 0;
    for (; isdigit(static_cast<unsigned char>(*value)); ++value) {
        v = v * 10 + (*value - '0');
        if (v > 65535) return false;
    }
    return *value == '\0' && v >= 1;
}

// The text of a judgement on one line; problem points into it.
using JUDGEMENT = char[200];

static void verdict(CONFIG_LINE &line, JUDGEMENT &text, int error) {
    line.problem = text;
    line.error = error;
}

// What a number key's value turns into when that is not what it says.
static void judgenumber(CONFIG_LINE &line, JUDGEMENT &text) {
    const char *value = line.value;
    if (strcmp(line.key, "SERVER_PORT") == 0) {
        if (!isport(value)) {
            snprintf(text, sizeof text,
                     "SERVER_PORT \"%.60s\" is not a number from 1 to 65535: the server does not start",
                     value);
            verdict(line, text, 1);
            line.refuses = 1;
        }
        return;
    }
    char *end = nullptr;
    errno = 0;
    long v = strtol(value, &end, 10);
    if (errno == ERANGE || v < SHRT_MIN || v > SHRT_MAX) {
        snprintf(text, sizeof text, "%s \"%.60s\" is out of range %d..%d: stored as %d", line.key, value,
                 SHRT_MIN, SHRT_MAX, number(value));
        verdict(line, text, 1);
    } else if (end == value || *end != '\0') {
        snprintf(text, sizeof text, "%s \"%.60s\" is not a whole number: read as %ld", line.key, value, v);
        verdict(line, text, 1);
    } else if (strcmp(line.key, "SERVER_MAXCONN") == 0 && (v < 1 || v > MAXSLOTS)) {
        snprintf(text, sizeof text, "SERVER_MAXCONN is held to 1..%d: %d", MAXSLOTS, v < 1 ? 1 : MAXSLOTS);
        verdict(line, text, 0);
    }
}

// A choice key names one of its choices, or the start keeps the default.
static bool ischoice(const KEY &key, const char *value) {
    for (const char *const *c = key.choices; *c != nullptr; ++c)
        if (strcmp(value, *c) == 0) return true;
    return false;
}

static void judgechoice(const KEY &key, CONFIG_LINE &line, JUDGEMENT &text) {
    snprintf(text, sizeof text, "%s \"%.60s\" is neither \"%s\" nor \"%s\": \"%s\" is in force", line.key,
             line.value, key.choices[0], key.choices[1], key.choices[0]);
    verdict(line, text, 1);
}

// What the value of a known key turns into, judged once for the check and
// the start alike: the judgement goes into line (problem, error, refuses).
static void judge(const KEY &key, CONFIG_LINE &line, JUDGEMENT &text) {
    if (key.number != nullptr) {
        judgenumber(line, text);
    } else if (key.choices != nullptr) {
        if (!ischoice(key, line.value)) judgechoice(key, line, text);
    } else if (strlen(line.value) > key.limit) {
        snprintf(text, sizeof text, "%s value longer than %zu characters: cut", line.key, key.limit);
        verdict(line, text, 1);
    }
}

static void setkey(const KEY &key, const char *value) {
    if (key.number != nullptr) {
        *key.number = number(value);
        return;
    }
    size_t i = 0;
    for (; i < key.limit && value[i] != '\0'; ++i) key.text[i] = value[i];
    for (; i < key.limit; ++i) key.text[i] = '\0';
}

// One line of the file: "NAME = value".  Lines that do not begin with a letter,
// and lines without "=", are ignored.  The name and the value are cut from a
// copy in work, so line.text stays whole.
static void parseline(char *text, char (&work)[512], CONFIG_LINE &line) {
    striprn(text);
    line.text = text;
    if (!isalpha(static_cast<unsigned char>(text[0]))) {
        line.verdict = text[0] == '\0' || text[0] == '#' ? CONFIG_BLANK : CONFIG_NOT_LETTER;
        return;
    }
    if (strchr(text, '=') == nullptr) {
        line.verdict = CONFIG_NO_EQUALS;
        return;
    }
    copyfield(work, text);
    char *equals = strchr(work, '=');
    *equals = '\0';
    size_t n = strlen(work);
    while (n > 0 && work[n - 1] == ' ') work[--n] = '\0';
    line.key = work;
    char *value = equals + 1;
    while (*value == ' ') ++value;
    quotes(value, line);
    line.value = trimvalue(value);
    line.verdict = CONFIG_UNKNOWN_KEY;
}

// The line set by a known key: its field takes the value, and the reading
// notes what the start makes of it.
static void takeline(CONFIG_SETTINGS &s, int (&setby)[KEYCOUNT], CONFIG_LINE &line, JUDGEMENT &text) {
    KEY table[KEYCOUNT];
    keys(s, table);
    int i = keyindex(table, line.key);
    if (i < 0) return;
    line.verdict = CONFIG_SET;
    line.overrides = setby[i];
    setby[i] = line.number;
    judge(table[i], line, text);
    if (table[i].choices != nullptr) {
        bool named = ischoice(table[i], line.value);
        *table[i].refusedchoice = named ? 0 : line.number;
        setkey(table[i], named ? line.value : table[i].choices[0]);
        return;
    }
    setkey(table[i], line.value);
    if (strcmp(line.key, "SERVER_PORT") == 0) {
        s.refusedline = line.refuses != 0 ? line.number : 0;
        copyfield(s.refusedvalue, line.refuses != 0 ? line.value : "");
    }
    if (strcmp(line.key, "SERVER_HOSTNAME") == 0) s.hostnameline = line.number;
}

// Reads every line; a line longer than the buffer is read in pieces, each
// parsed on its own, all with the number of the line they belong to.
static void readconfig(FILE *f, CONFIG_SETTINGS &s, config_visit visit, void *ctx) {
    char text[512];
    char work[512];
    int setby[KEYCOUNT] = {};
    int number = 1;
    while (fgets(text, 511, f) != nullptr) {
        bool ended = strchr(text, '\n') != nullptr;
        CONFIG_LINE line{};
        line.number = number;
        parseline(text, work, line);
        JUDGEMENT judgement;
        if (line.verdict == CONFIG_UNKNOWN_KEY) takeline(s, setby, line, judgement);
        if (line.verdict != CONFIG_BLANK && line.verdict != CONFIG_SET && s.ignored++ == 0)
            s.firstignored = number;
        if (visit != nullptr) visit(line, ctx);
        if (ended) ++number;
    }
}

// The settings of the server's start, kept for config_verify and config_mimetypes.
static CONFIG_SETTINGS live;

// The whole reading into s, shared by the server's start (publish: s is the
// live reading, config follows it, and a missing file is written with the
// defaults) and the check, which reads into a record of its own.
static int loadconfig(CONFIG_SETTINGS &s, config_visit visit, void *ctx, bool publish) {
    memset(&s, 0, sizeof s);
    if (publish) memset(&config, 0, sizeof config);
    if (!derivebase(s.config)) {
        memset(&s, 0, sizeof s);
        return -1;
    }
    derivedirectories(s.config);
    setdefaults(s.config);
    copyfield(s.httpmode, HTTPMODES[0]);
    copyfield(s.logformat, LOGFORMATS[0]);
    if (publish) config = s.config;  // the logs of a new file's writing see the derived directory
    FILEPTR f = openconfig(s.config);
    if (!f) return publish ? writeconfig() : 1;
    readconfig(f.get(), s, visit, ctx);
    if (s.config.server_maxconn < 1) s.config.server_maxconn = 1;
    if (s.config.server_maxconn > MAXSLOTS) s.config.server_maxconn = MAXSLOTS;
    if (publish) config = s.config;
    return 0;
}

int config_walk(config_visit visit, void *ctx, CONFIG_SETTINGS &into) {
    return loadconfig(into, visit, ctx, false);
}

const char *config_mimetypes() { return live.mimetypes; }

// A choice key whose line in force names no choice: the server starts with
// the default, and the administrator hears which line was passed over.
static void saychoice(const char *key, int line, const char *inforce) {
    if (line == 0) return;
    fprintf(stderr, "Warning: %s in %s line %d names no known choice: \"%s\" is in force\n", key,
            config.config_filename, line, inforce);
    logerror("WARNING: %s in %s line %d names no known choice: \"%s\" is in force", key,
             config.config_filename, line, inforce);
}

int config_verify() {
    // Ignored lines do not stop the server, but the administrator who wrote
    // them hears of it once, and where to look.
    if (live.ignored > 0)
        fprintf(stderr,
                "Warning: %s: %d line%s ignored (the first: line %d); run 'velmorand --check' to see why\n",
                config.config_filename, live.ignored, live.ignored > 1 ? "s" : "", live.firstignored);
    saychoice("SERVER_HTTP_MODE", live.httpmodeline, live.httpmode);
    saychoice("SERVER_LOGFORMAT", live.logformatline, live.logformat);
    if (live.refusedline == 0) return 0;
    fprintf(stderr, "Invalid SERVER_PORT \"%s\" in %s line %d: a port is a number from 1 to 65535\n",
            live.refusedvalue, config.config_filename, live.refusedline);
    logerror("ERROR: Invalid SERVER_PORT \"%s\" in %s line %d", live.refusedvalue, config.config_filename,
             live.refusedline);
    return -1;
}

int config_read() {
    int rc = loadconfig(live, nullptr, nullptr, true);
    servermode = modeof(live.httpmode, live.logformat);
    return rc;
}

MODE modeof(const char *httpmode, const char *logformat) {
    MODE m{};
    if (strcmp(httpmode, "standard") == 0) {
        m.realstatus = m.headasget = m.persistence = m.exactframing = true;
        m.validators = m.ranges = m.slashredirect = m.plusisplus = true;
        m.typesanycase = m.readableindex = m.cgiheads = true;
    }
    m.combinedlog = strcmp(logformat, "combined") == 0;
    return m;
}

MODE servermode{};

void sayunresolvedhost() {
    char where[300];
    if (live.hostnameline > 0)
        snprintf(where, sizeof where, "%s line %d", config.config_filename, live.hostnameline);
    else snprintf(where, sizeof where, "the defaults");
    fprintf(stderr, "SERVER_HOSTNAME \"%s\" in %s does not resolve to an IPv4 address\n",
            config.server_hostname, where);
    logerror("ERROR: SERVER_HOSTNAME \"%s\" in %s does not resolve to an IPv4 address",
             config.server_hostname, where);
}

}  // namespace velmorand
