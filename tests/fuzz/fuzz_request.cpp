// Fuzz target: the request reader.  The input is everything a client sends
// before it closes its side.  It goes into one end of a socketpair whose other
// end is slot 0's socket, and read_header() runs on a thread of its own, as on
// a connection thread.  A refusal ends that thread inside (closeconnect ->
// pthread_exit); an accepted request is checked on the thread and then closed
// the same way.  Either way the slot ends released, and is made afresh for the
// next input.
//
// Every input is read under the classic mode and again under the standard
// one.  Checks on an accepted request: every text field of the record keeps
// its NUL, the method is GET or POST (or HEAD under standard), the URI starts with "/", the query string is
// the text after its "?", each stored header value is text the client sent, a POST body was read whole and
// terminated, nothing was prepared for the client. Checks on every input: the slot was released, an accepted
// request sent nothing, a refused one sent nothing or one whole error page whose Content-Length is the size
// of its body, its status line "200 OK" under classic and the page's own code and reason under standard.
#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

constexpr size_t MAXINPUT = 1 << 16;  // a client's bytes, all queued before the reader starts

// What the reader thread saw, handed to the fuzzing thread through pthread_join.
struct RUN {
    const char *input;
    size_t sent;    // bytes the socketpair took
    bool accepted;  // read_header() returned
    bool standard;  // under the standard mode
};

// The configuration and the one-slot table, made on the first input: logs
// go to the sandbox's etc/, and only error lines are written.
void maketable() {
    if (conn != nullptr) return;
    std::string etc = sandbox() + "/etc";
    makedir(etc);
    testing_support::quietconfig(etc.c_str());
    conn = testing_support::newslottable(1);
    FUZZ_CHECK(conn != nullptr, "calloc of the slot");
}

// Makes slot 0 as the accept loop leaves it for a new connection thread: its
// socket, the peer's address and a fresh request record; the thread stores its id.
void makeslot(int fd) {
    maketable();
    FUZZ_CHECK(testing_support::wireslot(conn[0], fd), "calloc of the request record");
}

#define CHECK_TERMINATED(d, field) FUZZ_CHECK(terminated((d).field), #field " lost its NUL")

void checkterminated(const CONNDATA &d) {
    CHECK_TERMINATED(d, in_Connection);
    CHECK_TERMINATED(d, in_ContentType);
    CHECK_TERMINATED(d, in_Cookie);
    CHECK_TERMINATED(d, in_Host);
    CHECK_TERMINATED(d, in_IfModifiedSince);
    CHECK_TERMINATED(d, in_PathInfo);
    CHECK_TERMINATED(d, in_Protocol);
    CHECK_TERMINATED(d, in_QueryString);
    CHECK_TERMINATED(d, in_Referer);
    CHECK_TERMINATED(d, in_RemoteAddr);
    CHECK_TERMINATED(d, in_RequestMethod);
    CHECK_TERMINATED(d, in_RequestURI);
    CHECK_TERMINATED(d, in_ScriptName);
    CHECK_TERMINATED(d, in_UserAgent);
    CHECK_TERMINATED(d, in_IfNoneMatch);
    CHECK_TERMINATED(d, in_IfRange);
    CHECK_TERMINATED(d, in_Range);
    CHECK_TERMINATED(d, out_CacheControl);
    CHECK_TERMINATED(d, out_Connection);
    CHECK_TERMINATED(d, out_Date);
    CHECK_TERMINATED(d, out_Expires);
    CHECK_TERMINATED(d, out_LastModified);
    CHECK_TERMINATED(d, out_Pragma);
    CHECK_TERMINATED(d, out_Protocol);
    CHECK_TERMINATED(d, out_Server);
    CHECK_TERMINATED(d, out_ContentType);
    CHECK_TERMINATED(d, out_ReplyData);
    CHECK_TERMINATED(d, envbuf);
}

// A stored value must be bytes the client sent, not left over from another
// connection or another field.
bool sent(const RUN &run, const char *value) {
    return value[0] == '\0' || memmem(run.input, run.sent, value, strlen(value)) != nullptr;
}

void checkaccepted(const CONNECTION &c, const RUN &run) {
    const CONNDATA &d = *c.dat;
    checkterminated(d);
    FUZZ_CHECK(strcmp(d.in_RequestMethod, "GET") == 0 || strcmp(d.in_RequestMethod, "POST") == 0 ||
                   (run.standard && strcmp(d.in_RequestMethod, "HEAD") == 0),
               "accepted the method \"%s\"", d.in_RequestMethod);
    FUZZ_CHECK(d.in_RequestURI[0] == '/', "accepted the URI \"%s\"", d.in_RequestURI);
    FUZZ_CHECK(d.in_Protocol[0] != '\0', "accepted a request line without protocol");
    FUZZ_CHECK(strcmp(d.in_RemoteAddr, "127.0.0.1") == 0, "in_RemoteAddr \"%s\"", d.in_RemoteAddr);
    const char *query = strchr(d.in_RequestURI, '?');
    FUZZ_CHECK(strcmp(d.in_QueryString, query != nullptr ? query + 1 : "") == 0,
               "in_QueryString \"%s\" for the URI \"%s\"", d.in_QueryString, d.in_RequestURI);
    for (const char *value : {d.in_RequestURI, d.in_Protocol, d.in_Connection, d.in_Cookie, d.in_Host,
                              d.in_IfModifiedSince, d.in_UserAgent, d.in_IfRange, d.in_Range})
        FUZZ_CHECK(sent(run, value), "stored \"%s\", which the client never sent", value);
    // The If-None-Match lines are joined by ", ": each piece between is sent.
    std::string tags = d.in_IfNoneMatch;
    for (size_t at = 0; at <= tags.size();) {
        size_t next = std::min(tags.find(", ", at), tags.size());
        std::string piece = tags.substr(at, next - at);
        FUZZ_CHECK(sent(run, piece.c_str()), "stored the tag \"%s\", which the client never sent",
                   piece.c_str());
        at = next + 2;
    }

    FUZZ_CHECK(d.in_ContentLength >= 0, "in_ContentLength %d", d.in_ContentLength);
    if (strcmp(d.in_RequestMethod, "POST") == 0) {
        size_t length = static_cast<size_t>(d.in_ContentLength);
        FUZZ_CHECK(c.PostData != nullptr, "a POST without PostData");
        FUZZ_CHECK(length <= run.sent, "a body of %zu bytes from %zu sent", length, run.sent);
        FUZZ_CHECK(c.PostData[length] == '\0', "PostData not terminated after %zu bytes", length);
        FUZZ_CHECK(length == 0 || memmem(run.input, run.sent, c.PostData, length) != nullptr,
                   "the body is not bytes the client sent");
    }
    FUZZ_CHECK(d.out_status == 0 && d.out_ReplyData[0] == '\0', "the reader prepared a response");
}

// The connection thread's part: read, check what was accepted, and close as a
// finished connection does.  Never returns.
void *reader(void *arg) {
    RUN &run = *static_cast<RUN *>(arg);
    testing_support::claimslot(conn[0]);
    read_header(0);
    run.accepted = true;
    checkaccepted(conn[0], run);
    closeconnect(0, 1);
    return nullptr;
}

// Whether the reader takes the request for a HEAD: the first word (up to a
// space) of its first line that is not blank, in any case.  A line ends at
// its LF, and a NUL ends its text, as the reader's line reading has it.
bool asksforhead(const std::string &input) {
    size_t at = 0;
    while (at < input.size()) {
        size_t eol = input.find('\n', at);
        std::string line = input.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
        line = line.substr(0, line.find('\0'));
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        if (!line.empty()) {
            std::string word = line.substr(0, line.find(' '));
            return word.size() == 4 && strncasecmp(word.c_str(), "HEAD", 4) == 0;
        }
        if (eol == std::string::npos) break;
        at = eol + 1;
    }
    return false;
}

// The refusal a status line names under standard, or 0.
int refusalofstatus(const std::string &got) {
    for (int code : {400, 413, 501})
        for (const char *protocol : {"HTTP/1.0 ", "HTTP/1.1 "})
            if (got.rfind(protocol + standardstatus(code) + "\r\n", 0) == 0) return code;
    return 0;
}

// An error page as printerror sends it: one head, a Content-Length equal to the
// body's size, and one of the reader's three refusals in the body, which the
// status line names under standard.  Under standard a HEAD's refusal is the
// head a GET would get, without its body.
void checkerrorpage(const std::string &got, bool standard, bool head) {
    size_t end = got.find("\r\n\r\n");
    FUZZ_CHECK(end != std::string::npos, "the reply has no complete head");
    std::string text = got.substr(0, end + 2);
    std::string body = got.substr(end + 4);
    size_t at = text.find("\r\nContent-Length: ");
    FUZZ_CHECK(at != std::string::npos, "the error page has no Content-Length");
    long length = strtol(text.c_str() + at + 18, nullptr, 10);
    if (standard && head && body.empty()) {
        FUZZ_CHECK(length > 0, "a HEAD's refusal announces %ld bytes", length);
        FUZZ_CHECK(refusalofstatus(got) != 0, "a HEAD's refusal starts \"%.40s\"", got.c_str());
        return;
    }
    FUZZ_CHECK(length == static_cast<long>(body.size()), "Content-Length %ld, body %zu bytes", length,
               body.size());
    int code = 0;
    for (const char *page :
         {"<H1>400 Bad Request</H1>", "<H1>413 Bad Request</H1>", "<H1>501 Not Implemented</H1>"})
        if (body.find(page) != std::string::npos) code = atoi(page + 4);
    FUZZ_CHECK(code != 0, "an error page of no known refusal: \"%.200s\"", body.c_str());
    const std::string status = standard ? standardstatus(code) : "200 OK";
    FUZZ_CHECK(
        got.rfind("HTTP/1.0 " + status + "\r\n", 0) == 0 || got.rfind("HTTP/1.1 " + status + "\r\n", 0) == 0,
        "the reply to a %d refusal starts \"%.40s\"", code, got.c_str());
}

}  // namespace
}  // namespace velmorand::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace velmorand::fuzzing;
    using velmorand::conn;
    if (size > MAXINPUT) return 0;
    undereachmode([&](bool standard) {
        velmorand::testing_support::SLOTPAIR pair;
        FUZZ_CHECK(velmorand::testing_support::newslotpair(pair), "socketpair: %s", strerror(errno));
        makeslot(pair.server);
        RUN run{reinterpret_cast<const char *>(data), clientsends(pair.client, data, size, 4 * MAXINPUT),
                false, standard};

        pthread_t thread = startthread(reader, &run);
        std::string got = receiveall(pair.client);
        pthread_join(thread, nullptr);
        close(pair.client);

        // closeconnect released the slot and closed the server end on both paths.
        FUZZ_CHECK(
            conn[0].socket == 0 && conn[0].id == 0 && conn[0].dat == nullptr && conn[0].PostData == nullptr,
            "the slot was not released");
        if (run.accepted) FUZZ_CHECK(got.empty(), "an accepted request sent %zu bytes", got.size());
        else if (!got.empty())
            checkerrorpage(got, standard,
                           asksforhead(std::string(reinterpret_cast<const char *>(data), size)));
    });
    trimlog();
    return 0;
}
