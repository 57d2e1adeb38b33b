// HTTP protocol: the media-type lookup, the head fields of generated pages, the
// static-file head and the error page, read as a client receives them.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core.h"
#include "slot_fixture.h"

namespace velmorand {
namespace {

using testing_support::head_lines;
using testing_support::parse_http_date;
using testing_support::SlotTest;

// What follows the last dot is compared whole and with its case, in whatever mode is already set.
// A path without a dot gives text/plain and an ending that is not listed gives
// application/octet-stream. So /srv/web.d/htdocs/README has the ending d/htdocs/README, which
// matches nothing, while README under a directory without a dot is text/plain.
TEST(MimeType, EdgeCases) {
    struct Row {
        const char *path, *type;
    };
    // clang-format off
    const Row rows[] = {
        {"/srv/htdocs/index.html", "text/html"},
        {"/srv/htdocs/page.HTML", "application/octet-stream"},   // case matters
        {"/srv/htdocs/README", "text/plain"},                    // no dot anywhere
        {"README", "text/plain"},
        {"", "text/plain"},
        {"/srv/web.d/htdocs/README", "application/octet-stream"},  // the last dot is in a directory
        {"/srv/htdocs/archive.tar.gz", "application/x-compressed"},
        {"/srv/htdocs/data.Z", "application/octet-stream"},
        {"/srv/htdocs/song.mp3", "video/mpeg"},
        {"/srv/htdocs/trailing.", "application/octet-stream"},
        {"/srv/htdocs/program.exe", "application/octet-stream"},
        {"/srv/htdocs/x.ht", "application/octet-stream"},       // no prefix matching
        {"/srv/htdocs/x.htmlx", "application/octet-stream"},
        {"/srv/htdocs/.png", "image/png"},
        {"/srv/htdocs/x.txt ", "application/octet-stream"},
    };
    // clang-format on
    for (const Row &row : rows) {
        // The quotes make an empty path and the trailing blank of "x.txt " visible in a failure
        // message.
        SCOPED_TRACE(std::string("path \"") + row.path + "\"");
        EXPECT_STREQ(get_mime_type(row.path), row.type);
    }
}

// The same lookup under standard mode ignores case, so page.HTML and data.Z, both
// application/octet-stream in the table above, now find their types. The whole ending must still
// match, as the HTMLX row shows.
TEST(MimeType, AnyCaseUnderStandard) {
    struct Row {
        const char *path, *type;
    };
    // clang-format off
    const Row rows[] = {
        {"/srv/htdocs/UPPER.JPG", "image/jpeg"},
        {"/srv/htdocs/page.HTML", "text/html"},
        {"/srv/htdocs/Mixed.Png", "image/png"},
        {"/srv/htdocs/data.Z", "application/x-compress"},
        {"/srv/htdocs/index.html", "text/html"},
        {"/srv/htdocs/x.HTMLX", "application/octet-stream"},   // still no prefix matching
        {"/srv/htdocs/README", "text/plain"},
    };
    // clang-format on
    const MODE saved = servermode;
    // servermode is shared by the whole process, so its old value is saved first and put back
    // after the loop. The checks in the loop are EXPECTs, which do not leave the test, so a wrong
    // type cannot skip the restoring line.
    servermode = modeof("standard", "classic");
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string("path \"") + row.path + "\"");
        EXPECT_STREQ(get_mime_type(row.path), row.type);
    }
    servermode = saved;
}

// Replaces the values of Date and Expires lines by <now> or <now+7d> when they
// lie in the window [before, after] (or seven days on), so heads compare whole.
std::vector<std::string> normalised(std::vector<std::string> lines, time_t before, time_t after) {
    // Lines are edited in place through the reference, on the copy the caller passed by value.
    // Lines with other names pass through unchanged, in their order, so the result still shows a
    // missing, extra or misplaced line.
    for (std::string &line : lines) {
        for (const char *name : {"Date: ", "Expires: "}) {
            // rfind with position 0 can match only at the start of the line, which makes it a
            // prefix test.
            if (line.rfind(name, 0) != 0) continue;
            time_t t = parse_http_date(line.substr(strlen(name)));
            // Both ends of the window count, because dates carry whole seconds. With before 1000
            // and after 1001, a date of 1001 becomes <now> and one of 605800 becomes <now+7d>,
            // 604800 being seven days in seconds. A date outside both windows keeps its text, so
            // the comparison fails and shows the real value.
            if (t >= before && t <= after) line = std::string(name) + "<now>";
            else if (t >= before + 604800 && t <= after + 604800) line = std::string(name) + "<now+7d>";
        }
    }
    return lines;
}

// Adds nothing to the SlotTest fixture; the separate name groups the tests.
class SendHeader : public SlotTest {};

// send_header stores the head in the out_ fields of the slot and leaves sending to a later flush.
// The rows cover its substitutions: status 0 becomes 200, a null extra forces text/html, a
// modification time of -1 leaves Last-Modified empty while 0 is a real date, and a negative length
// leaves the stored one alone.
TEST_F(SendHeader, FillsTheHeadFieldsAndSendsNothing) {
    struct Row {
        const char *what;
        int cacheable, status;
        const char *extra, *mime;
        int length;
        time_t mod;
        // Value of out_ContentLength before the call. Only the last row sets it to something other
        // than -1: 77 must survive a passed length of -5.
        int prior_length;
        short out_status;
        int out_length;
        const char *cache_control, *pragma, *content_type, *last_modified;
        // True for the rows that are not cacheable: Expires then repeats Date, so the page is
        // stale at once. A cacheable page leaves the field empty.
        bool expires_is_date;
    };
    // clang-format off
    const Row rows[] = {
        {"not cacheable, status 0", 0, 0, "1", "text/html", -1, -1, -1,
         200, -1, "no-store", "no-cache", "text/html", "", true},
        {"cacheable", 1, 200, "1", "image/png", 1234, 1700000000, -1,
         200, 1234, "public", "public", "image/png", "Tue, 14 Nov 2023 22:13:20 GMT", false},
        {"no extra header: text/html whatever the type", 0, 404, nullptr, "image/gif", 0, 0, -1,
         404, 0, "no-store", "no-cache", "text/html", "Thu, 01 Jan 1970 00:00:00 GMT", true},
        {"a negative length keeps the earlier value", 1, 200, "1", "text/css", -5, -1, 77,
         200, 77, "public", "public", "text/css", "", false},
    };
    // clang-format on
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // The rows share one slot, so fields filled by the previous row are wiped first. Otherwise
        // an empty Expires or Last-Modified could not be told from a leftover. The length is set
        // afterwards, since zero would count as a real length.
        std::memset(&dat(), 0, sizeof dat());
        dat().out_ContentLength = row.prior_length;
        // The clock is read on both sides of the call, because the second may change while it
        // runs. The date must lie between the two readings, ends included.
        time_t before = time(nullptr);
        send_header(0, row.cacheable, row.status, "OK", row.extra, row.mime, row.length, row.mod);
        time_t after = time(nullptr);

        EXPECT_EQ(dat().out_status, row.out_status);
        EXPECT_EQ(dat().out_ContentLength, row.out_length);
        EXPECT_STREQ(dat().out_CacheControl, row.cache_control);
        EXPECT_STREQ(dat().out_Pragma, row.pragma);
        EXPECT_STREQ(dat().out_ContentType, row.content_type);
        EXPECT_STREQ(dat().out_LastModified, row.last_modified);
        time_t date = parse_http_date(dat().out_Date);
        EXPECT_TRUE(date >= before && date <= after) << "Date \"" << dat().out_Date << "\"";
        if (row.expires_is_date) EXPECT_STREQ(dat().out_Expires, dat().out_Date);
        else EXPECT_STREQ(dat().out_Expires, "");
        // The head is only prepared: nothing is on the wire, the flags are untouched.
        EXPECT_EQ(dat().out_headdone, 0);
        // Together with out_headdone this separates send_header from send_fileheader, which leaves
        // both flags set. out_Connection and out_Protocol are still empty too, as they are settled
        // later, when the head goes out.
        EXPECT_EQ(dat().out_flushed, 0);
        EXPECT_STREQ(dat().out_Connection, "");
        EXPECT_STREQ(dat().out_Protocol, "");
        // Reads what has reached the client side of the socket; an empty string shows that the
        // call wrote nothing.
        EXPECT_EQ(drain(), "");
    }
}

// A type of 200 characters is stored as its first 126. The field is read up to its terminator, so
// the comparison also fails if the cut text were left unterminated.
TEST_F(SendHeader, ContentTypeKeepsAtMost126Characters) {
    std::string type(200, 't');
    send_header(0, 0, 200, "OK", "1", type.c_str(), -1, -1);
    EXPECT_EQ(std::string(dat().out_ContentType), type.substr(0, 126));
}

// Follows a generated page through its whole path: send_header fills the fields, prints collects
// the body, and the flush writes head and body together. The comparison covers the order of the
// head lines as well as their text.
TEST_F(SendHeader, GeneratedPageHeadsAsTheClientReceivesThem) {
    struct Row {
        const char *what;
        int cacheable;
        std::vector<std::string> head;
    };
    // clang-format off
    const Row rows[] = {
        {"not cacheable (index and not-found pages)", 0,
         {"HTTP/1.0 200 OK", "Cache-Control: no-store", "Connection: Close", "Content-Length: 11",
          "Date: <now>", "Expires: <now>", "Pragma: no-cache", "Server: Velmorand 0.5.1",
          "Content-Type: text/html"}},
        {"cacheable: no Expires line", 1,
         {"HTTP/1.0 200 OK", "Cache-Control: public", "Connection: Close", "Content-Length: 11",
          "Date: <now>", "Pragma: public", "Server: Velmorand 0.5.1", "Content-Type: text/html"}},
    };
    // clang-format on
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::memset(&dat(), 0, sizeof dat());
        // No length is known in advance: the field starts at -1 and send_header is passed -1,
        // which leaves it so. The announced 11 therefore comes from the body, the 10 characters of
        // the first prints call and the 1 of the second.
        dat().out_ContentLength = -1;
        time_t before = time(nullptr);
        send_header(0, row.cacheable, 200, "OK", "1", "text/html", -1, -1);
        prints("<P>hi</P>\n");
        prints("\n");
        // The body is marked complete before the flush, so that its final size can stand in the
        // head.
        dat().out_bodydone = 1;
        flushbuffer(0);
        time_t after = time(nullptr);
        std::string got = drain();
        // The first empty line ends the head. Adding 4 keeps that line with the head, and what
        // follows is the body.
        size_t end = got.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << got;
        EXPECT_EQ(normalised(head_lines(got.substr(0, end + 4)), before, after), row.head);
        EXPECT_EQ(got.substr(end + 4), "<P>hi</P>\n\n");
    }
}

class SendFileHeader : public SlotTest {};

// send_fileheader writes its head to the client itself, without a separate flush. The order of
// lines differs from that of a generated page: Connection and Server come directly after the
// status line. A cacheable file also carries an Expires seven days ahead, where a cacheable page
// has none.
TEST_F(SendFileHeader, HeadTable) {
    struct Row {
        const char *what;
        int cacheable, status;
        const char *extra, *mime;
        // Wider than int because one row announces 3000000000 bytes, more than the 2147483647 a
        // 32-bit int can hold.
        long long length;
        time_t mod;
        // These request fields decide the version in the status line and the Connection line. In
        // the table the connection is kept when in_Connection is exactly keep-alive, in either
        // case, and the agent contains MSIE; "Keep-Alive, TE" is closed even for MSIE. The version
        // is 1.1 for HTTP/1.1 in either case, and 1.0 for HTTP/2.0 or an empty field.
        const char *protocol, *connection, *agent;
        std::vector<std::string> head;
    };
    // clang-format off
    const Row rows[] = {
        {"cacheable file for a keep-alive MSIE client over HTTP/1.1", 1, 200, "1", "text/plain", 500,
         1700000000, "HTTP/1.1", "keep-alive", "Mozilla/4.0 (compatible; MSIE 6.0)",
         {"HTTP/1.1 200 OK", "Connection: Keep-Alive", "Server: Velmorand 0.5.1", "Content-Length: 500",
          "Date: <now>", "Last-Modified: Tue, 14 Nov 2023 22:13:20 GMT", "Expires: <now+7d>",
          "Cache-Control: public", "Pragma: public", "Content-Type: text/plain"}},
        {"not cacheable, status 0, no extra header, no time", 0, 0, nullptr, "image/gif", 12, -1,
         "HTTP/1.0", "Keep-Alive", "MSIE",
         {"HTTP/1.0 200 OK", "Connection: Keep-Alive", "Server: Velmorand 0.5.1", "Content-Length: 12",
          "Date: <now>", "Expires: <now>",
          "Cache-Control: no-store, no-cache, must-revalidate, pre-check=0, post-check=0, max-age=0",
          "Pragma: no-cache", "Content-Type: text/html"}},
        {"status 304 has no Content-Length", 1, 304, "1", "image/png", 500, -1, "http/1.1", "", "",
         {"HTTP/1.1 304 OK", "Connection: Close", "Server: Velmorand 0.5.1", "Date: <now>",
          "Expires: <now+7d>", "Cache-Control: public", "Pragma: public", "Content-Type: image/png"}},
        {"length 0 is announced", 1, 200, "1", "text/css", 0, -1, "HTTP/2.0", "Keep-Alive", "Opera",
         {"HTTP/1.0 200 OK", "Connection: Close", "Server: Velmorand 0.5.1", "Content-Length: 0",
          "Date: <now>", "Expires: <now+7d>", "Cache-Control: public", "Pragma: public",
          "Content-Type: text/css"}},
        {"a negative length is not announced", 1, 200, "1", "text/css", -1, -1, "", "Keep-Alive, TE", "MSIE",
         {"HTTP/1.0 200 OK", "Connection: Close", "Server: Velmorand 0.5.1", "Date: <now>",
          "Expires: <now+7d>", "Cache-Control: public", "Pragma: public", "Content-Type: text/css"}},
        {"files of 2 GiB and more carry their true length", 1, 200, "1", "video/avi", 3000000000LL, -1,
         "HTTP/1.1", "Close", "MSIE",
         {"HTTP/1.1 200 OK", "Connection: Close", "Server: Velmorand 0.5.1", "Content-Length: 3000000000",
          "Date: <now>", "Expires: <now+7d>", "Cache-Control: public", "Pragma: public",
          "Content-Type: video/avi"}},
    };
    // clang-format on
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        std::memset(&dat(), 0, sizeof dat());
        // Also serves as a marker: the later check for -1 shows that the length passed to
        // send_fileheader did not end up in this field.
        dat().out_ContentLength = -1;
        copyfield(dat().in_Protocol, row.protocol);
        copyfield(dat().in_Connection, row.connection);
        copyfield(dat().in_UserAgent, row.agent);
        time_t before = time(nullptr);
        send_fileheader(0, row.cacheable, row.status, "OK", row.extra, row.mime, row.length, row.mod);
        time_t after = time(nullptr);
        std::string got = drain();
        ASSERT_GE(got.size(), 4u);
        EXPECT_EQ(got.substr(got.size() - 4), "\r\n\r\n");  // the head and nothing after it
        // The first empty line must also be the last four bytes, so there is one head and no body
        // behind it.
        EXPECT_EQ(got.find("\r\n\r\n"), got.size() - 4);
        EXPECT_EQ(normalised(head_lines(got), before, after), row.head);

        // The head stage is finished and nothing else was filled.
        EXPECT_NE(dat().out_headdone, 0);
        // The flags are set here, unlike after send_header. They keep a later flushbuffer from
        // building a head from the out_ fields, which stay empty because the lines were written
        // directly.
        EXPECT_NE(dat().out_flushed, 0);
        EXPECT_EQ(dat().out_ReplyData[0], '\0');
        EXPECT_STREQ(dat().out_Date, "");
        EXPECT_STREQ(dat().out_Expires, "");
        EXPECT_STREQ(dat().out_CacheControl, "");
        EXPECT_EQ(dat().out_ContentLength, -1);
        const std::string status_line = row.head[0];
        // The version is the first 8 characters of the status line, as in HTTP/1.1. The next check
        // skips the 12 characters of "Connection: ", so the second line of every expected head
        // must be the Connection line.
        EXPECT_STREQ(dat().out_Protocol, status_line.substr(0, 8).c_str());
        EXPECT_STREQ(dat().out_Connection, row.head[1].substr(12).c_str());

        // A later flush of the finished response adds no second head.
        dat().out_bodydone = 1;
        flushbuffer(0);
        EXPECT_EQ(drain(), "");
    }
}

TEST_F(SendFileHeader, ExpiresLiesSevenDaysAfterDate) {
    send_fileheader(0, 1, 200, "OK", "1", "text/plain", 1, -1);
    std::string date, expires;
    for (const std::string &line : head_lines(drain())) {
        if (line.rfind("Date: ", 0) == 0) date = line.substr(6);
        if (line.rfind("Expires: ", 0) == 0) expires = line.substr(9);
    }
    time_t d = parse_http_date(date), e = parse_http_date(expires);
    // A date that does not parse gives -1. Without these two checks a pair of bad dates would give
    // a difference of 0 and a misleading message below.
    ASSERT_NE(d, -1) << date;
    ASSERT_NE(e, -1) << expires;
    EXPECT_GE(e - d, 604800);
    // One second more is allowed, because the clock may tick between the making of the two dates.
    EXPECT_LE(e - d, 604801);
}

// A media type has no bound of its own (a mime.types file may hold any word):
// its line is cut where one prints call cuts a line, after PRINTSMAX
// characters, line end included.  Lengths around the cut, and far past it.
TEST_F(SendFileHeader, TypeLineIsCutWherePrintsCutsALine) {
    // Longest type that still fits with its line end: 14 characters for the name, colon and blank
    // plus 4 for the two line ends make 18. One character more loses the last newline, three more
    // leave just the first carriage return, four more lose the line ends entirely, and five more
    // cut into the type itself.
    const size_t uncut = PRINTSMAX - strlen("Content-Type: \r\n\r\n");
    for (size_t len : {uncut - 1, uncut, uncut + 1, uncut + 3, uncut + 4, uncut + 5, size_t{70000}}) {
        SCOPED_TRACE(len);
        std::memset(&dat(), 0, sizeof dat());
        std::string type(len, 't');
        send_fileheader(0, 1, 200, "OK", "1", type.c_str(), 5, -1);
        std::string got = drain();
        size_t start = got.find("Content-Type: ");
        ASSERT_NE(start, std::string::npos);
        // The line before must be complete and directly in front, so the cut touches the type line
        // alone.
        EXPECT_EQ(got.find("Pragma: public\r\n"), start - strlen("Pragma: public\r\n"));
        char want[PRINTSMAX + 1];
        // snprintf makes the same cut: the buffer holds PRINTSMAX characters and the terminator,
        // and whatever does not fit is dropped.
        snprintf(want, sizeof want, "Content-Type: %s\r\n\r\n", type.c_str());
        EXPECT_EQ(got.substr(start), want);
    }
}

// printerror ends the calling thread, so each page is raised on a thread of
// its own that takes over slot 0 first, as a connection thread would.
struct ErrorCall {
    int status;
    const char *title, *text;
};

void *raise_error(void *arg) {
    const ErrorCall *call = static_cast<const ErrorCall *>(arg);
    // The thread enters its own id in the slot before it raises the error, so the slot belongs to
    // the thread that printerror is about to end.
    conn[0].id = static_cast<unsigned long>(pthread_self());
    // Control does not come back from this call, which is why no return follows.
    printerror(0, call->status, call->title, call->text);
}

// The page printerror sends for a call.
std::string errorpagetext(const ErrorCall &call) {
    // Used for both the title and the heading, for example "404 Not Found". The page must match
    // byte for byte, because the tests also take the expected Content-Length from its size.
    const std::string code_title = std::to_string(call.status) + " " + call.title;
    // clang-format off
    return "<HTML><HEAD><TITLE>" + code_title + "</TITLE></HEAD>\n"
           "<BODY BGCOLOR=#F0F0F0 TEXT=#000000 LINK=#0000FF ALINK=#0000FF VLINK=#0000FF>\n"
           "<H1>" + code_title + "</H1>\n" +
           call.text + "\n"
           "<HR>\n<ADDRESS>Velmorand 0.5.1</ADDRESS>\n</BODY></HTML>\n";
    // clang-format on
}

class ErrorPage : public SlotTest {};

// In the mode already set, the code of the error appears in the page alone; the status line reads
// 200 OK. The Connection line follows the client's request even though the connection is closed in
// both rows.
TEST_F(ErrorPage, StatusLineSays200AndThePageTheRealCode) {
    struct Row {
        const char *what, *connection, *agent, *protocol;
        ErrorCall call;
        const char *announced, *status_line;
    };
    // clang-format off
    const Row rows[] = {
        {"404 for an ordinary client", "Keep-Alive", "curl/8.0", "HTTP/1.1",
         {404, "Not Found", "No such thing."}, "Close", "HTTP/1.1 200 OK"},
        {"MSIE asking for keep-alive: announced, closed all the same", "keep-alive",
         "Mozilla/4.0 (compatible; MSIE 5.5)", "HTTP/1.0",
         {400, "Bad Request", "Can't Parse Request."}, "Keep-Alive", "HTTP/1.0 200 OK"},
    };
    // clang-format on
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        // Each row needs a fresh slot: the previous one was released by the page.
        rewire();
        copyfield(dat().in_Connection, row.connection);
        copyfield(dat().in_UserAgent, row.agent);
        copyfield(dat().in_Protocol, row.protocol);
        time_t before = time(nullptr);
        pthread_t thread;
        // The thread gets a pointer into the row, which stays valid because the thread is joined
        // within the same pass. pthread_create takes a plain void pointer, hence the const_cast;
        // raise_error casts it back to const.
        ASSERT_EQ(pthread_create(&thread, nullptr, raise_error, const_cast<ErrorCall *>(&row.call)), 0);
        // Reads until the server closes its side, so the result is everything that was sent and
        // shows that the connection did end, in the Keep-Alive row too.
        std::string got = read_to_eof();
        // The join comes before the slot is examined, so the thread has finished with conn[0] and
        // the reads below cannot race with it.
        ASSERT_EQ(pthread_join(thread, nullptr), 0);
        time_t after = time(nullptr);

        const std::string page = errorpagetext(row.call);
        // clang-format off
        const std::vector<std::string> head = {
            row.status_line, "Cache-Control: no-store", std::string("Connection: ") + row.announced,
            "Content-Length: " + std::to_string(page.size()), "Date: <now>", "Expires: <now>",
            "Pragma: no-cache", "Server: Velmorand 0.5.1", "Content-Type: text/html"};
        // clang-format on
        size_t end = got.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << got;
        EXPECT_EQ(normalised(head_lines(got.substr(0, end + 4)), before, after), head);
        EXPECT_EQ(got.substr(end + 4), page);  // and then the connection is closed

        // The slot was released: every field zero.
        const CONNECTION &slot = conn[0];
        const sockaddr_in noaddr{};
        EXPECT_EQ(slot.id, 0u);
        EXPECT_EQ(slot.socket, 0);
        EXPECT_EQ(slot.dat, nullptr);
        EXPECT_EQ(slot.PostData, nullptr);
        EXPECT_EQ(slot.ctime, 0);
        EXPECT_EQ(slot.atime, 0);
        EXPECT_EQ(slot.handle, pthread_t{});
        // Compares the whole address structure with a zeroed one, so port and family must be
        // cleared as well as the address.
        EXPECT_EQ(memcmp(&slot.ClientAddr, &noaddr, sizeof noaddr), 0);
    }
}

// Under standard the status line carries the page's code and its reason
// (413's as HTTP/1.1 names it, whatever the page's title), and a code
// without a known reason has none; the page stays as it is.
TEST_F(ErrorPage, StandardStatusLineCarriesTheCodeAndReason) {
    struct Row {
        ErrorCall call;
        const char *status_line;
    };
    // clang-format off
    const Row rows[] = {
        {{400, "Bad Request", "Can't Parse Request."},                          "HTTP/1.1 400 Bad Request"},
        {{403, "Forbidden", "You are not allowed to read that file."},          "HTTP/1.1 403 Forbidden"},
        {{413, "Bad Request", "Request entity too large."},                     "HTTP/1.1 413 Content Too Large"},
        {{500, "Internal Server Error", "Unable to start the program."},        "HTTP/1.1 500 Internal Server Error"},
        {{501, "Not Implemented", "That method is not implemented."},           "HTTP/1.1 501 Not Implemented"},
        {{503, "Service Unavailable", "The server is busy. Please try again shortly."},
                                                                                "HTTP/1.1 503 Service Unavailable"},
        {{599, "Odd", "A code without a reason."},                              "HTTP/1.1 599 "},
    };
    // clang-format on
    const MODE saved = servermode;
    servermode = modeof("standard", "classic");
    for (const Row &row : rows) {
        SCOPED_TRACE(row.status_line);
        rewire();
        copyfield(dat().in_Protocol, "HTTP/1.1");
        pthread_t thread;
        ASSERT_EQ(pthread_create(&thread, nullptr, raise_error, const_cast<ErrorCall *>(&row.call)), 0);
        std::string got = read_to_eof();
        ASSERT_EQ(pthread_join(thread, nullptr), 0);

        const std::string page = errorpagetext(row.call);
        size_t end = got.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << got;
        const std::vector<std::string> lines = head_lines(got.substr(0, end + 4));
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), row.status_line);
        // Under standard the type of an error page also names its character set, and it is still
        // the last line of the head.
        EXPECT_EQ(lines.back(), "Content-Type: text/html; charset=utf-8");
        EXPECT_NE(std::find(lines.begin(), lines.end(), "Content-Length: " + std::to_string(page.size())),
                  lines.end());
        EXPECT_EQ(got.substr(end + 4), page);
    }
    servermode = saved;
}

// ---- Request framing ------------------------------------------------------------------

// read_header on a thread of its own that takes over slot 0, as a connection
// thread would: a refusal ends that thread inside the reader.
void *read_request(void *returned) {
    conn[0].id = static_cast<unsigned long>(pthread_self());
    // The flag is set only if this call returns. A refused request ends the thread inside it, so
    // the flag keeps the false it was given by the test.
    read_header(0);
    *static_cast<bool *>(returned) = true;
    return nullptr;
}

// Pads a line to 2047 characters, the most the reader takes in one piece, so that what a row
// appends falls into the next piece. "X-Pad: " has 7 characters and gets 2040 more. The start must
// not exceed 2047 characters, or the unsigned subtraction wraps.
std::string pad_to_line(const std::string &start) { return start + std::string(2047 - start.size(), 'a'); }

struct FramingRow {
    const char *what;
    std::string sent;        // everything the client sends before it closes its side
    int page;                // 0: accepted; else the code of the error page
    int length;              // in_ContentLength once accepted
    std::string connection;  // in_Connection once accepted
    std::string host;        // in_Host once accepted
};

// Expected connection and host default to empty, so a row that omits them also checks that neither
// field was filled.
FramingRow accepted(const char *what, std::string sent, int length, std::string connection = "",
                    std::string host = "") {
    return {what, std::move(sent), 0, length, std::move(connection), std::move(host)};
}

// Rows show as their description in test names and failures.
void PrintTo(const FramingRow &row, std::ostream *os) { *os << row.what; }

// The length and the two empty strings are placeholders: the test does not look at them when a
// page is expected.
FramingRow refused(const char *what, std::string sent, int page) {
    return {what, std::move(sent), page, 0, "", ""};
}

class Framing : public SlotTest, public testing::WithParamInterface<FramingRow> {};

// An accepted request must return from the reader with the right fields and without a byte sent; a
// refused one must end the thread and leave the error page on the wire.
TEST_P(Framing, BodyBoundsAndLongLines) {
    const FramingRow &row = GetParam();
    client_sends(row.sent);
    // Closes only the sending direction. The reader sees the end of the stream after the row's
    // bytes, while the client can still receive an error page.
    shutdown(peer_, SHUT_WR);
    bool returned = false;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, read_request, &returned), 0);
    if (row.page == 0) {
        ASSERT_EQ(pthread_join(thread, nullptr), 0);
        // The message is evaluated only when the check fails, so read_to_eof runs just for a
        // request that was wrongly refused and then shows its page.
        ASSERT_TRUE(returned) << "refused: " << read_to_eof();
        EXPECT_EQ(dat().in_ContentLength, row.length);
        EXPECT_EQ(dat().in_Connection, row.connection);
        EXPECT_EQ(dat().in_Host, row.host);
        EXPECT_EQ(drain(), "");
        return;
    }
    std::string got = read_to_eof();
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    EXPECT_FALSE(returned);
    // Any code other than 501 is checked against the 400 page, so a row with another code needs
    // its own text here.
    const char *text = row.page == 501 ? "<H1>501 Not Implemented</H1>\nThat method is not implemented.\n"
                                       : "<H1>400 Bad Request</H1>\nCan't Parse Request.\n";
    EXPECT_NE(got.find(text), std::string::npos) << got;
}

// Both constants include the line end, so the rows append header lines directly.
const std::string GET = "GET / HTTP/1.0\r\n";
const std::string POST = "POST / HTTP/1.0\r\n";

// The long rows are built around 2047 characters. "GET / HTTP/1.0" is 14 and 2033 blanks complete
// the piece, so "Host: tail" is the rest of an overlong line and must not count as a header.
// "Content-Length: 5" is 17 and 2040 blanks push the 6 past the buffer, which is refused rather
// than read as 5. Repeated lengths are compared as numbers, so 5 and 005 agree. A negative length
// is taken as 0, but refused where the connection could be kept.
INSTANTIATE_TEST_SUITE_P(
    RequestReader, Framing,
    testing::Values(
        accepted("a long header's tail is no header",
                 GET + pad_to_line("X-Pad: ") + "Connection: Keep-Alive\r\nHost: h\r\n\r\n", 0, "", "h"),
        accepted("a header filling the buffer exactly does not end the head",
                 GET + pad_to_line("X-Pad: ") + "\r\nHost: h\r\n\r\n", 0, "", "h"),
        accepted("a long header keeps its head, cut to its field",
                 GET + "Host: " + std::string(3000, 'h') + "\r\n\r\n", 0, "", std::string(63, 'h')),
        accepted("the request line's tail is no header",
                 "GET / HTTP/1.0" + std::string(2033, ' ') + "Host: tail\r\n\r\n", 0),
        accepted("a long line cut by the end of the stream", GET + pad_to_line("X-Pad: ") + "Host: tail", 0),
        accepted("a plain length", POST + "Content-Length: 5\r\n\r\nhello", 5),
        accepted("no blank after the colon", POST + "Content-Length:5\r\n\r\nhello", 5),
        accepted("blanks around the colon and after the value",
                 POST + "content-length \t:  5 \t\r\n\r\nhello", 5),
        accepted("a sign", POST + "Content-Length: +5\r\n\r\nhello", 5),
        accepted("a negative length counts as none", POST + "Content-Length: -5\r\n\r\n", 0),
        accepted("the same length twice", POST + "Content-Length: 5\r\nContent-Length: 005\r\n\r\nhello", 5),
        accepted("a length beyond int is clamped", GET + "Content-Length: 99999999999\r\n\r\n", 2147483647),
        accepted("other headers that start alike", GET + "Content-Lengthy: 5\r\nX-Content-Length: 5\r\n\r\n",
                 0),
        refused("two lengths that differ", POST + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
                400),
        refused("a negative length where the connection may persist",
                POST + "User-Agent: MSIE 6.0\r\nConnection: Keep-Alive\r\nContent-Length: -5\r\n\r\n", 400),
        refused("a hexadecimal length", POST + "Content-Length: 0x5\r\n\r\nhello", 400),
        refused("an empty length", GET + "Content-Length: \r\n\r\n", 400),
        refused("a list of lengths", POST + "Content-Length: 5, 5\r\n\r\nhello", 400),
        refused("text after the digits", POST + "Content-Length: 5;x\r\n\r\nhello", 400),
        refused("a length whose line goes on past the buffer",
                GET + "Content-Length: 5" + std::string(2040, ' ') + "6\r\n\r\n", 400),
        refused("a chunked body", POST + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 501),
        refused("any transfer coding, also beside a length",
                GET + "Content-Length: 0\r\nTRANSFER-ENCODING:identity\r\n\r\n", 501)),
    [](const testing::TestParamInfo<FramingRow> &info) {
        std::string name = info.param.what;
        // Test names may hold only letters, digits and underscores, so "a plain length" becomes
        // a_plain_length. Names must also be unique within the suite, so two descriptions may not
        // differ in punctuation alone. The cast keeps isalnum defined for characters with a
        // negative value.
        for (char &c : name)
            if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

// Both heads that may keep a connection (a generated page's and a file's) close
// it after a request whose body was left unread; a POST body is read, so
// they keep it.
class UnreadBody : public SlotTest {};

// The rows differ just in method and body length: a GET that announces 5 bytes is closed, a POST
// with the same length is kept. Bytes left unread on a kept connection would be taken for the
// start of the next request.
TEST_F(UnreadBody, EveryHeadClosesTheConnection) {
    struct Row {
        const char *method;
        int length;
        const char *announced;
    };
    const Row rows[] = {{"GET", 0, "Keep-Alive"}, {"GET", 5, "Close"}, {"POST", 5, "Keep-Alive"}};
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.method) + " with a body of " + std::to_string(row.length));
        for (bool file : {false, true}) {
            std::memset(&dat(), 0, sizeof dat());
            dat().out_ContentLength = -1;
            copyfield(dat().in_RequestMethod, row.method);
            copyfield(dat().in_Connection, "Keep-Alive");
            // With Keep-Alive and an MSIE agent the connection would otherwise be kept, so a Close
            // can come only from the unread body.
            copyfield(dat().in_UserAgent, "Mozilla/4.0 (compatible; MSIE 6.0)");
            // The length is put straight into the field; no body is sent, since the decision rests
            // on the method and this number.
            dat().in_ContentLength = row.length;
            if (file) {
                send_fileheader(0, 1, 200, "OK", "1", "text/plain", 3, -1);
            } else {
                // The page needs a body and a flush before its head is sent, whereas the file head
                // above is written by the one call.
                send_header(0, 0, 200, "OK", "1", "text/html", -1, -1);
                prints("abc");
                dat().out_bodydone = 1;
                flushbuffer(0);
            }
            std::vector<std::string> lines = head_lines(drain());
            ASSERT_FALSE(lines.empty());
            EXPECT_NE(std::find(lines.begin(), lines.end(), std::string("Connection: ") + row.announced),
                      lines.end())
                << (file ? "file head" : "page head");
            // The stored field must agree with the line the client saw. For a page it is filled
            // during the flush, as send_header leaves it empty.
            EXPECT_STREQ(dat().out_Connection, row.announced);
        }
    }
}

}  // namespace
}  // namespace velmorand
