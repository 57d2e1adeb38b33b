// Configuration: the directories derived from the working directory, and the
// file httpd.cfg, found in one of three places or written with the defaults.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core.h"
#include "velmorand.h"

namespace velmorand {

using FILEPTR = std::unique_ptr<FILE, decltype([](FILE *f) { fclose(f); })>;

// Base directory: the working directory cut at its last "/".  False when the
// working directory cannot be had in 253 characters.
static bool derivebase() {
    char cwd[sizeof config.server_base_dir - 1];
    if (getcwd(cwd, sizeof cwd) == nullptr) return false;
    char *slash = strrchr(cwd, '/');
    if (slash == nullptr) copyfield(config.server_base_dir, "/usr/local/httpd");
    else {
        *slash = '\0';
        copyfield(config.server_base_dir, cwd);
    }
    return true;
}

static void derivedirectories() {
    const char *base = config.server_base_dir;
    snprintf(config.server_bin_dir, sizeof config.server_bin_dir - 1, "%s/bin", base);
    snprintf(config.server_cgi_dir, sizeof config.server_cgi_dir - 1, "%s/cgi-bin", base);
    snprintf(config.server_etc_dir, sizeof config.server_etc_dir - 1, "%s/etc", base);
    snprintf(config.server_htdocs_dir, sizeof config.server_htdocs_dir - 1, "%s/htdocs", base);
    fixslashes(config.server_base_dir);
    fixslashes(config.server_bin_dir);
    fixslashes(config.server_cgi_dir);
    fixslashes(config.server_etc_dir);
    fixslashes(config.server_htdocs_dir);
}

static void setdefaults() {
    config.server_loglevel = 1;
    copyfield(config.server_hostname, "any");
    config.server_port = 80;
    config.server_maxconn = 50;
    config.server_maxidle = 120;
}

// Tries the three places in order; config_filename holds the one that opened.
static FILEPTR openconfig() {
    snprintf(config.config_filename, sizeof config.config_filename - 1, "httpd.cfg");
    if (FILE *f = fopen(config.config_filename, "re")) return FILEPTR(f);
    snprintf(config.config_filename, sizeof config.config_filename - 1, "../etc/httpd.cfg");
    fixslashes(config.config_filename);
    if (FILE *f = fopen(config.config_filename, "re")) return FILEPTR(f);
    snprintf(config.config_filename, sizeof config.config_filename - 1, "%s/httpd.cfg",
             config.server_etc_dir);
    fixslashes(config.config_filename);
    return FILEPTR(fopen(config.config_filename, "re"));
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

// A value with a double quote at one end only ("8080 or 8080"): the trim
// drops it all the same, but the writer may have meant more text.
static bool unpairedquote(const char *value) {
    size_t n = strlen(value);
    while (n > 0 && value[n - 1] == ' ') --n;
    bool opens = n > 0 && value[0] == '"';
    bool closes = n > (opens ? 1U : 0U) && value[n - 1] == '"';
    return opens != closes;
}

// Keys whose value is kept outside the exported record: read at start-up by
// the subsystem that needs it.
static char mimetypes_file[255];  // SERVER_MIMETYPES: a mime.types file, or empty

// The last SERVER_PORT line that is not a port, kept for the start-up refusal.
static int badport_line;
static char badport_value[64];
// Lines the reader ignored: how many, and the first, for the start-up hint.
static int ignored_lines;
static int first_ignored;

struct TEXTKEY {
    const char *key;
    char *field;
    size_t limit;
};

static bool textkey(const char *name, TEXTKEY *out) {
    // clang-format off
    const TEXTKEY texts[] = {
        {"SERVER_BASE_DIR", config.server_base_dir, sizeof config.server_base_dir - 1},
        {"SERVER_BIN_DIR", config.server_bin_dir, sizeof config.server_bin_dir - 1},
        {"SERVER_CGI_DIR", config.server_cgi_dir, sizeof config.server_cgi_dir - 1},
        {"SERVER_ETC_DIR", config.server_etc_dir, sizeof config.server_etc_dir - 1},
        {"SERVER_HTTP_DIR", config.server_htdocs_dir, sizeof config.server_htdocs_dir - 1},
        {"SERVER_HOSTNAME", config.server_hostname, sizeof config.server_hostname - 1},
        {"SERVER_MIMETYPES", mimetypes_file, sizeof mimetypes_file - 1},
    };
    // clang-format on
    for (const TEXTKEY &t : texts)
        if (strcmp(name, t.key) == 0) {
            *out = t;
            return true;
        }
    return false;
}

static short *numberkey(const char *name) {
    if (strcmp(name, "SERVER_LOGLEVEL") == 0) return &config.server_loglevel;
    if (strcmp(name, "SERVER_MAXCONN") == 0) return &config.server_maxconn;
    if (strcmp(name, "SERVER_PORT") == 0) return &config.server_port;
    if (strcmp(name, "SERVER_MAXIDLE") == 0) return &config.server_maxidle;
    return nullptr;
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

// What the value of a known key turns into, judged by the rules above; the
// judgement goes into line (problem, error).  problem points into text.
static void judge(CONFIG_LINE &line, char (&text)[160]) {
    const char *value = line.value;
    TEXTKEY t;
    if (textkey(line.key, &t)) {
        if (strlen(value) > t.limit) {
            snprintf(text, sizeof text, "value longer than %zu characters: cut", t.limit);
            line.problem = text;
            line.error = 1;
        }
        return;
    }
    if (strcmp(line.key, "SERVER_PORT") == 0) {
        if (!isport(value)) {
            snprintf(text, sizeof text, "SERVER_PORT \"%.60s\" is not a number from 1 to 65535", value);
            line.problem = text;
            line.error = 1;
        }
        return;
    }
    char *end = nullptr;
    errno = 0;
    long v = strtol(value, &end, 10);
    if (errno == ERANGE || v < SHRT_MIN || v > SHRT_MAX) {
        snprintf(text, sizeof text, "number out of range %d..%d: stored as %d", SHRT_MIN, SHRT_MAX,
                 number(value));
        line.problem = text;
        line.error = 1;
    } else if (end == value || *end != '\0') {
        snprintf(text, sizeof text, "not a whole number: read as %ld", v);
        line.problem = text;
        line.error = 1;
    } else if (strcmp(line.key, "SERVER_MAXCONN") == 0 && (v < 1 || v > MAXSLOTS)) {
        snprintf(text, sizeof text, "SERVER_MAXCONN is held to 1..%d: %d", MAXSLOTS, v < 1 ? 1 : MAXSLOTS);
        line.problem = text;
    }
}

// Sets the field that the key names; false for an unknown key.
static bool setkey(const char *name, const char *value) {
    TEXTKEY t;
    if (textkey(name, &t)) {
        size_t i = 0;
        for (; i < t.limit && value[i] != '\0'; ++i) t.field[i] = value[i];
        for (; i < t.limit; ++i) t.field[i] = '\0';
        return true;
    }
    short *field = numberkey(name);
    if (field == nullptr) return false;
    *field = number(value);
    return true;
}

// One line of the file: "NAME = value".  Lines that do not begin with a letter,
// and lines without "=", are ignored.  The verdict goes into line; the name
// and the value are cut from a copy in work, so line.text stays whole.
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
    line.quoted = value[0] == '"';
    line.unpaired = unpairedquote(value);
    value = trimvalue(value);
    line.value = value;
    line.verdict = setkey(work, value) ? CONFIG_SET : CONFIG_UNKNOWN_KEY;
}

// Reads every line; a line longer than the buffer is read in pieces, each
// parsed on its own, all with the number of the line they belong to.
static void readconfig(FILE *f, config_visit visit, void *ctx) {
    char text[512];
    char work[512];
    int number = 1;
    while (fgets(text, 511, f) != nullptr) {
        bool ended = strchr(text, '\n') != nullptr;
        CONFIG_LINE line{};
        line.number = number;
        parseline(text, work, line);
        char judgement[160];
        if (line.verdict == CONFIG_SET) judge(line, judgement);
        if (line.verdict == CONFIG_SET && strcmp(line.key, "SERVER_PORT") == 0) {
            if (line.error != 0) {
                badport_line = number;
                copyfield(badport_value, line.value);
            } else {
                badport_line = 0;
            }
        }
        if (line.verdict != CONFIG_BLANK && line.verdict != CONFIG_SET && ignored_lines++ == 0)
            first_ignored = number;
        if (visit != nullptr) visit(line, ctx);
        if (ended) ++number;
    }
}

// The whole reading, shared by the server's start and the check: writefile
// decides whether a missing file is written with the defaults.
static int loadconfig(config_visit visit, void *ctx, bool writefile) {
    memset(&config, 0, sizeof config);
    memset(mimetypes_file, 0, sizeof mimetypes_file);
    badport_line = 0;
    badport_value[0] = '\0';
    ignored_lines = first_ignored = 0;
    if (!derivebase()) {
        memset(&config, 0, sizeof config);
        return -1;
    }
    derivedirectories();
    setdefaults();
    FILEPTR f = openconfig();
    if (!f) return writefile ? writeconfig() : 1;
    readconfig(f.get(), visit, ctx);
    if (config.server_maxconn < 1) config.server_maxconn = 1;
    if (config.server_maxconn > MAXSLOTS) config.server_maxconn = MAXSLOTS;
    return 0;
}

int config_walk(config_visit visit, void *ctx) { return loadconfig(visit, ctx, false); }

const char *config_mimetypes() { return mimetypes_file; }

int config_verify() {
    // Ignored lines do not stop the server, but the administrator who wrote
    // them hears of it once, and where to look.
    if (ignored_lines > 0)
        fprintf(stderr,
                "Warning: %s: %d line%s ignored (the first: line %d); run 'velmorand --check' to see why\n",
                config.config_filename, ignored_lines, ignored_lines > 1 ? "s" : "", first_ignored);
    if (badport_line == 0) return 0;
    fprintf(stderr, "Invalid SERVER_PORT \"%s\" in %s line %d: a port is a number from 1 to 65535\n",
            badport_value, config.config_filename, badport_line);
    logerror("ERROR: Invalid SERVER_PORT \"%s\" in %s line %d", badport_value, config.config_filename,
             badport_line);
    return -1;
}

int config_read() { return loadconfig(nullptr, nullptr, true); }

}  // namespace velmorand
