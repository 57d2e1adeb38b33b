// Configuration: the directories derived from the working directory, and the
// file httpd.cfg, found in one of three places or written with the defaults.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "velmorand.h"

namespace velmorand {

using FILEPTR = std::unique_ptr<FILE, decltype([](FILE *f) { fclose(f); })>;

// Base directory: the working directory cut at its last "/".  False when the
// working directory cannot be had in 253 characters.
static bool derivebase() {
    char cwd[254];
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
    snprintf(config.server_bin_dir, 254, "%s/bin", base);
    snprintf(config.server_cgi_dir, 254, "%s/cgi-bin", base);
    snprintf(config.server_etc_dir, 254, "%s/etc", base);
    snprintf(config.server_htdocs_dir, 254, "%s/htdocs", base);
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
    snprintf(config.config_filename, 254, "httpd.cfg");
    if (FILE *f = fopen(config.config_filename, "re")) return FILEPTR(f);
    snprintf(config.config_filename, 254, "../etc/httpd.cfg");
    fixslashes(config.config_filename);
    if (FILE *f = fopen(config.config_filename, "re")) return FILEPTR(f);
    snprintf(config.config_filename, 254, "%s/httpd.cfg", config.server_etc_dir);
    fixslashes(config.config_filename);
    return FILEPTR(fopen(config.config_filename, "re"));
}

// Writes a new file with the values in force; an existing file is never
// overwritten.  0, or -1 with the failure already reported.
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
    snprintf(config.config_filename, 254, "%s/httpd.cfg", config.server_etc_dir);
    fixslashes(config.config_filename);
    int fd = open(config.config_filename, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    FILEPTR f(fdopen(fd, "w"));
    if (!f) {
        close(fd);
        return -1;
    }
    fprintf(f.get(), "# This file contains system settings for Velmorand.\n\n");
    fprintf(f.get(), "SERVER_BASE_DIR = \"%s\"\n", config.server_base_dir);
    fprintf(f.get(), "SERVER_BIN_DIR  = \"%s\"\n", config.server_bin_dir);
    fprintf(f.get(), "SERVER_CGI_DIR  = \"%s\"\n", config.server_cgi_dir);
    fprintf(f.get(), "SERVER_ETC_DIR  = \"%s\"\n", config.server_etc_dir);
    fprintf(f.get(), "SERVER_HTTP_DIR = \"%s\"\n", config.server_htdocs_dir);
    fprintf(f.get(), "SERVER_LOGLEVEL = \"%d\"\n", config.server_loglevel);
    fprintf(f.get(), "SERVER_HOSTNAME = \"%s\"\n", config.server_hostname);
    fprintf(f.get(), "SERVER_PORT     = \"%d\"\n", config.server_port);
    fprintf(f.get(), "SERVER_MAXCONN  = \"%d\"\n", config.server_maxconn);
    fprintf(f.get(), "SERVER_MAXIDLE  = \"%d\"\n", config.server_maxidle);
    f.reset();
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

// Sets the field that the key names; unknown keys are ignored.
static void setkey(const char *name, const char *value) {
    struct TEXTKEY {
        const char *key;
        char *field;
        size_t limit;
    };
    // clang-format off
    const TEXTKEY texts[] = {
        {"SERVER_BASE_DIR", config.server_base_dir, 254},
        {"SERVER_BIN_DIR", config.server_bin_dir, 254},
        {"SERVER_CGI_DIR", config.server_cgi_dir, 254},
        {"SERVER_ETC_DIR", config.server_etc_dir, 254},
        {"SERVER_HTTP_DIR", config.server_htdocs_dir, 254},
        {"SERVER_HOSTNAME", config.server_hostname, 63},
    };
    // clang-format on
    for (const TEXTKEY &t : texts) {
        if (strcmp(name, t.key) != 0) continue;
        size_t i = 0;
        for (; i < t.limit && value[i] != '\0'; ++i) t.field[i] = value[i];
        for (; i < t.limit; ++i) t.field[i] = '\0';
        return;
    }
    if (strcmp(name, "SERVER_LOGLEVEL") == 0) config.server_loglevel = number(value);
    else if (strcmp(name, "SERVER_MAXCONN") == 0) config.server_maxconn = number(value);
    else if (strcmp(name, "SERVER_PORT") == 0) config.server_port = number(value);
    else if (strcmp(name, "SERVER_MAXIDLE") == 0) config.server_maxidle = number(value);
}

// One line of the file: "NAME = value".  Lines that do not begin with a letter,
// and lines without "=", are ignored.
static void parseline(char *line) {
    striprn(line);
    if (!isalpha(static_cast<unsigned char>(line[0]))) return;
    char *equals = strchr(line, '=');
    if (equals == nullptr) return;
    *equals = '\0';
    size_t n = strlen(line);
    while (n > 0 && line[n - 1] == ' ') line[--n] = '\0';
    setkey(line, trimvalue(equals + 1));
}

static void readconfig(FILE *f) {
    char line[512];
    while (fgets(line, 511, f) != nullptr) parseline(line);
}

int config_read() {
    memset(&config, 0, sizeof config);
    if (!derivebase()) {
        memset(&config, 0, sizeof config);
        return -1;
    }
    derivedirectories();
    setdefaults();
    FILEPTR f = openconfig();
    if (!f) return writeconfig();
    readconfig(f.get());
    if (config.server_maxconn < 1) config.server_maxconn = 1;
    if (config.server_maxconn > 1000) config.server_maxconn = 1000;
    return 0;
}

}  // namespace velmorand
