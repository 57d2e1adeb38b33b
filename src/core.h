// What the library's sources share beyond the installed velmorand.h, kept
// out of it so that an embedder is offered only the interface and pays for
// no template it does not use: first the library-internal block, exported so
// that the subsystems and the tests can reach it, then declarations the
// library does not export and helpers that live in the header.
#pragma once

#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <ctime>

#include "velmorand.h"

namespace velmorand {

// ==== Library-internal: exported, unstable, not for embedders ======================
//
// Exported for the server's subsystems and its tests.  Names, signatures and
// behaviour change with the implementation, without notice.

// clang-format off
// ---- Server core: connection I/O --------------------------------------------------

// Connection I/O shared by the subsystems.  They honour the idle limit
// (server_maxidle) and complete short transfers.  Once a send has failed the
// client is taken as gone and every later send on the slot fails at once.
VELMORAND_API int sendbytes(int sid, const void *data, size_t len);          // 0, or -1: client gone
// recvbytes waits at most waitms milliseconds for the client (-1: the idle limit alone).
VELMORAND_API long recvbytes(int sid, char *buffer, size_t max, int waitms = -1);  // >0 bytes, 0 end of stream, -1 error or idle
// sendfilebytes sends count bytes of fd (count < 0: up to its end); a file that
// ends before count bytes, or fails to read, cuts the response (client gone, -1).
VELMORAND_API int sendfilebytes(int sid, int fd, long long count);           // file to socket, 0 or -1
VELMORAND_API int clientgone(int sid);                                        // non-zero once a send failed
// Makes the slot's share of the budget for request bodies held at once bytes
// (its PostData block's size), taking or giving back the difference; false,
// keeping the share it had, when the bytes do not fit.
VELMORAND_API bool holdbody(int sid, size_t bytes);

// What a slot is doing, as any thread can tell it from the fields other
// threads read (socket, id and the reclaim watch; see the states in
// server/slot.h): for tests and logs.  Finishing and lingering read as
// serving or waiting.
enum SLOTSTATE : int {
    SLOT_FREE,       // socket 0: no connection holds the slot
    SLOT_PLACED,     // accepted, its thread has not taken it over yet (id 1)
    SLOT_SERVING,    // its thread is on the server's side of a request or a response
    SLOT_WAITING,    // its thread waits for the client: for bytes, or for room to send
    SLOT_RECLAIMED,  // the accept loop took its wait; its thread is ending the connection
    SLOT_CLOSING,    // its thread is closing the socket, or has closed it and keeps the slot
};
VELMORAND_API SLOTSTATE slotstate(int sid);

// ---- Server core: reply buffer and head flushing -------------------------------

// One prints call appends at most PRINTSMAX characters of its text; the rest is cut.
inline constexpr size_t PRINTSMAX = 2046;
VELMORAND_API int printsn(const char *text, size_t len);  // append raw text (no NUL), as prints does
// Drops the reply buffer's unsent text; the core's cached length goes with it.
VELMORAND_API void discardreply(int sid);
// The response needs nothing more from a flush (a file went out straight from
// its descriptor, or the client failed): head and body are marked done and the
// reply buffer's text is dropped.
VELMORAND_API void settlereply(int sid);
// The protocol of every status line, and whether the connection persists
// after a page or a file (a CGI response always ends it): each decided in
// one place.  lengthknown: the head shows where the body ends (its length,
// or chunks).
VELMORAND_API const char *replyprotocol(const CONNDATA *d);  // "HTTP/1.1" or "HTTP/1.0"
VELMORAND_API bool keepalive(const CONNDATA *d, bool lengthknown);

// ---- Server core: logs ----------------------------------------------------------

// A log message holds at most 1022 characters (it is cut there before
// escaping); escaped, each byte takes at most four.  A line adds a stamp of
// 15 characters (at most 99), " - [level] " and the LF.
inline constexpr size_t LOGMESSAGESIZE = 1024;
inline constexpr size_t LOGLINESIZE = 100 + 16 + 4 * (LOGMESSAGESIZE - 2) + 2;

// A complete log line, prepared by the core for a writer that may not format
// one itself: a child between fork and exec, or the stop line's signal
// handler.  writelogline() only opens, appends and closes.
struct LOGLINE {
    char path[200];           // the log file: "<etc>/<name>", backslashes turned to "/"
    char text[LOGLINESIZE];   // the whole line, stamp to LF, NUL-terminated
    size_t len;               // its length; 0 writes nothing
};

// Fills line with what logerror would append now.
VELMORAND_API void preparelogerror(LOGLINE &line, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Appends a prepared line in one write; async-signal-safe.
VELMORAND_API void writelogline(const LOGLINE &line);

// ---- HTTP protocol ----------------------------------------------------------------

// One word of a request line: where it starts in the line, and its length.
struct LINEWORD {
    const char *text;
    size_t len;
};
// Splits a request line (NUL-terminated) into method, URI and protocol in
// place, each word with its length, so that the reader can refuse a word too
// long for its record field instead of cutting it.  A word is a run of 1 to
// 2047 bytes other than " " (a tab belongs to it), the first starts the line,
// each next one follows after any run of isspace() bytes, maybe none.  True
// when all three were found; the rest of the line is ignored.  A word not
// found has length 0.
VELMORAND_API bool splitrequestline(const char *line, LINEWORD (&words)[3]);
VELMORAND_API bool unreadbody(const CONNDATA *d);   // a declared body the reader left in the socket
// "%a, %d %b %Y %H:%M:%S GMT" of t, or false with out empty when t has no
// such date (a year of other than four digits) or out has no room for it.
VELMORAND_API bool httpdate(time_t t, char *out, size_t size);
// The time an HTTP date names, in any of the three forms a recipient reads
// ("Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
// "Sun Nov  6 08:49:37 1994"), blanks around it allowed; false, t untouched,
// for any other text or a day that does not exist.
VELMORAND_API bool readhttpdate(const char *text, time_t &t);

// clang-format on
// ---- Configuration: the mode ----------------------------------------------------------

// How the server speaks, fixed at the start by SERVER_HTTP_MODE ("classic":
// every flag false; "standard": HTTP/1.1 as its RFCs say) and by
// SERVER_LOGFORMAT.  Each place where the two modes differ reads its own
// flag here; nothing else asks which mode is in force.
struct MODE {
    bool realstatus;     // the status line carries the response's code and reason; 403 for an unreadable file
    bool headasget;      // HEAD gets the head GET would get, without a body
    bool persistence;    // every client keeps its connection as HTTP/1.1 says; chunked when no length
    bool exactframing;   // nothing follows a body beyond its length
    bool validators;     // files carry Last-Modified and an ETag; conditions give 304
    bool ranges;         // files carry Accept-Ranges; a range gives 206 or 416
    bool slashredirect;  // a directory named without its slash gets 301
    bool plusisplus;     // "+" in a path stays "+"; a file's path ends at the URI's query
    bool typesanycase;   // extensions match without regard to case; generated pages say charset=utf-8
    bool readableindex;  // index pages sorted, with the server's own icons and no dot-files
    bool cgiheads;       // a program's Status: and Location: set the status; Date and Server added
    bool combinedlog;    // access.log in the combined format
};

// The mode a pair of setting values gives (any unknown value: its default).
VELMORAND_API MODE modeof(const char *httpmode, const char *logformat);
// The mode in force: written by config_read() before any thread serves,
// read-only afterwards (tests set it before they start serving).
extern VELMORAND_API MODE servermode;
// clang-format off
// ---- Text utilities ------------------------------------------------------------------------

// The escaping of printht and printhex into a buffer: text with < > & and "
// as HTML entities, or with bytes 1..32, 128..255, < and > as "%XX"
// (upper-case digits).  out (size bytes) is always terminated; stops before
// an escape or a byte that would not fit.  Return the length written.
VELMORAND_API size_t htmlescape(char *out, size_t size, const char *text);
VELMORAND_API size_t hexescape(char *out, size_t size, const char *text);
// The text "%10.1f" gives for size / 2^shift, made with integers (the
// quotient is exact in binary): the size column of index pages.  Returns its length.
VELMORAND_API size_t sizetext(char (&out)[32], long long size, int shift);
// The text "%lld" gives for value, made with integers: the numbers of
// response heads.  DECIMALSIZE holds the longest, "-9223372036854775808",
// and its NUL.  out is always terminated; returns the length.
inline constexpr size_t DECIMALSIZE = 21;
VELMORAND_API size_t decimaltext(char (&out)[DECIMALSIZE], long long value);
// Copies text into out (size bytes, always terminated) as a log line may hold
// it, so that client text can neither break the line, drive a terminal nor
// reorder what a reader sees: a backslash becomes two, and every control byte
// (below 0x20, and DEL) and every byte >= 0x80 outside well-formed UTF-8 of
// a printable character becomes "\xHH" (upper-case digits), each byte of an
// unprintable character too: controls, C1 ones included, format characters
// (the bidirectional controls, U+200B, U+FEFF, the tag characters ...), line
// and paragraph separators, spaces other than U+0020, surrogates, private
// use, noncharacters and unassigned code points (the table unprintable.h).
// Stops before an escape or a character that would not fit.
// Returns the length written.
VELMORAND_API size_t escapelogtext(char *out, size_t size, const char *text);
// clang-format on

// ==== Not exported ================================================================

// ---- Clocks and the idle limit ----------------------------------------------------

// Milliseconds on the monotonic clock: deadlines and waits never follow the wall clock.
inline long long nowms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// How long a connection may wait for its client, in ms; 0: no limit (an
// SERVER_MAXIDLE of 0 or less).
inline long long idlelimitms() { return config.server_maxidle > 0 ? config.server_maxidle * 1000LL : 0; }

// ---- Server core: held sends -----------------------------------------------------

// Small responses in one send: while a slot holds, what is sent on it is kept
// back, up to about 20 KiB, and leaves with the next send that does not fit
// or comes after holding ended; anything that reads the socket, sends a file
// through the kernel, shuts it down or closes it sends the held bytes first.
// holdfile adds count bytes of the file fd, read from offset, to the held
// bytes; false when they do not fit, with nothing read.
void holdsends(int sid, bool on);
bool holdfile(int sid, int fd, long long offset, long long count);
// sendfilebytes from offset start of the file (64-bit: any offset of a large
// file), as sendfilebytes sends from its start.
int sendfilefrom(int sid, int fd, long long start, long long count);
// Closes the file a connection thread keeps open between responses; called
// before the thread waits for a client that is not there yet.  heldfileopen:
// whether it keeps one.
void letgoofheldfile();
bool heldfileopen();
// The response cannot be completed (a program that stopped, a file that
// shrank): nothing more goes to the client, and the connection's close
// resets it, so that the client sees an error rather than a clean end.
void cutresponse(int sid);

// ---- Server core: the response's framing ------------------------------------------

// The Connection header's value for a response after which the connection
// goes on (persists) or ends, as the mode in force spells it.
const char *connectionvalue(bool persists);
// The response in preparation is its connection's last (an error page): its
// head says "close" where clients persist as HTTP/1.1 has it.
void endsconnection(int sid);
// For a responder that writes its own head before its body's length is
// known: whether the body goes in chunks (the head must then say
// "Transfer-Encoding: chunked", and the connection may persist), decided
// once per response.
bool chunkedbody(int sid);
// Sends len bytes of the response's body straight to the socket, as one
// chunk where the body is chunked; the flush that completes the body
// (out_bodydone set) sends the last chunk, and a cut response never gets it.
// 0, or -1 when the client is gone.
int sendframed(int sid, const void *data, size_t len);
// The head of the slot's response has gone to the sending layer whole: what
// is sent on the slot from now on is its body, which goes nowhere when the
// request asked for the head alone (headonly).  The page flush marks it
// after a head it composed; a writer of a head of its own (a file's, a
// program's) marks it once that head is out.
void bodyfollows(int sid);
// The most a Location the server makes may take, its NUL included: the
// longest request URI (1023 bytes) with every byte as "%XX", and a slash.
inline constexpr size_t LOCATIONMAX = 3 * 1024 + 8;
// Sends "301 Moved Permanently" to location (a URI reference, escaped for a
// head line and a link already) with a small page naming it; both go out
// with the connection loop's flush.
void send_redirect(int sid, const char *location);
// The request asks for its response's head alone: a HEAD, which with
// headasget is answered as a GET with the body left out.
bool headonly(const CONNDATA *d);

// closeconnect(sid, 1) in a form the compiler knows does not return: sends
// what is left, closes the socket, releases the slot and unwinds as
// closeconnect does.  The library's sources end a connection only through it.
[[noreturn]] void closeandleave(int sid);

// ---- Server core: descriptors -------------------------------------------------------

// A descriptor a connection thread keeps between requests (the access log,
// the last small file), with the device and inode of the file it was
// opened on, which a look at the file's name is compared with.  Closed when
// let go and when the thread ends; a thread holds each only while it serves
// a connection, and the small file also while clients are queued for it.
struct HELDFD {
    int fd = -1;
    dev_t dev{};
    ino_t ino{};
    HELDFD() = default;
    HELDFD(const HELDFD &) = delete;
    HELDFD &operator=(const HELDFD &) = delete;
    ~HELDFD() { drop(); }
    bool holds(dev_t d, ino_t i) const { return fd >= 0 && dev == d && ino == i; }
    void hold(int f, dev_t d, ino_t i) {
        drop();
        fd = f, dev = d, ino = i;
    }
    void drop() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// openat() that waits while the process is out of descriptors (EMFILE,
// ENFILE), which connections that end or finish a file soon relieve: tried
// again at growing intervals for about half a second.  The descriptor, or -1
// with errno as openat left it.  Async-signal-safe.
int openwaiting(int dirfd, const char *path, int flags, mode_t mode = 0);
bool nodescriptor(int error);  // EMFILE or ENFILE: the process lacks a descriptor, not the file

// ---- Configuration --------------------------------------------------------------------

// The mode in force (see MODE).
inline const MODE &mode() { return servermode; }

// How much of a request URI names a file: all of it in the classic mode,
// where a "?" is part of the name; with plusisplus the text before its first
// "?", the query being no part of the path.
size_t pathlength(const char *uri);

// The start could not resolve SERVER_HOSTNAME: says which file and line name
// it, on standard error and in the error log.
void sayunresolvedhost();

// ---- Server core: the combined access log ----------------------------------------------
//
// Under SERVER_LOGFORMAT "combined" each response gets one access-log line
// when it ends: the reader keeps the request line and the Referer and
// User-Agent values as they came, the send layer shows each response's bytes
// to a WIREWATCH, and the line is written from both.  Under "classic" these
// keep nothing.

// The request line as read (its line end taken off), for the response's line.
void keeprequestline(int sid, const char *line);
// The value of a Referer or User-Agent line, for the response's line.
enum LOGVALUE { LOGREFERER, LOGAGENT };
void keeplogvalue(int sid, LOGVALUE which, const char *value);

// What a response's bytes, seen in order as they are given to the client,
// show the log: the status line's code and the bytes after the head.
// clang-format off
struct WIREWATCH {
    enum : unsigned char { PROTOCOL, CODE, REASON, HEAD, BODY } at;  // where the bytes so far end
    int code;                   // the status line's code: its three digits, else 0
    int digits;                 // digits of the code seen so far
    bool written;               // the head's current line has a character (a CR does not count)
    unsigned long long body;    // bytes after the head's empty line
};
// clang-format on

// The next n bytes of the response (data null: n bytes known to be body, such
// as a file sent by the kernel).  The status line is "PROTOCOL SP" and then
// exactly three digits; the head ends at its first empty line (LF or CR LF
// alone), and every byte after that is body.
constexpr void watchwire(WIREWATCH &w, const char *data, size_t n) {
    size_t i = 0;
    for (; data != nullptr && i < n && w.at != WIREWATCH::BODY; ++i) {
        char c = data[i];
        if (c == '\n') {
            bool empty = w.at == WIREWATCH::HEAD && !w.written;
            if (w.at == WIREWATCH::CODE && w.digits < 3) w.code = 0;
            w.at = empty ? WIREWATCH::BODY : WIREWATCH::HEAD;
            w.written = false;
            continue;
        }
        bool digit = c >= '0' && c <= '9';
        if (w.at == WIREWATCH::PROTOCOL && c == ' ') {
            w.at = WIREWATCH::CODE;
        } else if (w.at == WIREWATCH::CODE && digit && w.digits < 3) {
            w.code = w.code * 10 + (c - '0');
            ++w.digits;
        } else if (w.at == WIREWATCH::CODE) {
            if (digit || w.digits < 3) w.code = 0;
            w.at = WIREWATCH::REASON;
        } else if (w.at == WIREWATCH::HEAD && c != '\r') {
            w.written = true;
        }
    }
    if (i < n) {
        w.at = WIREWATCH::BODY;
        w.body += n - i;
    }
}

// ---- Text utilities -------------------------------------------------------------------

// escapelogtext with '"' written as \x22 too, for a field between double quotes.
size_t escapelogfield(char *out, size_t size, const char *text);

// hexescape with the bytes of also escaped too (also never holds NUL).
size_t percentescape(char *out, size_t size, const char *text, const char *also);

// Writes "%b %d %H:%M:%S" of t, seconds since the epoch already moved to
// local time, as 15 characters at p, with no call a signal handler may not
// make: the stop line is stamped from the stop signal's handler.
void putstamp(char *p, long long t);

// ---- HTTP protocol ---------------------------------------------------------------

// A declared body is in the slot's socket now: the reader has not taken it
// (unreadbody asks the same of a request the reader has finished).
bool bodyinsocket(int sid);

// What a file's head carries beyond the classic lines.  etag: the file's
// entity tag as it goes out (quoted, "W/" before a weak one), empty for none.
// acceptranges: the "Accept-Ranges: bytes" line.  rangelength >= 0 adds a
// Content-Range line: "bytes first-last/rangelength" for a 206, and
// "bytes */rangelength" for a 416.
struct FILEEXTRA {
    char etag[64];
    bool acceptranges;
    long long rangelength = -1;
    long long first = 0;
    long long last = 0;
};

// send_fileheader of a cacheable file, with the lines of extra.  A 304 and a
// 416 carry none of the file's bytes, so neither has a Content-Type; a 304
// has no Content-Length either.
void sendfilehead(int sid, int status, const char *mime_type, long long length, time_t mod,
                  const FILEEXTRA &extra);

// Bytes a second a POST body must average once past its first idle limit:
// the reader ends a slower one, and under pressure the body furthest behind
// this rate gives way first.
inline constexpr long long MINBODYRATE = 500;

// Copy src into a fixed text field, never writing its last byte (the record is
// zero-filled, so the field stays terminated).  Takes the array itself, so a
// bare pointer does not compile.
template <size_t N>
inline void copyfield(char (&dst)[N], const char *src, size_t limit = N - 1) {
    size_t i = 0;
    for (; i < limit && i < N - 1 && src[i] != '\0'; ++i) dst[i] = src[i];
    for (; i < N - 1; ++i) dst[i] = '\0';
}

// ---- Reclaiming a slot under pressure ----------------------------------------------
//
// Which slot gives way when every slot is taken and another client waits to
// be accepted: a choice made from a few facts per slot, so that it can be
// checked on its own.

// ms a connection must have been incomplete (waiting for its client) before it gives way.
inline constexpr long long RECLAIMAFTER = 1000;

// A response in progress is judged by the bytes its client acknowledged over
// about the last READWINDOW, never by one gap between acknowledgements: a
// client's window reopens in steps, and with Internet-sized segments (MSS
// 1460) and a receive buffer of the usual size a steady reader acknowledges
// 128 KiB at a time, 26 s apart at 5 KB/s; an honest reader may pause, too.
// Under pressure a response must average MINREADRATE over the window, less
// RECLAIMAFTER, as a body must average its minimum rate; so a client that
// stops holds the slot for what it took pays for, and never past the window.
// MINREADRATE lies well below the 5 KB/s of the slowest reader that must
// never give way, and high enough that a receive buffer's worth taken at the
// start pays for seconds, not minutes.  A window starts with the response's
// first bytes, and a look is kept every READWINDOW / READMARKS while the
// client is waited for.
inline constexpr long long MINREADRATE = 2000;  // bytes a second
inline constexpr long long READWINDOW = 30000;  // ms
inline constexpr int READMARKS = 6;

// The client's acknowledged bytes at the looks kept: the newest look at
// least READWINDOW old (the window's start) and those after it, oldest first
// from first, circular.
// clang-format off
struct READPACE {
    long long at[READMARKS + 1];              // when the look was kept (monotonic ms)
    unsigned long long acked[READMARKS + 1];  // bytes the client had acknowledged then
    int first;                                // the oldest look kept
    int count;                                // looks kept: at least 1 once started
};
// clang-format on

// A new window: the response's first bytes go out at now, when the client
// had acknowledged acked bytes of the connection.
constexpr void startpace(READPACE &p, long long now, unsigned long long acked) {
    p.at[0] = now;
    p.acked[0] = acked;
    p.first = 0;
    p.count = 1;
}

// A look at now, when the client had acknowledged acked bytes of the connection.
constexpr void notepace(READPACE &p, long long now, unsigned long long acked) {
    constexpr int SIZE = READMARKS + 1;
    if (p.count == 0) startpace(p, now, acked);
    int newest = (p.first + p.count - 1) % SIZE;
    auto dropoldest = [&p] {
        p.first = (p.first + 1) % SIZE;
        --p.count;
    };
    if (now - p.at[newest] >= READWINDOW / READMARKS) {
        if (p.count == SIZE) dropoldest();
        int at = (p.first + p.count) % SIZE;
        p.at[at] = now;
        p.acked[at] = acked;
        ++p.count;
    }
    while (p.count > 1 && now - p.at[(p.first + 1) % SIZE] >= READWINDOW) dropoldest();
}

// Where the response counts as waiting for its client from (SLOTFACTS::since)
// with acked bytes acknowledged: the window's start, plus the time the bytes
// acknowledged since then pay for at MINREADRATE.
constexpr long long pacesince(const READPACE &p, unsigned long long acked) {
    unsigned long long taken = acked > p.acked[p.first] ? acked - p.acked[p.first] : 0;
    return p.at[p.first] + static_cast<long long>(std::min(taken, 1ULL << 40) * 1000 / MINREADRATE);
}

// What the accept loop saw of one slot.  since is when the connection's
// wait for its client counts from, in monotonic ms (0: not waiting, busy on
// the server's side; RECLAIMEDWAIT: already taken):
//   waiting for a head   since its connection began to wait for the request:
//                        the end of the last response, or the handshake
//                        (listen queue included); its bytes or blank lines
//                        trickling in change nothing
//   waiting for a body   that time plus the time its bytes so far pay for
//                        at the minimum body rate (later than now: ahead)
//   waiting for room     pacesince(): the window's start plus the time the
//                        bytes acknowledged within it pay for
// clang-format off
struct SLOTFACTS {
    bool inuse;             // a connection holds the slot
    bool starting;          // its thread has not taken the connection over yet
    bool reclaimed;         // already giving way
    bool closing;           // its thread is closing the socket
    bool responding;        // in the middle of a response
    long long since;        // see above; 0: not waiting for the client
    unsigned generation;    // which connection of the slot this was: checked again before acting
    int addrslots;          // slots in use held by its client's address, this one included
};
// clang-format on

// No client of a lighter address waits for a slot (see mayreclaim).
inline constexpr int NOLIGHTER = 1 << 30;

// A slot that may give way: a connection waiting for its client for at least
// RECLAIMAFTER; or, while a client waits for a slot whose address holds
// lightest slots, any connection waiting for its client whose address holds
// more than one slot beyond that, however steady it is, so that one address
// cannot keep the others out with clients that each keep every rule.
constexpr bool mayreclaim(const SLOTFACTS &f, long long now, int lightest = NOLIGHTER) {
    return f.inuse && !f.starting && !f.reclaimed && !f.closing && f.since > 0 &&
           (f.since <= now - RECLAIMAFTER || f.addrslots > lightest + 1);
}

// Whether a gives way before b: a slot of the address that holds more slots
// first, so that one address cannot keep the others out; then an incomplete
// request (a stalled head or body, an idle keep-alive connection) before a
// response cut in its middle, then the longest incomplete.
constexpr bool givesway(const SLOTFACTS &a, const SLOTFACTS &b) {
    if (a.addrslots != b.addrslots) return a.addrslots > b.addrslots;
    if (a.responding != b.responding) return !a.responding;
    return a.since < b.since;
}

// The slot of facts[0, count) to reclaim at now (the lowest of equals), or -1
// when none may; lightest as for mayreclaim.
constexpr int reclaimchoice(const SLOTFACTS *facts, int count, long long now, int lightest = NOLIGHTER) {
    int found = -1;
    for (int sid = 0; sid < count; ++sid)
        if (mayreclaim(facts[sid], now, lightest) && (found < 0 || givesway(facts[sid], facts[found])))
            found = sid;
    return found;
}

// The hand-over of a waiting connection: one word that says whether, and
// since when, the connection waits for its client.  Its thread begins, moves
// and ends a wait, and the accept loop takes a wait it chose, each only by
// compare-and-swap from the value it saw; so a wait ends either taken or
// not, and a thread that sees its wait end untaken can no longer lose it.
// shared is read by other threads; mine, what the connection thread last
// made of it, is that thread's alone.  Plain fields, so that the slot table
// needs no constructor.
inline constexpr long long RECLAIMEDWAIT = -1;  // the accept loop took the wait

struct WAITWORD {
    alignas(std::atomic_ref<long long>::required_alignment) long long shared;
    long long mine;

    long long load() { return std::atomic_ref<long long>(shared).load(); }
    // The connection thread's: the wait counts from since (a time, > 0) now,
    // or ends (0).  False when the accept loop took it first.
    bool move(long long since) {
        long long was = mine;
        mine = since;
        return std::atomic_ref<long long>(shared).compare_exchange_strong(was, since);
    }
    bool begin(long long since) { return mine == 0 && move(std::max(since, 1LL)); }
    bool end() { return move(0); }
    // Whether the accept loop took a wait of this connection.
    bool taken() { return load() == RECLAIMEDWAIT; }
    // The accept loop's: takes the wait it saw; false when it has ended or moved since.
    bool take(long long seen) {
        return seen > 0 && std::atomic_ref<long long>(shared).compare_exchange_strong(seen, RECLAIMEDWAIT);
    }
    // A fresh connection's, made by its owner while no wait can be taken.
    void clear() {
        mine = 0;
        std::atomic_ref<long long>(shared).store(0);
    }
};

// ---- Response heads composed with plain appends --------------------------------------
//
// Literal text and the texts of record fields copied, numbers through
// decimaltext, nothing formatted: the static-file head (http) and the head of
// a generated page (server core) are made with these.
// A head in N bytes whose lines of fixed text, record fields and numbers
// take at most LINEMAX characters each: the functions below that write such
// a line fail to compile where it could be longer.  An append never runs
// past the buffer: it is cut to the room left, which a head sized for its
// lines never reaches.
template <size_t N, size_t LINEMAX>
struct HEADTEXT {
    char text[N];
    size_t len = 0;

    void add(const char *piece, size_t n) {
        n = std::min(n, N - len);
        memcpy(text + len, piece, n);
        len += n;
    }
    template <size_t M>
    void add(const char (&literal)[M]) {
        add(literal, M - 1);
    }
    // A record field's text: up to its NUL, never its last byte.
    template <size_t M>
    void field(const char (&value)[M]) {
        add(value, strnlen(value, M - 1));
    }
    void number(long long value) {
        char digits[DECIMALSIZE];
        add(digits, decimaltext(digits, value));
    }
};

// A line of fixed text.
template <size_t N, size_t L, size_t A>
void headline(HEADTEXT<N, L> &head, const char (&line)[A]) {
    static_assert(A - 1 <= L, "a head line could be longer than its head makes room for");
    head.add(line);
}

// "<name><field><end>", the field's text whole.
template <size_t N, size_t L, size_t A, size_t B, size_t C>
void headline(HEADTEXT<N, L> &head, const char (&name)[A], const char (&field)[B], const char (&end)[C]) {
    static_assert(A - 1 + B - 1 + C - 1 <= L, "a head line could be longer than its head makes room for");
    head.add(name);
    head.field(field);
    head.add(end);
}

// "<name><value in decimal><end>".
template <size_t N, size_t L, size_t A, size_t C>
void numberline(HEADTEXT<N, L> &head, const char (&name)[A], long long value, const char (&end)[C]) {
    static_assert(A - 1 + DECIMALSIZE - 1 + C - 1 <= L,
                  "a head line could be longer than its head makes room for");
    head.add(name);
    head.number(value);
    head.add(end);
}

// The reason phrase of a status line: "OK" for every code in the classic
// mode; with realstatus the code's own phrase, and none (the line ends after
// the code's space) for a code the server does not know.  At most REASONMAX
// characters.
inline constexpr size_t REASONMAX = 31;
const char *reasonphrase(int status);

// "<protocol> <status> <reason>" and its line end: every head's first line.
template <size_t N, size_t L>
void statusline(HEADTEXT<N, L> &head, const CONNDATA &d) {
    static_assert(sizeof d.out_Protocol - 1 + sizeof " " - 1 + DECIMALSIZE - 1 + sizeof " " - 1 + REASONMAX +
                          sizeof "\r\n" - 1 <=
                      L,
                  "a head line could be longer than its head makes room for");
    head.field(d.out_Protocol);
    head.add(" ");
    head.number(d.out_status);
    head.add(" ");
    const char *reason = reasonphrase(d.out_status);
    head.add(reason, strnlen(reason, REASONMAX));
    head.add("\r\n");
}

// "<name><text><end>" cut after CUT characters: text has no bound of its
// own, so its head makes room for CUT characters on this line.
template <size_t CUT, size_t N, size_t L, size_t A, size_t C>
void cutline(HEADTEXT<N, L> &head, const char (&name)[A], const char *text, const char (&end)[C]) {
    static_assert(A - 1 <= CUT, "a head line's name is longer than its cut");
    size_t room = CUT - (A - 1);
    size_t n = strnlen(text, room);
    head.add(name);
    head.add(text, n);
    head.add(end, std::min(C - 1, room - n));
}

}  // namespace velmorand
