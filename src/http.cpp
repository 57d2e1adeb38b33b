// HTTP protocol: the request reader, response heads, the error page and the
// media-type table.
#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core.h"
#include "velmorand.h"

namespace velmorand {

// ---- Request reader ------------------------------------------------------------

constexpr int MAXPOST = 33554431;  // largest POST body accepted (32 MiB less one byte)

constexpr int LINEMAX = 2047;  // bytes of one line that the line buffer keeps

// Blank lines before a request line are tolerated this long (seconds), so a
// client that only sends line ends cannot hold its slot.
constexpr time_t BLANKLINE_LIMIT = 30;

// Expires of a cacheable file: one week after the response (seconds).
constexpr time_t CACHE_LIFETIME = time_t{7} * 24 * 60 * 60;

// True when sgets stopped at the end of the buffer before the line's LF.
static bool linecut(const char *line, int got, int max) { return got == max && line[max - 1] != '\n'; }

// Reads and drops the rest of a line that did not fit the line buffer, through
// its LF or the end of the stream.  The rest of a line never counts as a line
// of its own: a long header's tail could otherwise pose as a header that the
// client, or a front end that checked the request, never sent.
static void droptail(int sid) {
    constexpr int max = 255;
    char rest[max + 1];
    int got;
    do got = sgets(rest, max, conn[sid].socket);
    while (linecut(rest, got, max));
}

// The peer's dotted quad.  Every request of a connection comes from the same
// address, so each thread keeps the text of the last address it formatted.
static void remoteaddr(char (&out)[16], const in_addr &addr) {
    static thread_local in_addr_t last;
    static thread_local char text[INET_ADDRSTRLEN];
    if (text[0] == '\0' || addr.s_addr != last) {
        if (inet_ntop(AF_INET, &addr, text, sizeof text) == nullptr) text[0] = '\0';
        last = addr.s_addr;
    }
    copyfield(out, text);
}

// Reads request lines until a non-empty one arrives.  A client that closes
// first ends the connection at once; blank lines that really arrive count
// toward the 30-second limit.  Nothing is sent either way.  True when the
// line was longer than the buffer: its rest is still unread.
static bool readrequestline(int sid, char (&line)[LINEMAX + 1]) {
    time_t start = time(nullptr);
    for (;;) {
        memset(line, 0, sizeof line);
        int got = sgets(line, LINEMAX, conn[sid].socket);
        bool cut = linecut(line, got, LINEMAX);
        striprn(line);
        if (line[0] != '\0') return cut;
        if (got <= 0 || time(nullptr) - start >= BLANKLINE_LIMIT) closeandleave(sid);
    }
}

constexpr size_t WORDMAX = 2047;  // bytes one word of a request line may take

bool splitrequestline(const char *line, LINEWORD (&words)[3]) {
    for (LINEWORD &word : words) word = {line, 0};
    const char *p = line;
    for (LINEWORD &word : words) {
        if (&word != &words[0])
            while (isspace(static_cast<unsigned char>(*p))) ++p;
        size_t n = 0;
        while (n < WORDMAX && p[n] != '\0' && p[n] != ' ') ++n;
        if (n == 0) return false;
        word = {p, n};
        p += n;
    }
    return true;
}

// Splits the request line into method, URI and protocol.  Fields longer than
// their record fields are refused: a cut URI could name a different file.
static void parserequestline(int sid, const char *line) {
    CONNDATA *d = conn[sid].dat;
    LINEWORD words[3];
    const LINEWORD &method = words[0], &uri = words[1], &protocol = words[2];
    if (!splitrequestline(line, words) || method.len >= sizeof d->in_RequestMethod ||
        uri.len >= sizeof d->in_RequestURI || protocol.len >= sizeof d->in_Protocol)
        printerror(sid, 400, "Bad Request", "Can't Parse Request.");
    copyfield(d->in_RequestMethod, method.text, method.len);
    copyfield(d->in_RequestURI, uri.text, uri.len);
    copyfield(d->in_Protocol, protocol.text, protocol.len);
    for (char *p = d->in_RequestMethod; *p != '\0'; ++p)
        *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
}

// The Content-Length value as strtol reads it, clamped to the int range; a
// negative value is logged and taken as 0.
static int contentlength(const char *value) {
    long v = strtol(value, nullptr, 10);
    v = v < INT_MIN ? INT_MIN : v > INT_MAX ? INT_MAX : v;
    if (v < 0) {
        logerror("ERROR: negative Content-Length of %d provided by client.", static_cast<int>(v));
        return 0;
    }
    return static_cast<int>(v);
}

// What the header lines say about where this request ends.  The bytes after
// the head are its body or nothing, never another request, so any doubt
// about the body's length refuses the request.
struct FRAMING {
    bool encoded;      // a Transfer-Encoding came: a coding this server does not decode
    bool badlength;    // a Content-Length that is no plain number, or two that differ
    bool negative;     // a Content-Length below 0 (taken as 0)
    bool plus;         // a Content-Length written with a "+" (read as its number)
    bool havelength;   // a Content-Length came...
    long long length;  // ...with this value (saturated), for comparing repeats
};

static bool blank(char c) { return c == ' ' || c == '\t'; }

// The value of a header line named `name` (any case; blanks allowed before
// and after the colon, as peers that frame requests accept them), or null.
static const char *framingvalue(const char *line, const char *name) {
    size_t n = strlen(name);
    if (strncasecmp(line, name, n) != 0) return nullptr;
    const char *p = line + n;
    while (blank(*p)) ++p;
    if (*p != ':') return nullptr;
    ++p;
    while (blank(*p)) ++p;
    return p;
}

// A decimal number, with an optional sign, and nothing after it but blanks.
static bool plainnumber(const char *value) {
    const char *p = value + (*value == '+' || *value == '-' ? 1 : 0);
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
    while (isdigit(static_cast<unsigned char>(*p))) ++p;
    while (blank(*p)) ++p;
    return *p == '\0';
}

// Takes a Content-Length or Transfer-Encoding line into the framing; false
// for any other line.  A length whose line was cut (whole: the line went on
// past the buffer) is in doubt as well.
static bool storeframing(CONNDATA *d, FRAMING &f, const char *line, bool whole) {
    if (framingvalue(line, "Transfer-Encoding") != nullptr) {
        f.encoded = true;
        return true;
    }
    const char *value = framingvalue(line, "Content-Length");
    if (value == nullptr) return false;
    if (!whole || !plainnumber(value)) {
        f.badlength = true;
        return true;
    }
    long long length = strtoll(value, nullptr, 10);
    if (f.havelength && length != f.length) f.badlength = true;
    f.havelength = true;
    f.length = length;
    f.negative = f.negative || length < 0;
    f.plus = f.plus || *value == '+';
    d->in_ContentLength = contentlength(value);
    return true;
}

// The options "close" and "keep-alive" (any case) among a Connection value's
// comma-separated options, each with blanks around it.
static unsigned char connectionoptions(const char *value) {
    unsigned char options = 0;
    for (const char *p = value; *p != '\0';) {
        while (blank(*p) || *p == ',') ++p;
        size_t n = strcspn(p, ",");
        size_t len = n;
        while (len > 0 && blank(p[len - 1])) --len;
        if (len == 5 && strncasecmp(p, "close", 5) == 0) options |= CONNECTION_CLOSE;
        if (len == 10 && strncasecmp(p, "keep-alive", 10) == 0) options |= CONNECTION_KEEPALIVE;
        p += n;
    }
    return options;
}

// Range and If-Range are honoured only when each came at most once and
// whole: a second one, or one cut to its field, leaves the range in doubt,
// and the whole file goes out instead.
struct RANGELINES {
    int ranges;
    int ifranges;
    bool cut;
};

// Appends value to the list field, after ", " when it holds one already, as
// far as it has room: a list cut inside an entity tag ends in a tag that
// matches nothing.  The field is zero-filled past its text.
template <size_t N>
static void joinlist(char (&field)[N], const char *value) {
    size_t at = strnlen(field, N - 1);
    auto put = [&field, &at](const char *text) {
        for (; at < N - 1 && *text != '\0'; ++text) field[at++] = *text;
    };
    if (at > 0) put(", ");
    put(value);
}

// Takes a Range or If-Range value into its field, counting it, and noting
// when it did not come whole.
template <size_t N>
static bool storesingle(char (&field)[N], int &count, bool &cut, const char *value, bool whole) {
    ++count;
    if (!whole || strlen(value) >= N) cut = true;
    copyfield(field, value);
    return true;
}

// Takes an If-None-Match, Range or If-Range line into its field; false for
// any other line.
static bool storeconditions(CONNDATA *d, RANGELINES &r, const char *line, bool whole) {
    if (const char *value = framingvalue(line, "If-None-Match")) {
        joinlist(d->in_IfNoneMatch, value);
        return true;
    }
    if (const char *value = framingvalue(line, "Range"))
        return storesingle(d->in_Range, r.ranges, r.cut, value, whole);
    if (const char *value = framingvalue(line, "If-Range"))
        return storesingle(d->in_IfRange, r.ifranges, r.cut, value, whole);
    return false;
}

// Stores one header line in its field when its name is one the server reads.
// The Connection options of every line are kept together: a list may be
// split over several lines.
static void storeheader(CONNDATA *d, FRAMING &f, RANGELINES &r, const char *line, bool whole) {
    if (storeframing(d, f, line, whole) || storeconditions(d, r, line, whole)) return;
    if (const char *value = framingvalue(line, "Connection"); value != nullptr)
        d->in_ConnectionOptions |= connectionoptions(value);
    if (strncasecmp(line, "Connection: ", 12) == 0) copyfield(d->in_Connection, line + 12);
    if (strncasecmp(line, "Cookie: ", 8) == 0) copyfield(d->in_Cookie, line + 8);
    if (strncasecmp(line, "Host: ", 6) == 0) copyfield(d->in_Host, line + 6);
    if (strncasecmp(line, "If-Modified-Since: ", 19) == 0) copyfield(d->in_IfModifiedSince, line + 19);
    if (strncasecmp(line, "User-Agent: ", 12) == 0) copyfield(d->in_UserAgent, line + 12);
}

// The Referer and User-Agent values as they came, for the combined log.
static void keepforlog(int sid, const char *line) {
    if (const char *referer = framingvalue(line, "Referer")) keeplogvalue(sid, LOGREFERER, referer);
    else if (const char *agent = framingvalue(line, "User-Agent")) keeplogvalue(sid, LOGAGENT, agent);
}

// Header lines up to the empty line (or the end of the stream).  A line
// longer than the buffer keeps its head; its values are cut to their fields.
// A range in doubt (see RANGELINES) is dropped once every line is in.
static void readheaderlines(int sid, char (&line)[LINEMAX + 1], FRAMING &f) {
    CONNDATA *d = conn[sid].dat;
    RANGELINES r{};
    while (line[0] != '\0') {
        int got = sgets(line, LINEMAX, conn[sid].socket);
        bool cut = linecut(line, got, LINEMAX);
        if (cut) droptail(sid);
        size_t n = strlen(line);
        while (n > 0 && (line[n - 1] == '\r' || line[n - 1] == '\n')) line[--n] = '\0';
        storeheader(d, f, r, line, !cut);
        keepforlog(sid, line);
    }
    if (r.ranges > 1 || r.ifranges > 1 || r.cut) memset(d->in_Range, 0, sizeof d->in_Range);
}

// A request whose length is in doubt ends its connection with a page, before
// any of its body is read.  A negative length, or one with a plus sign, is in
// doubt only where the connection could go on after the response: taken as 0
// there, a negative length's body would be read as the next request, and a
// front end that reads a signed length otherwise (as no length, or not at
// all) would see the request end elsewhere than this server does.  Decided
// once every header is in, since the headers that keep a connection may
// follow the length.
static void checkframing(int sid, const FRAMING &f) {
    if (f.encoded) printerror(sid, 501, "Not Implemented", "That method is not implemented.");
    if (f.badlength || ((f.negative || f.plus) && keepalive(conn[sid].dat, true)))
        printerror(sid, 400, "Bad Request", "Can't Parse Request.");
}

// The one rule for a declared body still in the socket: the request declares
// one and the reader has not taken it.  The reader takes only a POST body,
// into PostData.
static bool bodyleft(const CONNDATA *d, bool taken) { return d->in_ContentLength > 0 && !taken; }

// As the request stands once the reader has done its part: any request other
// than a POST leaves its body unread, so its connection cannot carry another
// request.
bool unreadbody(const CONNDATA *d) { return bodyleft(d, strcmp(d->in_RequestMethod, "POST") == 0); }

// As the slot stands now, also when the connection ends before the reader
// took a POST's body (a refusal, a failed allocation).
bool bodyinsocket(int sid) {
    const CONNDATA *d = conn[sid].dat;
    return d != nullptr && bodyleft(d, conn[sid].PostData != nullptr);
}

int read_header(int sid) {
    CONNDATA *d = conn[sid].dat;
    remoteaddr(d->in_RemoteAddr, conn[sid].ClientAddr.sin_addr);
    char line[LINEMAX + 1];
    bool cut = readrequestline(sid, line);
    keeprequestline(sid, line);
    parserequestline(sid, line);
    if (cut) droptail(sid);  // after the parse: a refused line is answered without reading it all
    FRAMING framing{};
    readheaderlines(sid, line, framing);
    checkframing(sid, framing);

    if (strcmp(d->in_RequestMethod, "POST") == 0) {
        if (d->in_ContentLength > MAXPOST) {
            logerror("%s - Large POST (>%d bytes) disallowed", d->in_RemoteAddr, MAXPOST + 1);
            printerror(sid, 413, "Bad Request", "Request entity too large.");
        }
        ReadPOSTData(sid);
    } else if (strcmp(d->in_RequestMethod, "GET") != 0 && !headonly(d)) {
        printerror(sid, 501, "Not Implemented", "That method is not implemented.");
    }
    if (d->in_RequestURI[0] != '/') printerror(sid, 400, "Bad Request", "Bad filename.");
    const char *query = strchr(d->in_RequestURI, '?');
    if (query != nullptr) copyfield(d->in_QueryString, query + 1);
    return 0;
}

bool headonly(const CONNDATA *d) { return mode().headasget && strcmp(d->in_RequestMethod, "HEAD") == 0; }

// How long the body's next bytes may take, have bytes in after elapsedms:
// the first server_maxidle seconds are free, after that the body must have
// averaged MINBODYRATE.  -1: no idle limit, so no bound of its own either.
static int bodywait(int have, long long elapsedms) {
    long long idle = idlelimitms();
    if (idle == 0) return -1;
    long long allowed = std::max(idle, have * 1000LL / MINBODYRATE);
    return static_cast<int>(std::clamp(allowed - elapsedms, 0LL, static_cast<long long>(INT_MAX)));
}

// A body's block starts at BODYSTEP bytes and grows as the body fills it, up
// to the declared length and the 1024 zero bytes after it: doubled while it
// is small, then by BODYGROWMAX at a time, so that a block (and its share of
// the budget) is never more than one such step beyond what its client has
// sent.  Declaring a long body, or sending a block's worth and stopping, so
// holds next to nothing the client has not paid for in bytes.
constexpr size_t BODYSTEP = 65536;
constexpr size_t BODYGROWMAX = 1 << 20;

// The size of the block once the body has filled have bytes of it.
static size_t grownblock(size_t have, size_t total) {
    return std::min(total, have + std::clamp(have, BODYSTEP, BODYGROWMAX));
}

// Resizes the slot's PostData block to size bytes within the body budget.  A
// size the budget cannot take refuses the request with the 413 page (the
// block dropped first, so that the body shows as unread), and a failed
// allocation ends the connection with nothing sent: neither of those returns.
static void growbody(int sid, size_t size) {
    CONNECTION &c = conn[sid];
    if (!holdbody(sid, size)) {
        free(c.PostData);
        c.PostData = nullptr;
        holdbody(sid, 0);
        logerror("%s - POST of %d bytes refused: the memory for request bodies is taken",
                 c.dat->in_RemoteAddr, c.dat->in_ContentLength);
        printerror(sid, 413, "Bad Request", "Request entity too large.");
    }
    char *grown = static_cast<char *>(realloc(c.PostData, size));
    if (grown == nullptr) {
        logerror("Memory allocation error while reading POST data.");
        closeandleave(sid);
    }
    c.PostData = grown;
}

// Reads the declared body into a new PostData block of in_ContentLength + 1024
// bytes, zero after the body.  Bytes the line reader received ahead come
// first.  A client that closes before the whole body has arrived, sends it
// too slowly, or a receive that fails, ends the connection with nothing sent.
// A body whose block no longer fits the budget for bodies held at once is
// refused as one over the single-request limit is.
void ReadPOSTData(int sid) {
    CONNECTION &c = conn[sid];
    free(c.PostData);
    c.PostData = nullptr;
    size_t length = static_cast<size_t>(c.dat->in_ContentLength);
    size_t total = length + 1024;
    size_t size = std::min(total, BODYSTEP);
    growbody(sid, size);
    // Never asks for more than the declared length, so a request that follows
    // on the same connection stays unread.
    long long start = nowms();
    size_t have = 0;
    while (have < length) {
        if (have == size) {
            size = grownblock(have, total);
            growbody(sid, size);
        }
        size_t want = std::min({length - have, size - have, BODYSTEP});
        long got = recvbytes(sid, c.PostData + have, want, bodywait(static_cast<int>(have), nowms() - start));
        if (got <= 0) closeandleave(sid);
        have += static_cast<size_t>(got);
    }
    if (size < total) growbody(sid, total);
    memset(c.PostData + length, 0, total - length);
}

// ---- Response heads and the error page -----------------------------------------------

// A response asks for the same few times again and again (now, a week from
// now, the file's modification time): each thread keeps the texts of the
// last few it formatted.  A text is handed out only whole, where it fits.
// An HTTP date has a year of four digits: a time outside the years 1000 to
// 9999 (an mtime of 1e17, which gmtime_r cannot even convert) has none, and
// its header is better left out than sent with a date no client could read.
bool httpdate(time_t t, char *out, size_t size) {
    struct FORMATTED {
        time_t t;
        size_t len;  // 0: an empty entry
        char text[40];
    };
    constexpr unsigned KEPT = 4;
    static thread_local FORMATTED recent[KEPT];
    static thread_local unsigned next;
    for (const FORMATTED &f : recent)
        if (f.len > 0 && f.t == t && f.len < size) {
            memcpy(out, f.text, f.len + 1);
            return true;
        }
    struct tm utc {};
    bool dated = gmtime_r(&t, &utc) != nullptr && utc.tm_year >= 1000 - 1900 && utc.tm_year <= 9999 - 1900;
    size_t len = dated ? strftime(out, size, "%a, %d %b %Y %H:%M:%S GMT", &utc) : 0;
    if (len == 0) {
        if (size > 0) out[0] = '\0';  // strftime leaves it undefined when it found no room
        return false;
    }
    if (len >= sizeof recent[0].text) return true;
    FORMATTED &f = recent[next++ % KEPT];
    f.t = t;
    f.len = len;
    memcpy(f.text, out, len + 1);
    return true;
}

// The type of the pages the server generates (index pages, error pages, the
// not-found page): with typesanycase it names their charset, UTF-8, in which
// file names are shown as they are.
static const char *pagetype() { return mode().typesanycase ? "text/html; charset=utf-8" : "text/html"; }

namespace {

constexpr const char *MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char *DAYS[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr const char *LONGDAYS[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                    "Friday", "Saturday", "Sunday"};

// Each take* reads its piece at p and moves p past it, or returns false.
bool takeliteral(const char *&p, const char *literal) {
    size_t n = strlen(literal);
    if (strncmp(p, literal, n) != 0) return false;
    p += n;
    return true;
}

template <size_t N>
bool takename(const char *&p, const char *const (&names)[N], int &index) {
    for (size_t i = 0; i < N; ++i)
        if (takeliteral(p, names[i])) {
            index = static_cast<int>(i);
            return true;
        }
    return false;
}

// Exactly n digits.
bool takedigits(const char *&p, int n, int &value) {
    value = 0;
    for (int i = 0; i < n; ++i, ++p) {
        if (!isdigit(static_cast<unsigned char>(*p))) return false;
        value = value * 10 + (*p - '0');
    }
    return true;
}

// "HH:MM:SS".
bool taketime(const char *&p, struct tm &tm) {
    return takedigits(p, 2, tm.tm_hour) && takeliteral(p, ":") && takedigits(p, 2, tm.tm_min) &&
           takeliteral(p, ":") && takedigits(p, 2, tm.tm_sec);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool takefixdate(const char *p, struct tm &tm, const char *&end) {
    int day = 0;
    bool ok = takename(p, DAYS, day) && takeliteral(p, ", ") && takedigits(p, 2, tm.tm_mday) &&
              takeliteral(p, " ") && takename(p, MONTHS, tm.tm_mon) && takeliteral(p, " ") &&
              takedigits(p, 4, tm.tm_year) && takeliteral(p, " ") && taketime(p, tm) &&
              takeliteral(p, " GMT");
    tm.tm_year -= 1900;
    end = p;
    return ok;
}

// "Sunday, 06-Nov-94 08:49:37 GMT": a two-digit year below 70 is of this century.
bool takerfc850date(const char *p, struct tm &tm, const char *&end) {
    int day = 0;
    bool ok = takename(p, LONGDAYS, day) && takeliteral(p, ", ") && takedigits(p, 2, tm.tm_mday) &&
              takeliteral(p, "-") && takename(p, MONTHS, tm.tm_mon) && takeliteral(p, "-") &&
              takedigits(p, 2, tm.tm_year) && takeliteral(p, " ") && taketime(p, tm) &&
              takeliteral(p, " GMT");
    if (tm.tm_year < 70) tm.tm_year += 100;
    end = p;
    return ok;
}

// "Sun Nov  6 08:49:37 1994"
bool takeasctimedate(const char *p, struct tm &tm, const char *&end) {
    int day = 0;
    bool ok = takename(p, DAYS, day) && takeliteral(p, " ") && takename(p, MONTHS, tm.tm_mon) &&
              takeliteral(p, " ");
    ok = ok && (takeliteral(p, " ") ? takedigits(p, 1, tm.tm_mday) : takedigits(p, 2, tm.tm_mday));
    ok = ok && takeliteral(p, " ") && taketime(p, tm) && takeliteral(p, " ") && takedigits(p, 4, tm.tm_year);
    tm.tm_year -= 1900;
    end = p;
    return ok;
}

}  // namespace

bool readhttpdate(const char *text, time_t &t) {
    while (blank(*text)) ++text;
    using FORM = bool (*)(const char *, struct tm &, const char *&);
    for (FORM form : {takefixdate, takerfc850date, takeasctimedate}) {
        struct tm tm {};
        const char *end = text;
        if (!form(text, tm, end)) continue;
        while (blank(*end)) ++end;
        if (*end != '\0') return false;
        // A day the calendar lacks (31 Nov, 29 Feb of a common year, 24:00)
        // would be moved to another by timegm: refused, as no date at all.
        struct tm asked = tm;
        time_t when = timegm(&tm);
        if (tm.tm_mday != asked.tm_mday || tm.tm_mon != asked.tm_mon || tm.tm_year != asked.tm_year ||
            tm.tm_hour != asked.tm_hour || tm.tm_min != asked.tm_min || tm.tm_sec != asked.tm_sec)
            return false;
        t = when;
        return true;
    }
    return false;
}

// Fills the head fields of a generated page; the head goes out with the first flush.
void send_header(int sid, int cacheable, int status, const char *, const char *extra_header,
                 const char *mime_type, int length, time_t mod) {
    CONNDATA *d = conn[sid].dat;
    char timebuf[100];
    d->out_status = static_cast<short>(status == 0 ? 200 : status);
    if (length >= 0) d->out_ContentLength = length;
    if (mod != -1 && httpdate(mod, timebuf, sizeof timebuf))
        copyfield(d->out_LastModified, timebuf, sizeof d->out_LastModified - 2);
    httpdate(time(nullptr), timebuf, sizeof timebuf);
    copyfield(d->out_Date, timebuf, sizeof d->out_Date - 2);
    if (cacheable != 0) {
        copyfield(d->out_CacheControl, "public", sizeof d->out_CacheControl - 2);
        copyfield(d->out_Pragma, "public", sizeof d->out_Pragma - 2);
    } else {
        copyfield(d->out_CacheControl, "no-store", sizeof d->out_CacheControl - 2);
        copyfield(d->out_Expires, timebuf, sizeof d->out_Expires - 2);
        copyfield(d->out_Pragma, "no-cache", sizeof d->out_Pragma - 2);
    }
    const char *type = extra_header != nullptr ? mime_type : "text/html";
    copyfield(d->out_ContentType, strcmp(type, "text/html") == 0 ? pagetype() : type,
              sizeof d->out_ContentType - 2);
}

// A static file's head: up to twelve lines of at most FILELINEMAX
// characters and the type line.  The type may be of any length (a
// mime.types file gives it); its line is cut after PRINTSMAX characters,
// where one prints call cuts a line.
constexpr size_t FILELINEMAX = 128;
constexpr size_t FILEHEADSIZE = 12 * FILELINEMAX + PRINTSMAX;
using FILEHEAD = HEADTEXT<FILEHEADSIZE, FILELINEMAX>;

// Appends a date line, the date as httpdate gives it in 100 bytes; none for
// a time that has no HTTP date.
template <size_t N, size_t L, size_t A>
static void dateline(HEADTEXT<N, L> &head, const char (&name)[A], time_t t) {
    char date[100];
    if (httpdate(t, date, sizeof date)) headline(head, name, date, "\r\n");
}

// "Content-Range: bytes first-last/length", or "bytes */length" for a range
// that cannot be had (a 416).
static void rangeline(FILEHEAD &head, int status, const FILEEXTRA &extra) {
    static_assert(sizeof "Content-Range: bytes -/\r\n" - 1 + 3 * (DECIMALSIZE - 1) <= FILELINEMAX,
                  "a head line could be longer than its head makes room for");
    head.add("Content-Range: bytes ");
    if (status == 416) {
        head.add("*");
    } else {
        head.number(extra.first);
        head.add("-");
        head.number(extra.last);
    }
    head.add("/");
    head.number(extra.rangelength);
    head.add("\r\n");
}

// Composes a static file's complete head and hands it to the reply buffer in
// one append, then sends it at once; the file's bytes follow straight on the
// socket.  The length is 64-bit, so files of 2 GiB and more are announced
// with their true size, but never for a 304.  The lines of extra are what
// the file sender adds under the standard mode; type null: no type line.
static void composefilehead(int sid, bool cacheable, int status, const char *type, long long length,
                            time_t mod, const FILEEXTRA &extra) {
    CONNDATA *d = conn[sid].dat;
    d->out_status = static_cast<short>(status == 0 ? 200 : status);
    copyfield(d->out_Protocol, replyprotocol(d));
    // The length comes with the call, so the head always carries it.
    copyfield(d->out_Connection, connectionvalue(keepalive(d, true)));

    FILEHEAD head;
    statusline(head, *d);
    headline(head, "Connection: ", d->out_Connection, "\r\n");
    headline(head, "Server: ", SERVER_STRING, "\r\n");
    if (length >= 0 && status != 304) numberline(head, "Content-Length: ", length, "\r\n");
    dateline(head, "Date: ", time(nullptr));
    if (mod != -1) dateline(head, "Last-Modified: ", mod);
    if (extra.etag[0] != '\0') headline(head, "ETag: ", extra.etag, "\r\n");
    if (extra.acceptranges) headline(head, "Accept-Ranges: bytes\r\n");
    if (extra.rangelength >= 0) rangeline(head, status, extra);
    dateline(head, "Expires: ", time(nullptr) + (cacheable ? CACHE_LIFETIME : 0));
    if (cacheable) {
        headline(head, "Cache-Control: public\r\n");
        headline(head, "Pragma: public\r\n");
    } else {
        headline(
            head,
            "Cache-Control: no-store, no-cache, must-revalidate, pre-check=0, post-check=0, max-age=0\r\n");
        headline(head, "Pragma: no-cache\r\n");
    }
    if (type == nullptr) headline(head, "\r\n");
    else cutline<PRINTSMAX>(head, "Content-Type: ", type, "\r\n\r\n");
    printsn(head.text, head.len);
    d->out_headdone = 1;
    flushbuffer(sid);
    bodyfollows(sid);
}

// The redirect's page, in the error pages' style: its head (a heading as
// they have it), then the link to where the resource moved, the server's
// name and the page's end.
constexpr char REDIRECTOPEN[] =
    "<HTML><HEAD><TITLE>301 Moved Permanently</TITLE></HEAD>\n"
    "<BODY BGCOLOR=#F0F0F0 TEXT=#000000 LINK=#0000FF ALINK=#0000FF VLINK=#0000FF>\n"
    "<H1>301 Moved Permanently</H1>\nThe document has moved <A HREF=\"";
constexpr char REDIRECTLINKEND[] = "\">here</A>.\n<HR>\n<ADDRESS>";
constexpr char REDIRECTCLOSE[] = "</ADDRESS>\n</BODY></HTML>\n";

// The redirect's head: the file head's lines, a Location line, and the type.
using REDIRECTHEAD = HEADTEXT<FILEHEADSIZE + LOCATIONMAX, FILELINEMAX + LOCATIONMAX>;

// The length of text HTML-escaped, and with print the escaped text appended
// to the reply: a piece at a time, so that a long text needs no block of six
// times its length.
static size_t escapedpieces(const char *text, bool print) {
    constexpr size_t PIECE = 256;
    char piece[PIECE + 1];
    char shown[PIECE * 6 + 1];
    size_t total = 0;
    for (size_t left = strlen(text); left > 0;) {
        size_t n = std::min(left, PIECE);
        memcpy(piece, text, n);
        piece[n] = '\0';
        size_t m = htmlescape(shown, sizeof shown, piece);
        if (print) printsn(shown, m);
        total += m;
        text += n;
        left -= n;
    }
    return total;
}

void send_redirect(int sid, const char *location) {
    CONNDATA *d = conn[sid].dat;
    size_t length = sizeof REDIRECTOPEN - 1 + escapedpieces(location, false) + sizeof REDIRECTLINKEND - 1 +
                    sizeof SERVER_STRING - 1 + sizeof REDIRECTCLOSE - 1;
    d->out_status = 301;
    d->out_ContentLength = static_cast<int>(length);
    copyfield(d->out_Protocol, replyprotocol(d));
    copyfield(d->out_Connection, connectionvalue(keepalive(d, true)));
    REDIRECTHEAD head;
    statusline(head, *d);
    headline(head, "Connection: ", d->out_Connection, "\r\n");
    headline(head, "Server: ", SERVER_STRING, "\r\n");
    numberline(head, "Content-Length: ", static_cast<long long>(length), "\r\n");
    dateline(head, "Date: ", time(nullptr));
    cutline<LOCATIONMAX>(head, "Location: ", location, "\r\n");
    cutline<FILELINEMAX>(head, "Content-Type: ", pagetype(), "\r\n\r\n");
    // Held, so that head and page leave in one send with the loop's flush.
    holdsends(sid, true);
    sendbytes(sid, head.text, head.len);
    holdsends(sid, false);
    d->out_headdone = 1;
    bodyfollows(sid);
    printsn(REDIRECTOPEN, sizeof REDIRECTOPEN - 1);
    escapedpieces(location, true);
    printsn(REDIRECTLINKEND, sizeof REDIRECTLINKEND - 1);
    printsn(SERVER_STRING, sizeof SERVER_STRING - 1);
    printsn(REDIRECTCLOSE, sizeof REDIRECTCLOSE - 1);
}

struct REASON {
    int status;
    const char *phrase;
};

// The phrases of the codes the server sends, as HTTP/1.1 names them.
// clang-format off
static constexpr REASON reasons[] = {
    {200, "OK"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {304, "Not Modified"},
    {400, "Bad Request"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {413, "Content Too Large"},
    {416, "Range Not Satisfiable"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {503, "Service Unavailable"},
};
// clang-format on

static constexpr bool phrasesfit() {
    for (const REASON &r : reasons) {
        size_t n = 0;
        while (r.phrase[n] != '\0') ++n;
        if (n > REASONMAX) return false;
    }
    return true;
}
static_assert(phrasesfit(), "a reason phrase is longer than a status line makes room for");

const char *reasonphrase(int status) {
    if (!mode().realstatus) return "OK";
    for (const REASON &r : reasons)
        if (r.status == status) return r.phrase;
    return "";
}

void send_fileheader(int sid, int cacheable, int status, const char *, const char *extra_header,
                     const char *mime_type, long long length, time_t mod) {
    // A null type reads "(null)", as the C library prints it.
    const char *type = extra_header == nullptr ? "text/html" : mime_type != nullptr ? mime_type : "(null)";
    composefilehead(sid, cacheable != 0, status, type, length, mod, FILEEXTRA{});
}

void sendfilehead(int sid, int status, const char *mime_type, long long length, time_t mod,
                  const FILEEXTRA &extra) {
    // A 304 and a 416 carry none of the file's bytes, so no type of them.
    const char *type = status == 304 || status == 416 ? nullptr : mime_type != nullptr ? mime_type : "(null)";
    composefilehead(sid, true, status, type, length, mod, extra);
}

// Sends an error page and ends the connection through closeandleave.  The
// page names the real code; the status line says 200 in the classic mode and
// the real code with realstatus.
void printerror(int sid, int status, const char *title, const char *text) {
    endsconnection(sid);
    send_header(sid, 0, mode().realstatus ? status : 200, "OK", "1", "text/html", -1, -1);
    prints("<HTML><HEAD><TITLE>%d %s</TITLE></HEAD>\n", status, title);
    prints("<BODY BGCOLOR=#F0F0F0 TEXT=#000000 LINK=#0000FF ALINK=#0000FF VLINK=#0000FF>\n");
    prints("<H1>%d %s</H1>\n", status, title);
    prints("%s\n", text);
    prints("<HR>\n<ADDRESS>%s</ADDRESS>\n</BODY></HTML>\n", SERVER_STRING);
    conn[sid].dat->out_bodydone = 1;
    flushbuffer(sid);
    closeandleave(sid);
}

// ---- Media types ------------------------------------------------------------------------

struct MIMETYPE {
    const char *extension;
    const char *type;
};

// Looked up in order; the pair of empty texts ends the walk.
// clang-format off
static constexpr MIMETYPE mime_types[40] = {
    {".html",  "text/html"},
    {".htm",   "text/html"},
    {".shtml", "text/html"},
    {".css",   "text/css"},
    {".txt",   "text/plain"},
    {".mdb",   "application/msaccess"},
    {".xls",   "application/msexcel"},
    {".doc",   "application/msword"},
    {".exe",   "application/octet-stream"},
    {".pdf",   "application/pdf"},
    {".rtf",   "application/rtf"},
    {".tgz",   "application/x-compressed"},
    {".gz",    "application/x-compressed"},
    {".z",     "application/x-compress"},
    {".swf",   "application/x-shockwave-flash"},
    {".tar",   "application/x-tar"},
    {".rar",   "application/x-rar-compressed"},
    {".zip",   "application/x-zip-compressed"},
    {".ra",    "audio/x-pn-realaudio"},
    {".ram",   "audio/x-pn-realaudio"},
    {".wav",   "audio/x-wav"},
    {".gif",   "image/gif"},
    {".jpeg",  "image/jpeg"},
    {".jpe",   "image/jpeg"},
    {".jpg",   "image/jpeg"},
    {".png",   "image/png"},
    {".avi",   "video/avi"},
    {".mp3",   "video/mpeg"},
    {".mpeg",  "video/mpeg"},
    {".mpg",   "video/mpeg"},
    {".qt",    "video/quicktime"},
    {".mov",   "video/quicktime"},
    {"",       ""},
};
// clang-format on

static_assert(mime_types[27].extension[1] == 'm' && mime_types[27].type[0] == 'v', ".mp3 maps to video/mpeg");
static_assert(mime_types[32].extension[0] == '\0', "the terminator follows the 32 pairs");

// Media types read from a mime.types file (SERVER_MIMETYPES), only for the
// extensions the table above does not answer: pairs pointing into one block
// that holds the file's text, sorted by extension (without its dot) for a
// binary search.  Filled by mimetypes_load() during start-up, read-only
// afterwards.  Plain blocks, so that no container code joins the exports.
static char *extra_text;       // the file's text, cut into NUL-terminated words
static MIMETYPE *extra_types;  // extension without dot -> type
static size_t extra_count;
constexpr long MIMETYPES_MAX = 1 << 20;  // a mime.types file is some 30 KiB

static bool builtin(const char *extension) {
    char dotted[128];
    if (snprintf(dotted, sizeof dotted, ".%s", extension) >= static_cast<int>(sizeof dotted)) return false;
    for (const MIMETYPE *row = mime_types; row->extension[0] != '\0'; ++row)
        if (strcmp(dotted, row->extension) == 0) return true;
    return false;
}

static int byextension(const void *a, const void *b) {
    return strcmp(static_cast<const MIMETYPE *>(a)->extension, static_cast<const MIMETYPE *>(b)->extension);
}

// Turns text to lower case in place.
static void lowercase(char *text) {
    for (; *text != '\0'; ++text) *text = static_cast<char>(tolower(static_cast<unsigned char>(*text)));
}

// One line of mime.types: a type, then its extensions, separated by blanks
// (in lower case with typesanycase); "#" starts a comment.  Words are cut in place; the pairs go to out (room
// for every word of the text was made), and their count is returned.
static size_t addtypes(char *line, MIMETYPE *out) {
    if (char *hash = strchr(line, '#')) *hash = '\0';
    const char *blanks = " \t\r";
    char *save = nullptr;
    const char *type = strtok_r(line, blanks, &save);
    if (type == nullptr || strchr(type, '/') == nullptr) return 0;
    size_t n = 0;
    while (char *ext = strtok_r(nullptr, blanks, &save)) {
        if (mode().typesanycase) lowercase(ext);  // as the lookup takes a path's extension
        if (!builtin(ext)) out[n++] = MIMETYPE{ext, type};
    }
    return n;
}

static void dropextra() {
    free(extra_types);
    free(extra_text);
    extra_types = nullptr;
    extra_text = nullptr;
    extra_count = 0;
}

int mimetypes_load(const char *path) {
    dropextra();
    FILE *f = fopen(path, "re");
    if (f == nullptr) return -1;
    char *text = static_cast<char *>(malloc(MIMETYPES_MAX + 1));
    size_t len = text != nullptr ? fread(text, 1, MIMETYPES_MAX, f) : 0;
    fclose(f);
    if (text == nullptr) return -1;
    text[len] = '\0';
    // At most one pair per two bytes of text (a word and its separator).
    MIMETYPE *pairs = static_cast<MIMETYPE *>(malloc((len / 2 + 1) * sizeof(MIMETYPE)));
    if (pairs == nullptr) {
        free(text);
        return -1;
    }
    size_t count = 0;
    for (char *line = text; line != nullptr && *line != '\0';) {
        char *next = strchr(line, '\n');
        if (next != nullptr) *next++ = '\0';
        count += addtypes(line, pairs + count);
        line = next;
    }
    // The first line that names an extension wins: a stable order, then the
    // later duplicates dropped.
    std::stable_sort(pairs, pairs + count, [](const MIMETYPE &a, const MIMETYPE &b) {
        return strcmp(a.extension, b.extension) < 0;
    });
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i)
        if (kept == 0 || strcmp(pairs[kept - 1].extension, pairs[i].extension) != 0) pairs[kept++] = pairs[i];
    extra_text = text;
    extra_types = pairs;
    extra_count = kept;
    return 0;
}

// The extension as the lookup compares it: with typesanycase in lower case
// (the built-in table holds lower-case extensions, and a mime.types file's
// are turned to lower case as it is read), else as it stands.  An extension too long for out is kept as it
// stands: no table's extension is that long.
static const char *lookupextension(char (&out)[128], const char *extension) {
    size_t n = strlen(extension);
    if (!mode().typesanycase || n >= sizeof out) return extension;
    memcpy(out, extension, n + 1);
    lowercase(out);
    return out;
}

// The media type for a path: by the text from its last dot, case-sensitive
// unless typesanycase; the table above first, then the types read from
// SERVER_MIMETYPES.
const char *get_mime_type(const char *name) {
    const char *found = strrchr(name, '.');
    if (found == nullptr) return "text/plain";
    char lowered[128];
    const char *extension = lookupextension(lowered, found);
    for (const MIMETYPE *row = mime_types; row->extension[0] != '\0'; ++row)
        if (strcmp(extension, row->extension) == 0) return row->type;
    if (extra_count != 0) {
        MIMETYPE key{extension + 1, nullptr};
        const void *found = bsearch(&key, extra_types, extra_count, sizeof(MIMETYPE), byextension);
        if (found != nullptr) return static_cast<const MIMETYPE *>(found)->type;
    }
    return "application/octet-stream";
}

}  // namespace velmorand
