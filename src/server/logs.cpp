// The access log and the error log.
//
// Runs on any thread, the stop line in a signal handler.  Writes no field of
// a slot: the logs' directory (init, before any other thread), the spare
// descriptor (lock-free), each thread's held access log and stamp, and the
// local offset the stop line's stamp is made with.

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "server.h"

namespace velmorand {

// Each line is written in a single append, so lines of threads that log at
// once never interleave, through a descriptor opened for it and closed after,
// or for the access log the thread's own held one (see heldaccess); either way
// the files may be rotated or removed while the server runs.  The logs'
// directory is held open from start-up, so each line looks up one name
// instead of walking the whole path.

static std::atomic<long> localoffset{0};  // seconds east of UTC, for the signal-safe stop line
static LOGLINE stopline;  // the stop line, prepared by init; its stamp is renewed when written

void logpathin(char (&path)[200], const char *etcdir, const char *name) {
    snprintf(path, sizeof path - 1, "%s/%s", etcdir, name);
    fixslashes(path);
}

void logpath(char (&path)[200], const char *name) { logpathin(path, config.server_etc_dir, name); }

// The logs' directory as init found it: its path with the final slash, and a
// descriptor of it (-1: none, every line then opens its whole path).  Set
// once by init before any other thread runs; read-only after.
static char logdir[200];
static size_t logdirlen = 0;
static int logdirfd = -1;

void holdlogdir() {
    char path[200];
    logpath(path, "");
    int fd = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    if (logdirfd >= 0) close(logdirfd);
    memcpy(logdir, path, sizeof logdir);
    logdirlen = strlen(logdir);
    logdirfd = fd;
}

// The name of path inside the held directory, or null when path lies
// elsewhere (the etc directory was set after start-up).  Signal-safe.
static const char *inlogdir(const char *path) {
    if (logdirfd < 0 || logdirlen == 0) return nullptr;
    for (size_t i = 0; i < logdirlen; ++i)
        if (path[i] != logdir[i]) return nullptr;
    for (const char *p = path + logdirlen; *p != '\0'; ++p)
        if (*p == '/') return nullptr;
    return path[logdirlen] != '\0' ? path + logdirlen : nullptr;
}

// Ends a line that an append on fd cut short with its own last byte: after
// an append the descriptor's offset is the end of its own bytes, whatever
// others appended since, and a byte overwritten takes no room that a full
// file system or a size limit could refuse.  (On Linux a positioned write
// through an appending descriptor would append, so appending is turned off.)
static void endcutline(int fd) {
    off_t end = lseek(fd, 0, SEEK_CUR);
    int flags = fcntl(fd, F_GETFL);
    if (end <= 0 || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_APPEND) != 0) return;
    ssize_t written = pwrite(fd, "\n", 1, end - 1);
    (void)written;  // nothing more can be done for the line
}

// One descriptor kept back for log lines (on /dev/null): a line that finds
// none free, even after waiting, closes it just before its own open, so that
// a busy page's line, say, is still written.  -1 while a writer has taken it,
// until the next line is written.  Lock-free, so signal handlers may use it.
static std::atomic<int> logspare{-1};

constexpr int LOGFLAGS = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;

// Opens path for appending, by its name in the held directory where it lies there.
static int openlog(const char *path) {
    const char *name = inlogdir(path);
    int dir = name != nullptr ? logdirfd : AT_FDCWD;
    const char *at = name != nullptr ? name : path;
    int fd = openwaiting(dir, at, LOGFLAGS, 0666);
    if (fd >= 0 || !nodescriptor(errno)) return fd;
    int spare = logspare.exchange(-1);
    if (spare < 0) return -1;
    close(spare);
    return openat(dir, at, LOGFLAGS, 0666);
}

static void keepspare() {
    if (logspare.load() >= 0) return;
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int none = -1;
    if (fd >= 0 && !logspare.compare_exchange_strong(none, fd)) close(fd);
}

// Appends a whole line in one write, or none of it; a write cut short (a
// full file system, a file size limit) is ended on the spot, so that the next
// record, of any writer, starts a line of its own.  Async-signal-safe.
static void appendline(const char *path, const char *line, size_t len) {
    int fd = openlog(path);
    if (fd < 0) return;
    ssize_t written = write(fd, line, len);
    // A log that cannot take the line drops it; a part of it is ended.
    if (written > 0 && static_cast<size_t>(written) < len) endcutline(fd);
    close(fd);
    keepspare();  // the number just freed, where the spare was taken
}

// Each thread holds a descriptor of the access log, the log written for
// every request, between its lines, with the file it was opened on.  A line
// first looks the name up: a log renamed or removed is so left at once, as
// one opened for every line would be, for the cost of a lookup instead of
// an open and a close.  The lookup asks for the inode alone: asking for the
// times would make the next append update them at fine grain, which costs
// more than the open it spares.  Each thread's own descriptor keeps the cut
// line's end exact (see endcutline); signal handlers and writelogline open
// the file as before.
static thread_local HELDFD heldaccess;

// Called when the thread's connection has ended: a thread waiting for its
// next client holds no log, so a removed log's space is given back once
// the connections being served have written their next line or ended.
void letgoofaccesslog() { heldaccess.drop(); }

// Whether the held descriptor is still of the file called name in the logs' directory.
static bool stillnamed(const HELDFD &held, const char *name) {
    struct statx now {};
    return held.fd >= 0 && statx(logdirfd, name, 0, STATX_INO, &now) == 0 &&
           (now.stx_mask & STATX_INO) != 0 &&
           held.holds(makedev(now.stx_dev_major, now.stx_dev_minor), now.stx_ino);
}

// Opens path afresh and holds it in place of the descriptor held; false
// (nothing held) when it cannot be opened.
static bool holdlog(HELDFD &held, const char *path) {
    held.drop();
    int fd = openlog(path);
    keepspare();
    if (fd < 0) return false;
    struct statx opened {};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_INO, &opened) != 0 || (opened.stx_mask & STATX_INO) == 0) {
        close(fd);
        return false;
    }
    held.hold(fd, makedev(opened.stx_dev_major, opened.stx_dev_minor), opened.stx_ino);
    return true;
}

// appendline() through the thread's held descriptor, for a connection
// thread of the pool (others, such as the one that starts the server, have
// no connection to let go of it with) and where path lies in the held logs'
// directory; a cut line is ended and its descriptor let go.
static void appendaccess(const char *path, const char *line, size_t len) {
    const char *name = inpool() ? inlogdir(path) : nullptr;
    if (name == nullptr) {
        appendline(path, line, len);
        return;
    }
    HELDFD &held = heldaccess;
    if (!stillnamed(held, name) && !holdlog(held, path))
        return;  // a log that cannot be opened drops the line
    ssize_t written = write(held.fd, line, len);
    if (written == static_cast<ssize_t>(len)) return;
    if (written > 0) endcutline(held.fd);  // which turned appending off
    held.drop();
}

// "%b %d %H:%M:%S" of the local time: always STAMPLEN characters, since the
// server never sets a locale.
constexpr size_t STAMPLEN = 15;

// A stamp's text as a thread last formatted it, and the second it shows.
struct STAMPTEXT {
    time_t second = -1;
    char text[100] = "";
};

// Each thread formats a stamp once a second: the C library converts local
// time under a lock of its own that every logging thread would wait on.
static const char *localstamp(STAMPTEXT &stamp, const char *format) {
    time_t now = time(nullptr);
    if (now != stamp.second) {
        struct tm local;
        localtime_r(&now, &local);
        localoffset.store(local.tm_gmtoff, std::memory_order_relaxed);
        strftime(stamp.text, sizeof stamp.text, format, &local);
        stamp.second = now;
    }
    return stamp.text;
}

static void logstamp(char (&stamp)[100]) {
    static thread_local STAMPTEXT text;
    memcpy(stamp, localstamp(text, "%b %d %H:%M:%S"), sizeof stamp);
}

// The one layout of a log line, "stamp - [level] message\n" in the access
// log or "stamp - message\n" in the error log, formatted into line for the
// log called name.  Only the formatted message is escaped (it carries client
// text: URIs, program names, a program's own output); the stamp, the level
// and the final LF are the server's own.
static void formatline(LOGLINE &line, const char *name, bool withlevel, int level, const char *format,
                       va_list ap) {
    logpath(line.path, name);
    char message[LOGMESSAGESIZE];
    vsnprintf(message, sizeof message - 1, format, ap);
    char stamp[100];
    logstamp(stamp);
    int head = withlevel ? snprintf(line.text, sizeof line.text, "%s - [%d] ", stamp, level)
                         : snprintf(line.text, sizeof line.text, "%s - ", stamp);
    size_t len = std::min(static_cast<size_t>(head < 0 ? 0 : head), sizeof line.text - 2);
    len += escapelogtext(line.text + len, sizeof line.text - 1 - len, message);
    line.text[len++] = '\n';
    line.text[len] = '\0';
    line.len = len;
}

void writelogline(const LOGLINE &line) {
    if (line.len > 0) appendline(line.path, line.text, line.len);
}

// Under the combined format access.log holds the responses' lines alone, for
// the analysers that read it: level 2's line (the request, which a response's
// line tells in full) gives way to them, and the other levels' lines go to
// error.log in its layout, as SERVER_LOGLEVEL says.
void logaccess(int loglevel, const char *format, ...) {
    if (loglevel > config.server_loglevel) return;
    bool combined = mode().combinedlog;
    if (combined && loglevel == 2) return;
    LOGLINE line;
    va_list ap;
    va_start(ap, format);
    formatline(line, combined ? "error.log" : "access.log", !combined, loglevel, format, ap);
    va_end(ap);
    if (combined) writelogline(line);
    else if (line.len > 0) appendaccess(line.path, line.text, line.len);
}

void logerror(const char *format, ...) {
    LOGLINE line;
    va_list ap;
    va_start(ap, format);
    formatline(line, "error.log", false, 0, format, ap);
    va_end(ap);
    writelogline(line);
}

void preparelogerror(LOGLINE &line, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    formatline(line, "error.log", false, 0, format, ap);
    va_end(ap);
}

void preparestopline(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    bool combined = mode().combinedlog;  // as logaccess places a level-0 line
    formatline(stopline, combined ? "error.log" : "access.log", !combined, 0, format, ap);
    va_end(ap);
}

// The local time comes from the offset that the last ordinary log line saw.

// Writes the stop line that init prepared, its stamp renewed for now.  A copy
// is stamped, so two signals handled at once never write the same bytes.
void logstopline() {
    if (0 > config.server_loglevel || stopline.len < STAMPLEN) return;
    LOGLINE line;
    memcpy(line.path, stopline.path, sizeof line.path);
    memcpy(line.text, stopline.text, stopline.len);
    line.len = stopline.len;
    putstamp(line.text, static_cast<long long>(time(nullptr)) + localoffset.load(std::memory_order_relaxed));
    writelogline(line);
}

// One line per response under SERVER_LOGFORMAT "combined" (see core.h):
//   ADDRESS - - [dd/Mon/yyyy:HH:MM:SS +zzzz] "REQUEST LINE" STATUS BYTES "REFERER" "USER-AGENT"
// STATUS is the code of the status line that went out, BYTES those given to
// the client after the head ("-" for none), and a Referer or User-Agent that
// did not come is "-".  A request that got no response (its client left
// first, or nothing could be sent) has no line.  Each slot's record is made
// at its first request under that format and kept for the slot's next
// requests, as the request record is; under "classic" none is made.

constexpr size_t KEPTLINE = 2048;  // the request line: all the reader keeps of it
constexpr size_t KEPTVALUE = 512;  // a Referer or User-Agent value; a longer one is cut

// The line: address and stamp, the three quoted fields escaped (four bytes a
// byte at most), and the status and byte count.
constexpr size_t REQUESTLOGLINE = 128 + 4 * (KEPTLINE + 2 * KEPTVALUE);

// What the combined log keeps of a slot's request until its response's
// line is written.  Owner: the slot's connection thread, as the request
// record's.
struct REQUESTLOG {
    char line[KEPTLINE];  // "" until the reader kept one
    char value[2][KEPTVALUE];
    bool came[2];  // each header came (its value may be empty)
    bool logged;   // the response's line is written: one line per response
    WIREWATCH wire;
    char text[REQUESTLOGLINE];
};

static_assert(LOGREFERER == 0 && LOGAGENT == 1);
static REQUESTLOG *requestlogs[MAXSLOTS];

static REQUESTLOG *requestlog(int sid) { return mode().combinedlog ? requestlogs[sid] : nullptr; }

// The record made ready for the slot's next request, or none when no memory
// can be had for it (the request then has no line).
void startrequestlog(int sid) {
    if (!mode().combinedlog) return;
    REQUESTLOG *&r = requestlogs[sid];
    // Zero-filled: copyfield never writes a field's last byte.
    if (r == nullptr) r = static_cast<REQUESTLOG *>(calloc(1, sizeof(REQUESTLOG)));
    if (r == nullptr) return;
    r->line[0] = r->value[0][0] = r->value[1][0] = '\0';
    r->came[0] = r->came[1] = r->logged = false;
    r->wire = WIREWATCH{};
}

void keeprequestline(int sid, const char *line) {
    if (REQUESTLOG *r = requestlog(sid)) copyfield(r->line, line);
}

void keeplogvalue(int sid, LOGVALUE which, const char *value) {
    REQUESTLOG *r = requestlog(sid);
    if (r == nullptr) return;
    copyfield(r->value[which], value);
    r->came[which] = true;
}

void watchresponse(int sid, const char *data, size_t n) {
    if (REQUESTLOG *r = requestlog(sid)) watchwire(r->wire, data, n);
}

// "dd/Mon/yyyy:HH:MM:SS +zzzz" of the local time.
static const char *combinedstamp() {
    static thread_local STAMPTEXT text;
    return localstamp(text, "%d/%b/%Y:%H:%M:%S %z");
}

// Copies text, cut to room bytes; its length.
static size_t copytext(char *out, size_t room, const char *text) {
    size_t n = strnlen(text, room);
    memcpy(out, text, n);
    return n;
}

// Appends " \"TEXT\"" with the client's text escaped for the field ("-" when absent).
static size_t quotedfield(char *out, size_t room, const char *text, bool present) {
    if (room < 4) return 0;
    size_t n = 0;
    out[n++] = ' ';
    out[n++] = '"';
    n += present ? escapelogfield(out + n, room - n - 1, text) : copytext(out + n, room - n - 1, "-");
    out[n++] = '"';
    return n;
}

void logresponse(int sid) {
    REQUESTLOG *r = requestlog(sid);
    if (r == nullptr || r->logged || r->wire.code == 0 || config.server_loglevel < 0) return;
    r->logged = true;
    char address[INET_ADDRSTRLEN] = "-";
    inet_ntop(AF_INET, &conn[sid].ClientAddr.sin_addr, address, sizeof address);
    char *text = r->text;
    constexpr size_t ROOM = sizeof r->text - 1;  // the last byte for the LF
    int head = snprintf(text, ROOM, "%s - - [%s]", address, combinedstamp());
    size_t n = std::min(static_cast<size_t>(head < 0 ? 0 : head), ROOM);
    n += quotedfield(text + n, ROOM - n, r->line, r->line[0] != '\0');
    char counts[64];
    int c = r->wire.body > 0 ? snprintf(counts, sizeof counts, " %d %llu", r->wire.code, r->wire.body)
                             : snprintf(counts, sizeof counts, " %d -", r->wire.code);
    n += copytext(text + n, ROOM - n, c > 0 ? counts : "");
    n += quotedfield(text + n, ROOM - n, r->value[LOGREFERER], r->came[LOGREFERER]);
    n += quotedfield(text + n, ROOM - n, r->value[LOGAGENT], r->came[LOGAGENT]);
    text[n++] = '\n';
    char path[200];
    logpath(path, "access.log");
    appendaccess(path, text, n);
}

}  // namespace velmorand
