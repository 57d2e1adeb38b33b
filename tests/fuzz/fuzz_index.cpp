// Fuzz target: hostile names, in a log line and in a directory index page.
//
// One input feeds two checks:
//   1. escapelogtext on the input (up to its first NUL), into a block of
//      every size from the input's first byte and into one large enough for
//      all of it: the result is terminated inside its block, holds no control
//      byte, is well-formed UTF-8 of printable characters only (none of the
//      table of unprintable code points), and undoing its escapes gives back
//      a prefix of the input (the whole input when the block was large
//      enough).
//   2. The input, split at "/" and NUL bytes, names up to 16 entries (a name
//      whose first byte is odd is a directory) of a fresh folder below the
//      document root; dirlist answers "/list/" on a slot wired to a
//      socketpair.  Every entry has exactly its row, with the link target
//      percent-escaped (":", "&", "+", quotes, "=", "\\" and backtick too) and
//      the visible name HTML-escaped, and no link target anywhere holds a
//      byte a browser could read as a scheme, a character reference, markup,
//      the attribute's end, another attribute or a slash.  Each input runs
//      under both HTTP modes: the standard mode's readable page also lists
//      no name starting with "." and has its rows folders first, each group
//      in the bytewise order of the names, under the row that leads up.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core.h"
#include "fuzz_support.h"
#include "unprintable.h"

namespace velmorand::fuzzing {
namespace {

// ---- 1. the log escaping ----------------------------------------------------------

// Length of the UTF-8 character at p that the log may carry unescaped, or 0.
size_t utf8length(const unsigned char *p, size_t left) {
    unsigned c = p[0];
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (len == 0 || len > left) return 0;
    unsigned long cp = c & (0x7F >> len);
    for (size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    static constexpr unsigned long least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    if (cp <= 0x9F || cp == 0x2028 || cp == 0x2029) return 0;
    // Every range of the table, one by one: no character that is not
    // printable (controls, invisible format characters, separators, spaces
    // other than U+0020, private use, noncharacters, unassigned) stands raw.
    for (const CODERANGE &r : unprintable)
        if (cp >= r.first && cp <= r.last) return 0;
    return len;
}

bool isupperhex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// The bytes a logged text stands for: "\\" is a backslash, "\xHH" a byte.
std::string unescape(const std::string &shown) {
    std::string out;
    for (size_t i = 0; i < shown.size();) {
        if (shown[i] != '\\') {
            out += shown[i++];
            continue;
        }
        FUZZ_CHECK(i + 1 < shown.size(), "a lone backslash ends \"%s\"", shown.c_str());
        if (shown[i + 1] == '\\') {
            out += '\\';
            i += 2;
            continue;
        }
        FUZZ_CHECK(shown[i + 1] == 'x' && i + 4 <= shown.size() && isupperhex(shown[i + 2]) &&
                       isupperhex(shown[i + 3]),
                   "a backslash that starts no escape in \"%s\"", shown.c_str());
        out += static_cast<char>(std::stoi(shown.substr(i + 2, 2), nullptr, 16));
        i += 4;
    }
    return out;
}

void checkshown(const std::string &text, const char *block, size_t size, bool whole) {
    size_t len = strnlen(block, size);
    FUZZ_CHECK(len < size, "no NUL inside a block of %zu bytes", size);
    const auto *p = reinterpret_cast<const unsigned char *>(block);
    for (size_t i = 0; i < len;) {
        FUZZ_CHECK(p[i] >= 0x20 && p[i] != 0x7F, "control byte 0x%02x logged raw", p[i]);
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        size_t n = utf8length(p + i, len - i);
        FUZZ_CHECK(n > 0, "byte 0x%02x at %zu is no printable UTF-8", p[i], i);
        i += n;
    }
    std::string back = unescape(std::string(block, len));
    FUZZ_CHECK(text.compare(0, back.size(), back) == 0, "escapes do not undo to the input");
    if (whole)
        FUZZ_CHECK(back == text, "a large enough block kept %zu of %zu bytes", back.size(), text.size());
}

void checklogtext(const std::string &text) {
    std::vector<char> big(4 * text.size() + 1, '\x55');
    escapelogtext(big.data(), big.size(), text.c_str());
    checkshown(text, big.data(), big.size(), true);
    size_t size = text.empty() ? 1 : 1 + static_cast<unsigned char>(text[0]) % 64;
    std::vector<char> small(size, '\x55');
    size_t n = escapelogtext(small.data(), small.size(), text.c_str());
    FUZZ_CHECK(n == strnlen(small.data(), size), "returned %zu for a text of %zu", n,
               strnlen(small.data(), size));
    checkshown(text, small.data(), small.size(), false);
}

// ---- 2. the index page ------------------------------------------------------------

struct SITE {
    std::string htdocs;
    int peer = -1;  // the client's end of the slot's socket
};

const SITE &site() {
    static SITE s = [] {
        SITE made;
        made.htdocs = sandbox() + "/htdocs";
        makedir(made.htdocs);
        makedir(sandbox() + "/etc");
        memset(&config, 0, sizeof config);
        config.server_maxconn = 1;
        config.server_loglevel = -1;
        copyfield(config.server_etc_dir, (sandbox() + "/etc").c_str());
        copyfield(config.server_htdocs_dir, made.htdocs.c_str());
        conn = static_cast<CONNECTION *>(calloc(1, sizeof(CONNECTION)));
        FUZZ_CHECK(conn != nullptr, "calloc of the slot");
        conn[0].dat = static_cast<CONNDATA *>(calloc(1, sizeof(CONNDATA)));
        FUZZ_CHECK(conn[0].dat != nullptr, "calloc of the request record");
        int sv[2];
        FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "socketpair: %s",
                   strerror(errno));
        conn[0].socket = static_cast<short>(sv[0]);
        made.peer = sv[1];
        return made;
    }();
    return s;
}

// The entry names the input spells: pieces between "/" and NUL bytes, at
// most 255 bytes each (a longer one is cut), without "", "." and "..".
std::set<std::string> names(const uint8_t *data, size_t size) {
    std::set<std::string> out;
    std::string piece;
    for (size_t i = 0; i <= size && out.size() < 16; ++i) {
        if (i < size && data[i] != '/' && data[i] != '\0') {
            if (piece.size() < 255) piece += static_cast<char>(data[i]);
            continue;
        }
        if (!piece.empty() && piece != "." && piece != "..") out.insert(piece);
        piece.clear();
    }
    return out;
}

// As the index row writes them: the link target and the visible name.
std::string linktarget(const std::string &name) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        if (c <= 32 || c >= 127 || strchr("<>:&#?%+\"'=\\`", c) != nullptr) {
            out += '%';
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string htmltext(const std::string &name) {
    std::string out;
    for (char c : name) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Every link target of the page, each starting after open and ending at the
// first byte of close, holds no byte a browser could read otherwise: space
// and ">" would end an unquoted attribute, a quote, "=" or backtick start
// another, ":" make a scheme, "&" a character reference that spells one,
// "\\" a slash that leads to another host, "#" and "?" end the path, "+"
// reads as a space.
void checklinks(const std::string &page, const std::string &open, const char *close) {
    for (size_t at = page.find(open); at != std::string::npos; at = page.find(open, at + 1)) {
        size_t end = page.find_first_of(close, at + open.size());
        FUZZ_CHECK(end != std::string::npos, "a link never ends");
        for (size_t i = at + open.size(); i < end; ++i) {
            unsigned char c = static_cast<unsigned char>(page[i]);
            FUZZ_CHECK(c > 32 && c < 127 && strchr(":<&#?+\"'=\\`", c) == nullptr,
                       "byte 0x%02x in a link target", c);
        }
    }
}

// The classic page: every entry has exactly its row, in any order.
void checkclassic(const std::string &page, const std::set<std::string> &made,
                  const std::set<std::string> &dirs) {
    for (const std::string &name : made) {
        bool isdir = dirs.count(name) != 0;
        std::string row =
            std::string(isdir ? "<IMG SRC=/images/folder.gif>" : "<IMG SRC=/images/default.gif>") +
            "&nbsp;<A HREF=" + linktarget(name) + (isdir ? "/>" : ">") + htmltext(name) +
            (isdir ? "/</A></TD>" : "</A></TD>");
        FUZZ_CHECK(count(page, row) == 1, "no single row for an entry of %zu bytes", name.size());
    }
    FUZZ_CHECK(count(page, "<TR BGCOLOR=#F0F0F0>") == made.size() + 1, "rows for entries that were not made");
    checklinks(page, "<A HREF=", ">");
}

// The readable page: the row that leads up, then every entry not starting
// with "." with exactly its row, folders first, each group in the bytewise
// order of the names (a std::set's order), and no row for a dot-name.
void checkreadable(const std::string &page, const std::set<std::string> &made,
                   const std::set<std::string> &dirs) {
    size_t listed = 0;
    size_t last = page.find("<tr class=u>");
    FUZZ_CHECK(last != std::string::npos, "no row that leads up");
    for (bool folders : {true, false}) {
        for (const std::string &name : made) {
            bool isdir = dirs.count(name) != 0;
            if (isdir != folders) continue;
            std::string row = std::string(isdir ? "<tr class=d>" : "<tr class=f>") +
                              "<td class=n><a href=\"" + linktarget(name) + (isdir ? "/\">" : "\">") +
                              htmltext(name) + (isdir ? "/</a></td>" : "</a></td>");
            size_t at = page.find(row);
            if (name[0] == '.') {
                FUZZ_CHECK(at == std::string::npos, "a row for a dot-name of %zu bytes", name.size());
                continue;
            }
            FUZZ_CHECK(at != std::string::npos && count(page, row) == 1,
                       "no single row for an entry of %zu bytes", name.size());
            FUZZ_CHECK(at > last, "an entry of %zu bytes out of order", name.size());
            last = at;
            ++listed;
        }
    }
    FUZZ_CHECK(count(page, "<tr class=") == listed + 1, "rows for entries that were not made");
    checklinks(page, "<a href=\"", "\"");
}

void checkindex(const uint8_t *data, size_t size, bool standard) {
    const SITE &s = site();
    std::string dir = s.htdocs + "/list";
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    makedir(dir);
    std::set<std::string> made = names(data, size);
    std::set<std::string> dirs;
    for (const std::string &name : made) {
        std::string path = dir + "/" + name;
        if ((static_cast<unsigned char>(name[0]) & 1) != 0) {
            FUZZ_CHECK(mkdir(path.c_str(), 0755) == 0, "mkdir: %s", strerror(errno));
            dirs.insert(name);
        } else {
            writefile(path, "x", 1);
        }
    }

    conn[0].id = static_cast<unsigned long>(pthread_self());
    CONNDATA *d = conn[0].dat;
    memset(d, 0, sizeof *d);
    d->out_ContentLength = -1;
    copyfield(d->in_RequestURI, "/list/");
    FUZZ_CHECK(dirlist(0) == 0, "the folder was not listed");
    // At most 16 rows of < 3 KiB each: the page is still in the reply buffer.
    FUZZ_CHECK(d->out_flushed == 0, "the page outgrew the reply buffer");
    std::string page = d->out_ReplyData;
    if (standard) checkreadable(page, made, dirs);
    else checkclassic(page, made, dirs);
}

}  // namespace
}  // namespace velmorand::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace velmorand::fuzzing;
    std::string text(reinterpret_cast<const char *>(data),
                     strnlen(reinterpret_cast<const char *>(data), size));
    checklogtext(text);
    undereachmode([&](bool standard) { checkindex(data, size, standard); });
    return 0;
}
