// Text utilities: URL decoding, slash fixing, line-end stripping, the server's
// bounded case-insensitive search, HTML and URL escaping (printing or into a
// buffer), the size column of index pages, the decimal text of head numbers,
// the signal-safe stamp of the stop line, and the escaping of text bound for
// a log line.
// None of them allocates or keeps state; all may run on many threads at once.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "core.h"
#include "unprintable.h"
#include "velmorand.h"

namespace velmorand {

// Value of one character as a hexadecimal digit; any other character counts
// with its own code taken as a signed 8-bit number.
static int hexvalue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return static_cast<signed char>(c);
}

// pChars[0] is the high digit, pChars[1] the low one.
int hex2int(const char *pChars) { return hexvalue(pChars[0]) * 16 + hexvalue(pChars[1]); }

// Decodes form and URL encoding in place: "+" becomes a space first (so %2B
// survives as "+"), then "%XX" becomes its byte; a "%" without two hex digits
// is dropped.  With plusisplus a "+" stays a "+", as it does in a URI's path.
// The result is never longer than the input.
void decodeurl(char *pEncoded) {
    if (!mode().plusisplus) swapchar(pEncoded, '+', ' ');
    char *in = pEncoded;
    char *out = pEncoded;
    while (*in != '\0') {
        if (*in != '%') {
            *out++ = *in++;
        } else if (isxdigit(static_cast<unsigned char>(in[1])) &&
                   isxdigit(static_cast<unsigned char>(in[2]))) {
            *out++ = static_cast<char>(hex2int(in + 1));
            in += 3;
        } else {
            ++in;
        }
    }
    *out = '\0';
}

size_t pathlength(const char *uri) { return mode().plusisplus ? strcspn(uri, "?") : strlen(uri); }

void swapchar(char *string, char oldchar, char newchar) {
    if (oldchar == '\0') return;
    for (; *string != '\0'; ++string)
        if (*string == oldchar) *string = newchar;
}

void fixslashes(char *pOriginal) { swapchar(pOriginal, '\\', '/'); }

// Removes every CR and LF at the end of the text; those elsewhere stay.
void striprn(char *string) {
    size_t n = strlen(string);
    while (n > 0 && (string[n - 1] == '\r' || string[n - 1] == '\n')) string[--n] = '\0';
}

// Case-insensitive search with fixed limits: only the first 8191 characters
// of src take part, and the pattern is cut to 63.  Returns a pointer into src
// at the first place where the pattern matches, byte for byte after toupper.
// Compared in place: no upper-cased copies of either.
char *strcasestr(const char *src, const char *query) {
    if (src[0] == '\0') return nullptr;
    size_t textlen = strnlen(src, 8191);
    size_t patternlen = strnlen(query, 63);
    auto upper = [](char c) { return toupper(static_cast<unsigned char>(c)); };
    for (size_t at = 0; at + patternlen <= textlen; ++at) {
        size_t i = 0;
        while (i < patternlen && upper(src[at + i]) == upper(query[i])) ++i;
        if (i == patternlen) return const_cast<char *>(src) + at;
    }
    return nullptr;
}

// Formats into a 1024-byte buffer with the bound 1023: at most 1022 characters.
static void vformat1024(char (&buffer)[1024], const char *format, va_list ap) {
    vsnprintf(buffer, sizeof buffer - 1, format, ap);
}

size_t htmlescape(char *out, size_t size, const char *text) {
    if (size == 0) return 0;
    size_t n = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        const char *entity = nullptr;
        switch (*p) {
            case '<': entity = "&lt;"; break;
            case '>': entity = "&gt;"; break;
            case '&': entity = "&amp;"; break;
            case '"': entity = "&quot;"; break;
            default: break;
        }
        size_t len = entity != nullptr ? strlen(entity) : 1;
        if (n + len >= size) break;
        if (entity == nullptr) out[n] = *p;
        else memcpy(out + n, entity, len);
        n += len;
    }
    out[n] = '\0';
    return n;
}

size_t percentescape(char *out, size_t size, const char *text, const char *also) {
    static constexpr char digits[] = "0123456789ABCDEF";
    if (size == 0) return 0;
    size_t n = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        bool escaped = c <= 32 || c >= 128 || c == '<' || c == '>' || strchr(also, c) != nullptr;
        if (n + (escaped ? 3 : 1) >= size) break;
        if (escaped) {
            out[n++] = '%';
            out[n++] = digits[c >> 4];
            out[n++] = digits[c & 15];
        } else {
            out[n++] = static_cast<char>(c);
        }
    }
    out[n] = '\0';
    return n;
}

size_t hexescape(char *out, size_t size, const char *text) { return percentescape(out, size, text, ""); }

// Prints the formatted text HTML-escaped.  The whole escaped text is
// appended at once, which puts the same bytes in the reply buffer as one
// prints call per byte.
int printht(const char *format, ...) {
    char text[1024] = {};
    va_list ap;
    va_start(ap, format);
    vformat1024(text, format, ap);
    va_end(ap);
    // Room for every character of the text as an entity of six.
    char out[sizeof text * 6];
    printsn(out, htmlescape(out, sizeof out, text));
    return 0;
}

// Prints the formatted text URL-escaped as hexescape does.
int printhex(const char *format, ...) {
    char text[1024] = {};
    va_list ap;
    va_start(ap, format);
    vformat1024(text, format, ap);
    va_end(ap);
    // Room for every character of the text as "%XX".
    char out[sizeof text * 3];
    printsn(out, hexescape(out, sizeof out, text));
    return 0;
}

// Whether a code point may stand raw in a log line: not one of the table's
// (controls, C1 ones included, which some terminals obey as 8-bit control
// sequences; the line and paragraph separators, which end a line for many
// readers of text; characters that show nothing or make a line read other
// than it is: "adm\u200Bin" reads as "admin", "user \u202Enimda\u202C" as
// "user admin", tag characters carry hidden text).  A binary search: the
// table has some 700 ranges.
static constexpr bool shown(char32_t code) {
    const CODERANGE *end = std::end(unprintable);
    const CODERANGE *r = std::lower_bound(std::begin(unprintable), end, code,
                                          [](const CODERANGE &range, char32_t c) { return range.last < c; });
    return r == end || code < r->first;
}

static constexpr bool sortedanddisjoint() {
    for (size_t i = 0; i < std::size(unprintable); ++i) {
        if (unprintable[i].first > unprintable[i].last) return false;
        if (i > 0 && unprintable[i].first <= unprintable[i - 1].last + 1) return false;
    }
    return true;
}
static_assert(sortedanddisjoint(), "the binary search needs sorted ranges, apart and merged");
static_assert(!shown(0x0085) && !shown(0x00A0) && !shown(0x00AD) && !shown(0x061C) && !shown(0x180E) &&
                  !shown(0x200B) && !shown(0x2028) && !shown(0x2029) && !shown(0x202E) && !shown(0x2060) &&
                  !shown(0x2066) && !shown(0x206A) && !shown(0x3000) && !shown(0xFEFF) && !shown(0xFFF9) &&
                  !shown(0xFFFE) && !shown(0xE0001) && !shown(0xE007F) && !shown(0x10FFFF),
              "invisible characters and noncharacters are escaped");
static_assert(shown(0x00A1) && shown(0x00E9) && shown(0x2027) && shown(0x4E2D) && shown(0x1F600),
              "printable characters stay raw");

// Length of the well-formed UTF-8 sequence of a printable character at p
// (lead byte >= 0x80), or 0: overlong forms, surrogates, code points above
// U+10FFFF, a sequence cut by the text's end and the characters that are not
// shown all give 0.
static size_t utf8printable(const unsigned char *p) {
    unsigned char c = p[0];
    size_t len = 0;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) low = 0xA0;   // overlong
        if (c == 0xED) high = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) low = 0x90;   // overlong
        if (c == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    if (p[1] < low || p[1] > high) return 0;
    char32_t code = c & (0x7F >> len);
    for (size_t i = 1; i < len; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
        code = (code << 6) | (p[i] & 0x3F);
    }
    return shown(code) ? len : 0;
}

// The one escaping of client text in a log; quoted: '"' is escaped too.
static size_t escapelog(char *out, size_t size, const char *text, bool quoted) {
    static constexpr char digits[] = "0123456789ABCDEF";
    if (size == 0) return 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    size_t n = 0;
    while (*p != '\0') {
        bool plain = *p >= 0x20 && *p != 0x7F && *p != '\\' && !(quoted && *p == '"');
        size_t keep = *p >= 0x80 ? utf8printable(p) : plain ? 1 : 0;
        if (keep > 0) {
            if (n + keep >= size) break;
            memcpy(out + n, p, keep);
            n += keep;
            p += keep;
            continue;
        }
        const bool backslash = *p == '\\';
        if (n + (backslash ? 2 : 4) >= size) break;
        out[n++] = '\\';
        if (backslash) {
            out[n++] = '\\';
        } else {
            out[n++] = 'x';
            out[n++] = digits[*p >> 4];
            out[n++] = digits[*p & 15];
        }
        ++p;
    }
    out[n] = '\0';
    return n;
}

size_t escapelogtext(char *out, size_t size, const char *text) { return escapelog(out, size, text, false); }

size_t escapelogfield(char *out, size_t size, const char *text) { return escapelog(out, size, text, true); }

size_t sizetext(char (&out)[32], long long size, int shift) {
    if (size < 0 || size >= (1LL << 53) || shift < 1 || shift > 30) {
        int n = snprintf(out, sizeof out, "%10.1f", std::ldexp(static_cast<double>(size), -shift));
        return n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof out - 1);
    }
    // size / 2^shift is exact in binary, so "%10.1f" shows its value rounded
    // to tenths, an exact half going to the even tenth as the C library
    // rounds it.
    unsigned long long scaled = static_cast<unsigned long long>(size) * 10;
    unsigned long long tenths = scaled >> shift;
    unsigned long long rest = scaled & ((1ULL << shift) - 1);
    unsigned long long half = 1ULL << (shift - 1);
    if (rest > half || (rest == half && (tenths & 1) != 0)) ++tenths;

    char whole[DECIMALSIZE];
    size_t n = decimaltext(whole, static_cast<long long>(tenths / 10));
    size_t len = 0;
    for (size_t pad = n + 2; pad < 10; ++pad) out[len++] = ' ';  // "<whole>.<tenth>", 10 wide
    memcpy(out + len, whole, n);
    len += n;
    out[len++] = '.';
    out[len++] = static_cast<char>('0' + tenths % 10);
    out[len] = '\0';
    return len;
}

size_t decimaltext(char (&out)[DECIMALSIZE], long long value) {
    // The magnitude in unsigned arithmetic, so that the most negative value
    // has one too.
    unsigned long long magnitude =
        value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    char digits[DECIMALSIZE];  // reversed
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    size_t len = 0;
    if (value < 0) out[len++] = '-';
    while (n > 0) out[len++] = digits[--n];
    out[len] = '\0';
    return len;
}

// ---- Dates with calls that are safe in a signal handler ----

constexpr long long SECONDS_PER_DAY = 24LL * 60 * 60;
// Civil dates from days since 1970-01-01 in the proleptic Gregorian calendar,
// counted in eras of 400 years that start on 0000-03-01.
constexpr long long DAYS_0000_03_01_TO_1970 = 719468;
constexpr long long DAYS_PER_ERA = 146097;  // 400 years

// value in decimal, zero-padded to width (decimaltext is signal-safe: it only computes).
static char *putnum(char *p, unsigned value, size_t width) {
    char digits[DECIMALSIZE];
    size_t n = decimaltext(digits, value);
    for (size_t pad = n; pad < width; ++pad) *p++ = '0';
    memcpy(p, digits, n);
    return p + n;
}

// Writes "%b %d %H:%M:%S" of local time t (STAMPLEN characters) at p.
void putstamp(char *p, long long t) {
    static constexpr char months[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    long long days = t >= 0 ? t / SECONDS_PER_DAY : (t - (SECONDS_PER_DAY - 1)) / SECONDS_PER_DAY;
    long long secs = t - days * SECONDS_PER_DAY;
    long long z = days + DAYS_0000_03_01_TO_1970;
    long long era = (z >= 0 ? z : z - (DAYS_PER_ERA - 1)) / DAYS_PER_ERA;
    long long doe = z - era * DAYS_PER_ERA;                                             // day of the era
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / (DAYS_PER_ERA - 1)) / 365;  // year of the era
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                            // day from March 1
    long long mp = (5 * doy + 2) / 153;                                                 // month from March
    unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);

    memcpy(p, months[month - 1], 3);
    p += 3;
    *p++ = ' ';
    p = putnum(p, day, 2);
    *p++ = ' ';
    p = putnum(p, static_cast<unsigned>(secs / 3600), 2);
    *p++ = ':';
    p = putnum(p, static_cast<unsigned>(secs / 60 % 60), 2);
    *p++ = ':';
    putnum(p, static_cast<unsigned>(secs % 60), 2);
}

// Appends the formatted text (at most 1022 characters) to dest, which the
// caller guarantees has room for it.
char *strcatf(char *dest, const char *format, ...) {
    char text[1024] = {};
    va_list ap;
    va_start(ap, format);
    vformat1024(text, format, ap);
    va_end(ap);
    return strcat(dest, text);
}

}  // namespace velmorand
