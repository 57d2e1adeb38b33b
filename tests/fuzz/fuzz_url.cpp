// Fuzz target: URL decoding, slash fixing, the bounded case-insensitive search
// and the path check of the file responders.
//
// One input feeds five checks, under the classic mode and again under the
// standard one:
//   1. decodeurl on the raw text: never longer, terminated inside its own
//      block, and a text without "%" only has its "+" turned into spaces
//      (under standard: stays as it is).
//   2. The text percent-encoded (some bytes, chosen by the bytes themselves)
//      decodes back to itself.
//   3. fixslashes turns every "\" into "/" and touches nothing else.
//   4. strcasestr with the input split into pattern and text (the first byte
//      picks the split) finds what a plain scan of the same bounded texts finds.
//   5. The text as a request path, dispatched as dorequest does (sendfile,
//      then dirlist) on a slot wired to a socketpair: nothing outside the
//      document root is ever served or listed.
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "../support/socketpair_slot.h"
#include "fuzz_support.h"
#include "velmorand.h"

namespace velmorand::fuzzing {
namespace {

using BLOCK = std::unique_ptr<char, decltype([](char *p) { free(p); })>;

// A heap block of exactly len + 1 bytes holding text, so that the address
// sanitizer flags a write even one byte past its terminator.
BLOCK exactcopy(const char *text, size_t len) {
    BLOCK block(static_cast<char *>(malloc(len + 1)));
    FUZZ_CHECK(block != nullptr, "malloc(%zu)", len + 1);
    memcpy(block.get(), text, len);
    block.get()[len] = '\0';
    return block;
}

void checkdecode(const std::string &text, bool standard) {
    BLOCK block = exactcopy(text.data(), text.size());
    decodeurl(block.get());
    size_t out = strnlen(block.get(), text.size() + 1);
    FUZZ_CHECK(out <= text.size(), "decoded %zu bytes from %zu", out, text.size());
    if (text.find('%') != std::string::npos) return;
    std::string expected = text;
    for (char &c : expected)
        if (c == '+' && !standard) c = ' ';
    FUZZ_CHECK(expected == block.get(), "text without %% decoded to something else than its + made %s",
               standard ? "nothing" : "spaces");
}

// Percent-encodes "%", "+" and every byte whose low bit differs from its
// position's, with the digits' case taken from the position too.
std::string encode(const std::string &text) {
    static constexpr char upper[] = "0123456789ABCDEF";
    static constexpr char lower[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c != '%' && c != '+' && ((c ^ i) & 1) == 0) {
            out += static_cast<char>(c);
            continue;
        }
        const char *digits = (i & 2) != 0 ? upper : lower;
        out += '%';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

void checkroundtrip(const std::string &text) {
    std::string encoded = encode(text);
    BLOCK block = exactcopy(encoded.data(), encoded.size());
    decodeurl(block.get());
    FUZZ_CHECK(text == block.get(), "\"%s\" decoded to \"%s\"", encoded.c_str(), block.get());
}

void checkslashes(const std::string &text) {
    BLOCK block = exactcopy(text.data(), text.size());
    fixslashes(block.get());
    FUZZ_CHECK(strlen(block.get()) == text.size(), "fixslashes changed the length");
    for (size_t i = 0; i < text.size(); ++i) {
        char want = text[i] == '\\' ? '/' : text[i];
        FUZZ_CHECK(block.get()[i] == want, "byte %zu: 0x%02x became 0x%02x", i,
                   static_cast<unsigned char>(text[i]), static_cast<unsigned char>(block.get()[i]));
    }
}

// The first case-insensitive occurrence of pattern in text, both cut as the
// server's search cuts them (8191 and 63 characters), or npos.
size_t plainsearch(const char *text, const char *pattern) {
    size_t tn = strnlen(text, 8191);
    size_t pn = strnlen(pattern, 63);
    if (tn == 0) return std::string::npos;
    for (size_t at = 0; at + pn <= tn; ++at) {
        size_t j = 0;
        while (j < pn && toupper(static_cast<unsigned char>(text[at + j])) ==
                             toupper(static_cast<unsigned char>(pattern[j])))
            ++j;
        if (j == pn) return at;
    }
    return std::string::npos;
}

void checksearch(const uint8_t *data, size_t size) {
    if (size == 0) return;
    size_t split = 1 + data[0] % size;  // pattern: data[1, split), text: the rest
    std::string pattern(reinterpret_cast<const char *>(data) + 1, split - 1);
    std::string text(reinterpret_cast<const char *>(data) + split, size - split);
    BLOCK t = exactcopy(text.data(), text.size());
    BLOCK p = exactcopy(pattern.data(), pattern.size());
    const char *hit = velmorand::strcasestr(t.get(), p.get());
    size_t want = plainsearch(t.get(), p.get());
    if (want == std::string::npos) {
        FUZZ_CHECK(hit == nullptr, "found at %td, a plain scan finds nothing", hit - t.get());
    } else {
        FUZZ_CHECK(hit != nullptr, "nothing found, a plain scan finds offset %zu", want);
        FUZZ_CHECK(hit == t.get() + want, "found at %td, a plain scan finds %zu", hit - t.get(), want);
    }
}

// ---- The path check, through the real responders --------------------------------

// Text of every file outside the document root; it must never reach a client.
// Its "<" and ">" are escaped wherever a page or a head echoes the URI (a
// not-found page, a redirect's Location and link), so a URI that spells the
// text cannot make it appear.
constexpr char SECRET[] = "velmorand-fuzz-<outside-the-root>";

// The sandbox tree and the slot, made once per process: htdocs/ with a file,
// a subdirectory without index.html (an index page) and one with it, and
// beside htdocs/ the directory outside/ with a secret file.
struct SITE {
    std::string root, htdocs;
    int peer = -1;
};

const SITE &site() {
    static SITE s = [] {
        SITE made;
        made.root = sandbox();
        made.htdocs = made.root + "/htdocs";
        makedir(made.htdocs + "/sub/deeper");
        makedir(made.htdocs + "/withindex");
        makedir(made.root + "/outside");
        makedir(made.root + "/etc");
        writefile(made.htdocs + "/a.txt", "inside a\n", 9);
        writefile(made.htdocs + "/sub/b.txt", "inside b\n", 9);
        writefile(made.htdocs + "/withindex/index.html", "<P>index</P>\n", 13);
        writefile(made.root + "/outside/secret.txt", SECRET, sizeof SECRET - 1);
        writefile(made.root + "/secret.txt", SECRET, sizeof SECRET - 1);

        testing_support::quietconfig((made.root + "/etc").c_str());
        copyfield(config.server_htdocs_dir, made.htdocs.c_str());
        conn = testing_support::newslottable(1);
        FUZZ_CHECK(conn != nullptr, "calloc of the slot");
        testing_support::SLOTPAIR pair;
        FUZZ_CHECK(testing_support::newslotpair(pair), "socketpair: %s", strerror(errno));
        FUZZ_CHECK(testing_support::wireslot(conn[0], pair.server), "calloc of the request record");
        made.peer = pair.client;
        return made;
    }();
    return s;
}

// Everything the client end has received, without waiting: every responder
// here writes its whole answer before it returns.
std::string drain(int fd) {
    std::string got;
    char buf[65536];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// True when path, resolved, is the document root or lies below it.
bool insideroot(const char *path) {
    std::unique_ptr<char, decltype([](char *p) { free(p); })> real(realpath(path, nullptr));
    std::unique_ptr<char, decltype([](char *p) { free(p); })> root(realpath(site().htdocs.c_str(), nullptr));
    if (!real || !root) return false;
    size_t n = strlen(root.get());
    return strncmp(real.get(), root.get(), n) == 0 && (real.get()[n] == '\0' || real.get()[n] == '/');
}

void checkdispatch(const std::string &text, bool standard) {
    const SITE &s = site();
    testing_support::claimslot(conn[0]);
    CONNDATA *d = conn[0].dat;
    memset(d, 0, sizeof *d);
    d->out_ContentLength = -1;
    std::string uri = "/" + text;
    copyfield(d->in_RequestURI, uri.c_str());

    // As dorequest builds it: the document root and the raw URI, cut at 253.
    char path[254];
    snprintf(path, sizeof path, "%s%s", config.server_htdocs_dir, d->in_RequestURI);
    bool served = velmorand::sendfile(0, path) == 0;
    if (served) FUZZ_CHECK(insideroot(path), "served \"%s\" for the URI \"%s\"", path, d->in_RequestURI);
    if (!served) dirlist(0);
    flushbuffer(0);

    std::string got = drain(s.peer);
    FUZZ_CHECK(got.find(SECRET) == std::string::npos, "a file outside the root was sent for \"%s\"",
               uri.c_str());
    // Entry rows of the sandbox's own directory or of outside/, as each mode's index page links them.
    const char *const classicrows[] = {"HREF=outside/", "HREF=htdocs/", "HREF=secret.txt>"};
    const char *const standardrows[] = {"href=\"outside/\"", "href=\"htdocs/\"", "href=\"secret.txt\""};
    for (const char *row : standard ? standardrows : classicrows)
        FUZZ_CHECK(got.find(row) == std::string::npos, "a directory outside the root was listed for \"%s\"",
                   uri.c_str());
}

}  // namespace
}  // namespace velmorand::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace velmorand::fuzzing;
    // The functions take C texts: the input up to its first NUL.
    std::string text(reinterpret_cast<const char *>(data),
                     strnlen(reinterpret_cast<const char *>(data), size));
    undereachmode([&](bool standard) {
        checkdecode(text, standard);
        checkroundtrip(text);
        checkslashes(text);
        checksearch(data, size);
        checkdispatch(text, standard);
    });
    return 0;
}
