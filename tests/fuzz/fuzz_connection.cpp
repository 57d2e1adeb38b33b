// Fuzz target: the connection loop.  The input is everything a client sends
// on one connection before it closes its side: usually several requests, so
// the read-ahead of the line reader carries bytes from one request (its head
// or its POST body) to the next.  htloop() runs on a thread of its own over
// slot 0, as the accept loop starts it, and serves from a small sandbox tree
// (files, a directory without index, a directory with one).  CGI requests are
// left out: the runner starts processes, and its builders have a target of
// their own (fuzz_cgi).
//
// Every input runs under the classic mode and again under the standard one
// (with the combined access log's keeping on).
//
// Checks: the connection ends and the slot is released; what the client
// receives is a sequence of whole responses, each a status line and a head,
// then exactly Content-Length body bytes (and, under classic only, the
// CR LF CR LF the loop adds after a file); under standard a chunked body is
// whole chunks and its last, and a 304 or the answer to a HEAD has no body;
// a response without a length or announcing close is the last one; there
// are no more responses than line ends the client sent, plus one; no file
// outside the document root is ever sent.
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../support/socketpair_slot.h"
#include "fuzz_support.h"
#include "velmorand.h"

namespace velmorand::fuzzing {
namespace {

constexpr size_t MAXINPUT = 1 << 16;  // a client's bytes, all queued before the loop starts
constexpr char SECRET[] = "SECRET-OUTSIDE-THE-ROOT";

// The sandbox tree and the one-slot table, made on the first input.
void maketree() {
    if (conn != nullptr) return;
    const std::string &root = sandbox();
    const std::string htdocs = root + "/htdocs";
    makedir(root + "/etc");
    makedir(htdocs + "/dir");
    makedir(htdocs + "/withindex");
    writefile(htdocs + "/a.txt", "inside a\n", 9);
    writefile(htdocs + "/dir/b.html", "<P>b</P>\n", 9);
    writefile(htdocs + "/withindex/index.html", "<P>index</P>\n", 13);
    writefile(htdocs + "/empty.txt", "", 0);
    writefile(root + "/secret.txt", SECRET, sizeof SECRET - 1);
    testing_support::quietconfig((root + "/etc").c_str());
    copyfield(config.server_htdocs_dir, htdocs.c_str());
    copyfield(config.server_cgi_dir, (root + "/cgi-bin").c_str());
    conn = testing_support::newslottable(1);
    FUZZ_CHECK(conn != nullptr, "calloc of the slot");
}

void *connectionthread(void *) {
    htloop(reinterpret_cast<void *>(static_cast<intptr_t>(0)));
    return nullptr;
}

// The value of a head line "Name: value" (name in any case), or "" when absent.
std::string headvalue(const std::string &head, const char *name) {
    std::string lower;
    for (char c : head) lower += static_cast<char>(tolower(static_cast<unsigned char>(c)));
    std::string key = std::string("\r\n") + name + ": ";
    for (char &c : key) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    size_t at = lower.find(key);
    if (at == std::string::npos) return "";
    size_t from = at + key.size();
    return head.substr(from, head.find("\r\n", from) - from);
}

bool samecase(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }

// Where a chunked body that starts at pos ends, its chunks whole and their
// sizes plain hexadecimal, ended by the last chunk and no trailer.
size_t chunkedend(const std::string &got, size_t pos) {
    for (;;) {
        size_t eol = got.find("\r\n", pos);
        FUZZ_CHECK(eol != std::string::npos && eol > pos, "a chunk without its size line");
        const std::string size = got.substr(pos, eol - pos);
        FUZZ_CHECK(size.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos && size.size() <= 8,
                   "a chunk size \"%.20s\"", size.c_str());
        unsigned long n = strtoul(size.c_str(), nullptr, 16);
        pos = eol + 2;
        if (n == 0) {
            FUZZ_CHECK(got.compare(pos, 2, "\r\n") == 0, "the last chunk is not followed by an empty line");
            return pos + 2;
        }
        FUZZ_CHECK(n + 2 <= got.size() - pos && got.compare(pos + n, 2, "\r\n") == 0,
                   "a chunk of %lu bytes cut or not ended by CR LF", n);
        pos += n + 2;
    }
}

// Where the body of a response whose head ends at pos ends; whether it is the
// last response.  No body of the sandbox begins "HTTP/1.", so under standard
// a length followed at once by the next status line is a HEAD's answer.
size_t bodyend(const std::string &got, size_t pos, const std::string &head, bool standard, bool &last) {
    const std::string length = headvalue(head, "Content-Length");
    const bool chunked = standard && samecase(headvalue(head, "Transfer-Encoding"), "chunked");
    const std::string connection = headvalue(head, "Connection");
    last = standard ? samecase(connection, "close") : connection == "Close";
    bool nobody = standard && (got.compare(pos, 7, "HTTP/1.") == 0 || pos == got.size() ||
                               head.compare(9, 3, "304") == 0);
    if (chunked) {
        FUZZ_CHECK(length.empty(), "a chunked response with a Content-Length");
        return nobody ? pos : chunkedend(got, pos);
    }
    if (length.empty()) {
        last = true;  // the body runs to the end of the stream
        return got.size();
    }
    char *stop = nullptr;
    unsigned long long n = strtoull(length.c_str(), &stop, 10);
    FUZZ_CHECK(*stop == '\0', "Content-Length %s", length.c_str());
    if (nobody) return pos;
    FUZZ_CHECK(n <= got.size() - pos, "Content-Length %s with %zu bytes left", length.c_str(),
               got.size() - pos);
    pos += n;
    // Under classic a file is followed by the empty lines the loop prints after every request.
    if (!standard && got.compare(pos, 4, "\r\n\r\n") == 0) pos += 4;
    return pos;
}

// Walks the client's bytes as a keep-alive client reads them; the number of
// responses.
size_t checkresponses(const std::string &got, bool standard) {
    size_t pos = 0, count = 0;
    while (pos < got.size()) {
        const std::string rest = got.substr(pos, 80);
        FUZZ_CHECK(got.compare(pos, 9, "HTTP/1.0 ") == 0 || got.compare(pos, 9, "HTTP/1.1 ") == 0,
                   "response %zu starts \"%s\"", count + 1, rest.c_str());
        size_t end = got.find("\r\n\r\n", pos);
        FUZZ_CHECK(end != std::string::npos, "response %zu has no complete head", count + 1);
        const std::string head = got.substr(pos, end + 2 - pos);
        ++count;
        pos = end + 4;
        FUZZ_CHECK(headvalue(head, "Server") == SERVER_STRING, "a head without the Server line");
        bool last = false;
        pos = bodyend(got, pos, head, standard, last);
        if (last)
            FUZZ_CHECK(pos == got.size(), "%zu bytes after a response that announced Close",
                       got.size() - pos);
    }
    return count;
}

// One connection of the input's bytes, checked.
void serve(const std::string &input, const uint8_t *data, size_t size, bool standard) {
    namespace support = testing_support;
    support::SLOTPAIR pair;
    FUZZ_CHECK(support::newslotpair(pair), "socketpair: %s", strerror(errno));
    FUZZ_CHECK(support::wireslot(conn[0], pair.server), "calloc of the request record");
    size_t sent = clientsends(pair.client, data, size, 4 * MAXINPUT);

    // As the accept loop starts a connection thread: id 1 until the thread
    // stores its own.  The loop detaches itself and ends by unwinding.
    std::atomic_ref<unsigned long>(conn[0].id).store(1, std::memory_order_release);
    startthread(connectionthread, nullptr);
    std::string got = receiveall(pair.client);
    close(pair.client);

    waitreleased(conn[0]);
    FUZZ_CHECK(conn[0].dat == nullptr && conn[0].PostData == nullptr, "the slot still holds blocks");

    size_t lineends = 0;
    for (size_t i = 0; i < sent; ++i) lineends += input[i] == '\n';
    size_t responses = checkresponses(got, standard);
    FUZZ_CHECK(responses <= lineends + 1, "%zu responses to %zu line ends", responses, lineends);
    // A page may echo the client's own text, so only an input without the
    // marker can show that the file was read.
    if (input.find(SECRET) == std::string::npos)
        FUZZ_CHECK(got.find(SECRET) == std::string::npos, "a file outside the root was sent");
}

}  // namespace
}  // namespace velmorand::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace velmorand::fuzzing;
    if (size > MAXINPUT) return 0;
    const std::string input(reinterpret_cast<const char *>(data), size);
    if (input.find("cgi-bin") != std::string::npos) return 0;
    maketree();
    undereachmode([&](bool standard) { serve(input, data, size, standard); });
    trimlog();
    return 0;
}
