// Fuzz target: the not-found page and its error-log line, for any request URI.
//
// The input, with the bytes that would end the URI or its line (space, LF,
// NUL) left out and cut to 1000 bytes, follows "GET /" in an HTTP/1.0
// request.  The document root does not exist, so every URI is answered with
// the not-found page.  The request goes through a socketpair to the real
// connection thread (htloop on slot 0), once under the classic mode and once
// under the standard one.  Checks: one response, "200 OK" under classic and
// "404 Not Found" under standard, whose body is the page with the URI
// HTML-escaped (and the CR LF CR LF that ends it under classic) and whose
// Content-Length is that body's size; the connection ends; the error log holds exactly one line, of the
// error-log form, with no control byte, whose escapes undo to the message
// "127.0.0.1 - Incorrect function call 'URI'" cut to 1022 characters.
#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "fuzz_support.h"
#include "velmorand.h"

namespace velmorand::fuzzing {
namespace {

constexpr size_t MAXURI = 1000;  // below the request reader's 1023-character limit

std::string etcdir() { return sandbox() + "/etc"; }

void maketable() {
    if (conn != nullptr) return;
    memset(&config, 0, sizeof config);
    config.server_maxconn = 1;
    config.server_loglevel = -1;
    makedir(etcdir());
    copyfield(config.server_etc_dir, etcdir().c_str());
    // Never created: every path below it is missing.
    copyfield(config.server_htdocs_dir, (sandbox() + "/htdocs").c_str());
    conn = static_cast<CONNECTION *>(calloc(1, sizeof(CONNECTION)));
    FUZZ_CHECK(conn != nullptr, "calloc of the slot");
}

std::string htmltext(const std::string &text) {
    std::string out;
    for (char c : text) {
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

bool isupperhex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// The bytes a logged text stands for: "\\" is a backslash, "\xHH" a byte.
std::string unescape(const std::string &shown) {
    std::string out;
    for (size_t i = 0; i < shown.size();) {
        if (shown[i] != '\\') {
            out += shown[i++];
        } else if (i + 1 < shown.size() && shown[i + 1] == '\\') {
            out += '\\';
            i += 2;
        } else {
            FUZZ_CHECK(i + 4 <= shown.size() && shown[i + 1] == 'x' && isupperhex(shown[i + 2]) &&
                           isupperhex(shown[i + 3]),
                       "a backslash that starts no escape in the log line");
            out += static_cast<char>(std::stoi(shown.substr(i + 2, 2), nullptr, 16));
            i += 4;
        }
    }
    return out;
}

void *connectionthread(void *) {
    htloop(nullptr);  // slot 0; ends the thread itself
    return nullptr;
}

// Runs one request through a connection thread of slot 0 and returns the reply.
std::string serve(const std::string &request) {
    maketable();
    int sv[2];
    FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "socketpair: %s",
               strerror(errno));
    CONNECTION &c = conn[0];
    c = CONNECTION{};
    c.ClientAddr.sin_family = AF_INET;
    c.ClientAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::atomic_ref<short>(c.socket).store(static_cast<short>(sv[0]), std::memory_order_release);
    FUZZ_CHECK(
        send(sv[1], request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size()),
        "the request did not fit the socketpair");
    startthread(connectionthread, nullptr);
    std::string got = receiveall(sv[1]);
    close(sv[1]);
    waitreleased(c);
    return got;
}

void checkpage(const std::string &got, const std::string &uri, bool standard) {
    const std::string status = standard ? "HTTP/1.0 404 Not Found\r\n" : "HTTP/1.0 200 OK\r\n";
    FUZZ_CHECK(got.rfind(status, 0) == 0, "the reply starts \"%.40s\"", got.c_str());
    size_t end = got.find("\r\n\r\n");
    FUZZ_CHECK(end != std::string::npos, "no complete head");
    std::string head = got.substr(0, end + 2);
    std::string body = got.substr(end + 4);
    std::string want = "<BR><CENTER>The file or function '" + htmltext(uri) +
                       "' could not be found.</CENTER>\n" + (standard ? "" : "\r\n\r\n");
    FUZZ_CHECK(body == want, "the page for a URI of %zu bytes differs", uri.size());
    size_t at = head.find("\r\nContent-Length: ");
    FUZZ_CHECK(at != std::string::npos, "no Content-Length");
    FUZZ_CHECK(strtol(head.c_str() + at + 18, nullptr, 10) == static_cast<long>(body.size()),
               "Content-Length is not the body's size");
}

void checklogline(const std::string &uri) {
    std::string path = etcdir() + "/error.log";
    std::ifstream in(path, std::ios::binary);
    std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path.c_str());
    FUZZ_CHECK(!log.empty() && log.back() == '\n' && log.find('\n') == log.size() - 1,
               "the error log is not one line: %zu bytes", log.size());
    for (unsigned char ch : log.substr(0, log.size() - 1))
        FUZZ_CHECK(ch >= 0x20 && ch != 0x7F, "control byte 0x%02x in the log line", ch);
    // "Mmm dd HH:MM:SS - " and the message.
    FUZZ_CHECK(log.size() > 18 && log.compare(15, 3, " - ") == 0, "not an error-log line");
    std::string message = ("127.0.0.1 - Incorrect function call '" + uri + "'").substr(0, 1022);
    FUZZ_CHECK(unescape(log.substr(18, log.size() - 19)) == message, "the logged message differs");
}

}  // namespace
}  // namespace velmorand::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace velmorand::fuzzing;
    std::string uri = "/";
    for (size_t i = 0; i < size && uri.size() < MAXURI; ++i)
        if (data[i] != ' ' && data[i] != '\n' && data[i] != '\0') uri += static_cast<char>(data[i]);
    // A trailing CR would be taken for part of the line end.
    while (uri.size() > 1 && uri.back() == '\r') uri.pop_back();
    if (uri.rfind("/cgi-bin/", 0) == 0) uri = "/x" + uri.substr(1);  // a program, not a page
    undereachmode([&](bool standard) {
        checkpage(serve("GET " + uri + " HTTP/1.0\r\n\r\n"), uri, standard);
        checklogline(uri);
    });
    return 0;
}
