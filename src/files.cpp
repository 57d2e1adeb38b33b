// File serving: static files from the document tree and directory index pages.
//
// Both responders refuse (-1) before the first byte goes out, so request
// dispatch can hand the request to the next one; a file or directory that is
// there but cannot be opened for want of a descriptor is answered with the
// busy page, never refused, and with realstatus a file that is there but may
// not be opened gets the 403 page.  Once they answer they finish the response
// themselves: a file leaves as a complete head followed by its bytes straight
// from the descriptor; an index page is printed into the reply buffer and
// leaves when the connection loop flushes it.
#include "core.h"
#include "velmorand.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>
#include <vector>

namespace velmorand {

namespace {

// Owns a directory stream: closed on every path out, thread exit included.
using DIRPTR = std::unique_ptr<DIR, decltype([](DIR *d) { ::closedir(d); })>;

// Owns a raw descriptor for the same reason; -1 owns nothing.
struct FDOWNER {
    int fd = -1;
    explicit FDOWNER(int d) : fd(d) {}
    FDOWNER(const FDOWNER &) = delete;
    FDOWNER &operator=(const FDOWNER &) = delete;
    ~FDOWNER() {
        if (fd >= 0) ::close(fd);
    }
};

constexpr long long SMALLFILE = 16384;  // files up to this size leave with their head

// Whether two stats show the same file in the same state as far as opening
// it goes: its device and inode, its mode, owner and group, and its change
// time, which every change of permissions moves (an ACL's too, which may
// leave the mode as it was).
bool samestate(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_mode == b.st_mode && a.st_uid == b.st_uid &&
           a.st_gid == b.st_gid && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The small file the thread served last: its descriptor, kept for the next
// response that names the same file, which so costs the stat by path alone
// instead of an open, a stat of the descriptor and a close.  Only the
// descriptor is kept: the bytes are read afresh for every response.  It
// serves only while the path's stat shows the file in the state it was
// opened in: an open descriptor outlives a change of permissions, which an
// open afresh would obey.  A thread holds at most one (in the one
// descriptor a connection counts for a file or a directory).
struct HELDFILE {
    HELDFD held;
    struct stat opened {};
    bool holds(const struct stat &st) const { return held.fd >= 0 && samestate(opened, st); }
    void hold(int fd, const struct stat &st) {
        held.hold(fd, st.st_dev, st.st_ino);
        opened = st;
    }
    void drop() { held.drop(); }
};
thread_local HELDFILE heldfile;

// The largest size a byte count of the request record can hold; the wire
// carries the true length through send_fileheader.
int clampedlength(long long size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

// Prints text HTML-escaped in pieces, since one printht call keeps at most
// 1022 characters and a request URI may hold 1023.
void printescaped(const char *text) {
    constexpr int piece = 512;
    for (size_t left = strlen(text); left > 0;) {
        int n = left > piece ? piece : static_cast<int>(left);
        printht("%.*s", n, text);
        text += n;
        left -= n;
    }
}

// Cuts every trailing "/" from path, down to the empty text.
void striptrailingslashes(char *path) {
    size_t len = strlen(path);
    while (len > 0 && path[len - 1] == '/') path[--len] = '\0';
}

// Builds "<base>/<rest><suffix>" of the path of rest (see pathlength),
// decodes it once and turns backslashes into slashes, into out.  False, with
// out empty, when the decoded path is longer than out keeps (size - 2
// characters): a cut path could name another file.  The raw text is built in
// a block large enough for any request URI, so a path whose escapes make it
// fit after decoding is not refused.
bool builddecoded(char (&out)[1024], const char *rest, const char *suffix) {
    char raw[sizeof config.server_htdocs_dir + 2048] = {};
    int n = snprintf(raw, sizeof raw, "%s/%.*s%s", config.server_htdocs_dir,
                     static_cast<int>(pathlength(rest)), rest, suffix);
    out[0] = '\0';
    if (n < 0 || static_cast<size_t>(n) >= sizeof raw) return false;
    decodeurl(raw);
    fixslashes(raw);
    if (strlen(raw) > sizeof out - 2) return false;
    copyfield(out, raw);
    return true;
}

// Appends fixed text as it stands: nothing in it to format.
template <size_t N>
void putliteral(const char (&text)[N]) {
    printsn(text, N - 1);
}

// Page head and the table's opening rows, printed before the directory is
// opened.  The URI is escaped in the heading: it is the client's own text.
void printindexhead(const char *uri) {
    putliteral("<CENTER>\n<TABLE BORDER=1 CELLPADDING=2 CELLSPACING=0 WIDTH=90%>\n");
    putliteral("<TR BGCOLOR=#00A5D0><TH COLSPAN=4>Index of ");
    printescaped(uri);
    putliteral("</TH></TR>\n");
    putliteral("<TR BGCOLOR=#E0E0E0>");
    putliteral("<TH width=20%>Filename</TH><TH width=10%>Size</TH>");
    putliteral("<TH width=10%>Date</TH><TH width=60%>Description</TH></TR>\n");
}

// The row that leads one directory up; it has no closing row tag.
void printparentrow() {
    putliteral("<TR BGCOLOR=#F0F0F0><TD COLSPAN=4><IMG SRC=/images/foldero.gif>");
    putliteral("<A HREF=../> Parent Directory</A></TD>\n");
}

// An entry's name: readdir never gives more than 255 bytes.
constexpr size_t NAMEMAX = sizeof(dirent::d_name) - 1;
// The longest "<dir>/<name>" an entry may have: what a 1024-byte path
// formatted with the bound 1023 holds uncut.
constexpr size_t ENTRYPATHMAX = 1022;

// One entry row, composed whole by appends, as a head is, before it goes to
// the reply buffer in one append.  Room for the fixed text, the name
// percent-escaped (3 bytes a byte) and HTML-escaped
// (6 a byte), the size and the date.
using ROWTEXT = HEADTEXT<4096, 4096>;
static_assert(sizeof ROWTEXT::text > 512 + NAMEMAX * 3 + NAMEMAX * 6 + 32 + 100, "room for the longest row");

// An entry's link target: percent-escaped, with the bytes a browser or the
// decoding of the request would read otherwise escaped too.  The target
// stands unquoted after HREF=, so a quote, "=" or backtick would let a name
// end it and write attributes of its own (an onfocus handler that runs on
// load); a backslash is a slash to a browser, so "\\host" would lead to
// another site.  A ":" would make "javascript:alert(1)" a script URL, and an
// "&" would do the same through a character reference
// ("javascript&#58;alert(1)", "&colon;"), since a browser reads those in an
// attribute before the URL.  A "#" would end the path at a fragment, and a
// "%" or "+" would be decoded once more by the server (a "+" as a space), so
// the link would name another file; a "?" starts the query for any front
// end.  DEL is a control.
void addlinktarget(ROWTEXT &row, const char *name) {
    static constexpr char alsoescaped[] = ":&#?%+\"'=\\`\x7F";
    char hexed[NAMEMAX * 3 + 1];
    row.add(hexed, percentescape(hexed, sizeof hexed, name, alsoescaped));
}

// The slash form of a request URI: its path, a "/", then its query, with
// every byte a Location cannot carry as it stands percent-escaped: controls
// (CR and LF above all: the URI is the client's text, and must not write
// header lines of its own), spaces, DEL, bytes above 127, quotes, "<", ">",
// "\\" and "#" (a fragment would end the path).  The client's own escapes
// stay as it wrote them, so that the slash form decodes to the same path.
void slashform(char (&out)[LOCATIONMAX], const char *uri) {
    static constexpr char alsoescaped[] = "\"'\\`#^{|}\x7F";
    char path[sizeof CONNDATA::in_RequestURI] = {};
    size_t pathlen = pathlength(uri);
    copyfield(path, uri, std::min(pathlen, sizeof path - 1));
    size_t n = percentescape(out, sizeof out - 1, path, alsoescaped);
    out[n++] = '/';
    percentescape(out + n, sizeof out - n, uri + pathlen, alsoescaped);
}

// "%b %d %Y %H:%M" of a modification time in local time (empty when it has
// none).  Each thread keeps the texts of the last times it formatted, by
// exact time: the entries of one directory mostly share a handful of them.
const char *entrydate(time_t mtime) {
    struct CACHED {
        time_t mtime;
        bool valid;
        char text[100];
    };
    static thread_local CACHED cache[16];
    CACHED &slot = cache[static_cast<unsigned long long>(mtime) % 16];
    if (slot.valid && slot.mtime == mtime) return slot.text;
    memset(slot.text, 0, sizeof slot.text);
    struct tm tmbuf {};
    if (localtime_r(&mtime, &tmbuf) != nullptr)
        strftime(slot.text, sizeof slot.text - 1, "%b %d %Y %H:%M", &tmbuf);
    slot.mtime = mtime;
    slot.valid = true;
    return slot.text;
}

// One entry row.  The link target goes out percent-escaped, the visible name
// HTML-escaped: a file name is text anyone with write access to the tree
// chose, and must become neither markup nor a script link in a visitor's
// browser.  The size shows in kilobytes up to 1 MiB, in megabytes above, as
// "%10.1f" shows them.
void printentryrow(const char *name, const struct stat &st) {
    bool isdir = (st.st_mode & S_IFDIR) != 0;
    ROWTEXT row;
    row.add("<TR BGCOLOR=#F0F0F0><TD ALIGN=left NOWRAP>");
    if (isdir) row.add("<IMG SRC=/images/folder.gif>&nbsp;<A HREF=");
    else row.add("<IMG SRC=/images/default.gif>&nbsp;<A HREF=");
    addlinktarget(row, name);
    if (isdir) row.add("/>");
    else row.add(">");
    char shown[NAMEMAX * 6 + 1];
    row.add(shown, htmlescape(shown, sizeof shown, name));
    if (isdir) row.add("/</A></TD>");
    else row.add("</A></TD>");

    bool kilo = st.st_size <= 1048576;
    char size[32];
    row.add("<TD ALIGN=right NOWRAP>");
    row.add(size, sizetext(size, st.st_size, kilo ? 10 : 20));
    if (kilo) row.add(" K</TD>\n<TD ALIGN=right NOWRAP>");
    else row.add(" M</TD>\n<TD ALIGN=right NOWRAP>");
    const char *date = entrydate(st.st_mtime);
    row.add(date, strlen(date));
    row.add("</TD>\n<TD ALIGN=left NOWRAP>&nbsp;</TD></TR>\n");
    printsn(row.text, row.len);
}

// Whether an entry of the directory open as dirfd (its path dirlen long) has
// a row, its stat, looked up relative to the directory, in st.  One whose
// path "<dir>/<name>" would not fit a path uncut is left out (cut, it would
// have shown another entry's size and date), and so is one whose stat fails
// (a dangling link), having no size, date or type to show.
bool hasrow(int dirfd, size_t dirlen, const char *name, struct stat &st) {
    if (dirlen + 1 + strlen(name) > ENTRYPATHMAX) return false;
    return ::fstatat(dirfd, name, &st, 0) == 0;
}

// The entry rows of the open directory in the order it yields them (see
// hasrow for the entries left out).
void printentries(DIR *stream, const char *dir, const char *uri) {
    int dirfd = ::dirfd(stream);
    size_t dirlen = strlen(dir);
    bool parentrow = strcmp(uri, "/files/") != 0;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the stream is this thread's own, which glibc's readdir allows
    while (const dirent *entry = ::readdir(stream)) {
        const char *name = entry->d_name;
        if (strcmp(name, ".") == 0) continue;
        if (strcmp(name, "..") == 0) {
            if (parentrow) printparentrow();
            continue;
        }
        struct stat st {};
        if (hasrow(dirfd, dirlen, name, st)) printentryrow(name, st);
    }
}

// ---- The readable index page ---------------------------------------------
//
// A page people can read: an HTML document in UTF-8 whose rows come folders
// first, then files, each group in the bytewise order of the names, under
// the row that leads up.  Names starting with "." are not listed, since they
// often hold what a site keeps to itself (.git, .env, .htpasswd); they stay
// reachable by their names.  The icons are drawn into the page's style sheet
// as data URIs, so the tree needs no icon files and no row asks the server
// for one.  Long names wrap instead of pushing the other columns aside.

// Sorting needs every name before the first row: a page sorts at most
// SORTEDMAX entries whose names take at most SORTEDNAMES bytes (NULs
// included), some 224 KiB in all, held only while the page is printed.  The
// entries past either bound follow the sorted ones in the order the
// directory yields them, after a row that says so: the page still lists
// every entry, in time and memory that do not grow with the directory.
constexpr size_t SORTEDMAX = 4096;
constexpr size_t SORTEDNAMES = size_t{128} * 1024;

// One entry gathered for sorting: what its row shows, its name at offset in
// the gathered names.
struct LISTED {
    long long size;
    time_t mtime;
    unsigned offset;
    bool isdir;
};
static_assert(SORTEDNAMES <= UINT_MAX, "an offset in the names fits its field");

// Makes room in v for n more, growing it by doubling but never beyond bound,
// so that what a page holds stays within its bounds.
template <typename T>
void makeroom(std::vector<T> &v, size_t n, size_t bound) {
    if (v.size() + n <= v.capacity()) return;
    v.reserve(std::min(bound, std::max({v.capacity() * 2, v.size() + n, size_t{64}})));
}

struct GATHERED {
    std::vector<LISTED> entries;
    std::vector<char> names;

    // Takes the entry if both bounds leave room for it; false when full.
    bool take(const char *name, const struct stat &st) {
        size_t len = strlen(name) + 1;
        if (entries.size() == SORTEDMAX || names.size() + len > SORTEDNAMES) return false;
        makeroom(entries, 1, SORTEDMAX);
        makeroom(names, len, SORTEDNAMES);
        entries.push_back(
            {st.st_size, st.st_mtime, static_cast<unsigned>(names.size()), S_ISDIR(st.st_mode)});
        names.insert(names.end(), name, name + len);
        return true;
    }
    const char *name(const LISTED &e) const { return names.data() + e.offset; }
};

// The page's style sheet with its icons: a folder, a file and the way up,
// each a 16-pixel SVG drawn here, in data URIs with "<", ">" and "#"
// percent-escaped as a URI needs them.
constexpr char READABLESTYLE[] =
    "<style>\n"
    "body{font-family:sans-serif;margin:1em 2%;color:#222;background:#fff}\n"
    "h1{font-size:1.3em;font-weight:normal;overflow-wrap:anywhere}\n"
    "table{border-collapse:collapse;width:100%}\n"
    "th,td{padding:4px 8px;text-align:left;vertical-align:top}\n"
    "th{border-bottom:1px solid #bbb}\n"
    "tr:nth-child(even){background:#f3f3f3}\n"
    ".n{padding-left:30px}\n"
    "td.n{overflow-wrap:anywhere;background:no-repeat 8px 5px}\n"
    ".s,.t{white-space:nowrap}\n"
    ".s{text-align:right}\n"
    "a{color:#14c;text-decoration:none}\n"
    "a:hover{text-decoration:underline}\n"
    ".d .n{background-image:url(\"data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' width='16' "
    "height='16' viewBox='0 0 16 16'%3E%3Cpath d='M1 3.5h5l1.5 2H15v8H1z' fill='%23e9b949' "
    "stroke='%23a57a1c'/%3E%3C/svg%3E\")}\n"
    ".f .n{background-image:url(\"data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' width='16' "
    "height='16' viewBox='0 0 16 16'%3E%3Cpath d='M3 1.5h6.5l3.5 3.5v9.5H3z' fill='%23fff' "
    "stroke='%23777'/%3E%3Cpath d='M9.5 1.5V5H13' fill='none' stroke='%23777'/%3E%3C/svg%3E\")}\n"
    ".u .n{background-image:url(\"data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg' width='16' "
    "height='16' viewBox='0 0 16 16'%3E%3Cpath d='M8 1.5l5.5 6H10V14H6V7.5H2.5z' "
    "fill='%234a7bb7'/%3E%3C/svg%3E\")}\n"
    "</style>\n";

// The document's head, the page's heading and the table's head, then the
// row that leads up, on every page but the document root's, whose parent
// would be itself.  The path shown is the request's (see pathlength),
// decoded once and slash-fixed as the directory's path was, and
// HTML-escaped: it is the client's own text.
void printreadablehead(const char *uri) {
    char path[1024];
    copyfield(path, uri, pathlength(uri));
    decodeurl(path);
    fixslashes(path);
    putliteral("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n");
    putliteral("<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n");
    putliteral("<title>Index of ");
    printescaped(path);
    putliteral("</title>\n");
    putliteral(READABLESTYLE);
    putliteral("</head><body>\n<h1>Index of ");
    printescaped(path);
    putliteral("</h1>\n<table>\n");
    putliteral("<tr><th class=n>Name</th><th class=s>Size</th><th class=t>Date</th></tr>\n");
    if (path[strspn(path, "/")] != '\0')
        putliteral("<tr class=u><td class=n colspan=3><a href=\"../\">Parent Directory</a></td></tr>\n");
}

// A file's size as a reader takes it in: bytes below 1 KiB, then KiB, MiB
// or GiB to one decimal.
void addreadablesize(ROWTEXT &row, long long size) {
    if (size < 1024) {
        row.number(size);
        row.add(" B");
        return;
    }
    int shift = size < (1LL << 20) ? 10 : size < (1LL << 30) ? 20 : 30;
    char text[32];
    size_t n = sizetext(text, size, shift);
    size_t lead = strspn(text, " ");  // the classic column's padding
    row.add(text + lead, n - lead);
    if (shift == 10) row.add(" KiB");
    else if (shift == 20) row.add(" MiB");
    else row.add(" GiB");
}

// One row of a readable page, composed whole as the classic row is, with
// the same escaping: the link target percent-escaped (addlinktarget), the
// name shown HTML-escaped.  A folder shows "-" for its size, which says
// nothing to a reader.
void printreadablerow(const char *name, bool isdir, long long size, time_t mtime) {
    ROWTEXT row;
    if (isdir) row.add("<tr class=d><td class=n><a href=\"");
    else row.add("<tr class=f><td class=n><a href=\"");
    addlinktarget(row, name);
    if (isdir) row.add("/\">");
    else row.add("\">");
    char shown[NAMEMAX * 6 + 1];
    row.add(shown, htmlescape(shown, sizeof shown, name));
    if (isdir) {
        row.add("/</a></td><td class=s>-</td><td class=t>");
    } else {
        row.add("</a></td><td class=s>");
        addreadablesize(row, size);
        row.add("</td><td class=t>");
    }
    const char *date = entrydate(mtime);
    row.add(date, strlen(date));
    row.add("</td></tr>\n");
    printsn(row.text, row.len);
}

// The next entry of the open directory that a readable page lists, its stat
// in st: none whose name starts with "." ("." and ".." among them), and only
// what hasrow allows.  Null at the end of the directory.  The name lives
// until the next read of the stream.
const char *nextreadable(DIR *stream, size_t dirlen, struct stat &st) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the stream is this thread's own, which glibc's readdir allows
    while (const dirent *entry = ::readdir(stream)) {
        if (entry->d_name[0] == '.') continue;
        if (hasrow(::dirfd(stream), dirlen, entry->d_name, st)) return entry->d_name;
    }
    return nullptr;
}

// The rows of a readable page: the first SORTEDMAX entries (or as many as
// SORTEDNAMES holds the names of) sorted, folders first, each group in the
// bytewise order of the names; any others after them as the directory
// yields them.
void printreadableentries(DIR *stream, const char *dir) {
    size_t dirlen = strlen(dir);
    GATHERED gathered;
    struct stat st {};
    const char *name = nextreadable(stream, dirlen, st);
    for (; name != nullptr && gathered.take(name, st); name = nextreadable(stream, dirlen, st)) {
    }
    std::sort(gathered.entries.begin(), gathered.entries.end(), [&](const LISTED &a, const LISTED &b) {
        if (a.isdir != b.isdir) return a.isdir;
        return strcmp(gathered.name(a), gathered.name(b)) < 0;
    });
    for (const LISTED &e : gathered.entries) printreadablerow(gathered.name(e), e.isdir, e.size, e.mtime);
    if (name == nullptr) return;
    putliteral("<tr><td colspan=3>More entries than one page sorts: ");
    putliteral("the rest follow in the order the directory gives them.</td></tr>\n");
    for (; name != nullptr; name = nextreadable(stream, dirlen, st))
        printreadablerow(name, S_ISDIR(st.st_mode), st.st_size, st.st_mtime);
}

// The readable index page of dir, whose stream is open, into the reply
// buffer, head fields prepared for the connection loop's flush; its type
// names its charset as every generated page's does.
void printreadableindex(int sid, DIR *stream, const char *dir) {
    send_header(sid, 0, 200, "OK", "1", "text/html", -1, -1);
    printreadablehead(conn[sid].dat->in_RequestURI);
    printreadableentries(stream, dir);
    putliteral("</table>\n</body></html>\n");
}

// Generates the index page of dir, whose stream is open, into the reply
// buffer, head fields prepared for the connection loop's flush: the classic
// page, or the readable one where the mode asks for it.
void printindex(int sid, DIR *stream, const char *dir) {
    if (mode().readableindex) {
        printreadableindex(sid, stream, dir);
        return;
    }
    const char *uri = conn[sid].dat->in_RequestURI;
    send_header(sid, 0, 200, "OK", "1", "text/html", -1, -1);
    printindexhead(uri);
    printentries(stream, dir, uri);
    putliteral("</TABLE>\n");
    putliteral("</CENTER>\n");
    putliteral("</BODY></HTML>\n");
}

// The answer when a file or directory that is there cannot be opened for
// want of a descriptor: the busy page, which ends the connection (never
// returns), and its log line.
[[noreturn]] void answerbusy(int sid) {
    const CONNDATA *d = conn[sid].dat;
    logerror("%s - Out of descriptors: '%s' got the busy page", d->in_RemoteAddr, d->in_RequestURI);
    printerror(sid, 503, "Service Unavailable", "The server is busy. Please try again shortly.");
}

// The answer with realstatus when a file that is there may not be opened
// (its permissions, an ACL): the 403 page, which ends the connection (never
// returns), and its log line.  In the classic mode such a file is not found.
[[noreturn]] void answerforbidden(int sid) {
    const CONNDATA *d = conn[sid].dat;
    logerror("%s - Forbidden: '%s' cannot be read", d->in_RemoteAddr, d->in_RequestURI);
    printerror(sid, 403, "Forbidden", "You are not allowed to read that file.");
}

// Opens path (O_DIRECTORY for a directory) before anything of the answer is
// prepared; -1 when it cannot be opened, after the busy page when only a
// descriptor was lacking.
int openforanswer(int sid, const char *path, int flags) {
    heldfile.drop();  // its descriptor is the one this open counts on
    int fd = openwaiting(AT_FDCWD, path, flags | O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0 && nodescriptor(errno)) answerbusy(sid);
    return fd;
}

// Opens dir for its listing, before anything of the answer is prepared: its
// stream, or none when the directory cannot be read or cannot be searched
// (its rows need both: the names, and each entry's stat through it), after
// the busy page when only a descriptor was lacking.  A listing without its
// rows would report a failure as an empty directory.
DIRPTR openlisting(int sid, const char *dir) {
    int fd = openforanswer(sid, dir, O_DIRECTORY);
    if (fd < 0) return DIRPTR();
    DIRPTR stream(::fdopendir(fd));
    if (!stream) {
        ::close(fd);
        return stream;
    }
    struct stat st {};
    if (::fstatat(fd, ".", &st, 0) != 0) stream.reset();  // a lookup in it, as of each entry
    return stream;
}

// ---- Validators and ranges ---------------------------------------------------------

// A file modified less than this many whole seconds before the response (or
// after it) may change again within the same tick of the file system's
// coarse clock without its time or size moving: its entity tag is weak and
// its date no strong validator, so that no cache takes two versions for
// one and no range of one version is joined to bytes of another.
constexpr time_t SETTLED = 1;

bool settled(const struct stat &st, time_t now) { return st.st_mtime + SETTLED < now; }

// The file's entity tag: its inode, size and modification time in
// nanoseconds, in hex, quoted; "W/" before it while it is not settled.
void entitytag(char (&out)[64], const struct stat &st, bool weak) {
    auto ns = static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ULL +
              static_cast<unsigned long long>(st.st_mtim.tv_nsec);
    snprintf(out, sizeof out - 1, "%s\"%llx-%llx-%llx\"", weak ? "W/" : "",
             static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long long>(st.st_size), ns);
}

const char *skipblanks(const char *p) {
    while (*p == ' ' || *p == '\t') ++p;
    return p;
}

// Whether an If-None-Match value names the file, whose tag without "W/" is
// opaque: "*", or a list of entity tags one of which is the file's, "W/"
// on either side ignored (the weak comparison).  A list stops matching at
// the first element that is no quoted tag.
bool nonematch(const char *list, const char *opaque) {
    const char *p = skipblanks(list);
    if (*p == '*') return *skipblanks(p + 1) == '\0';
    size_t ours = strlen(opaque);
    for (;;) {
        while (*p == ',' || *p == ' ' || *p == '\t') ++p;
        if (*p == '\0') return false;
        if (strncmp(p, "W/", 2) == 0) p += 2;
        const char *end = *p == '"' ? strchr(p + 1, '"') : nullptr;
        if (end == nullptr) return false;
        if (static_cast<size_t>(end + 1 - p) == ours && memcmp(p, opaque, ours) == 0) return true;
        p = skipblanks(end + 1);
        if (*p != ',' && *p != '\0') return false;
    }
}

// Whether a GET or HEAD of the file is answered by 304: If-None-Match
// decides where it came, and If-Modified-Since (a date that cannot be read
// is ignored) only where it did not.
bool notmodified(const CONNDATA &d, const char *opaque, time_t mtime) {
    if (d.in_IfNoneMatch[0] != '\0') return nonematch(d.in_IfNoneMatch, opaque);
    time_t since = 0;
    return d.in_IfModifiedSince[0] != '\0' && readhttpdate(d.in_IfModifiedSince, since) && mtime <= since;
}

// Whether an If-Range value still names the file: its strong entity tag
// (the strong comparison: a weak tag on either side never matches), or its
// modification date exactly, which only a settled file's date can be.
bool ifrangeholds(const char *value, const char *opaque, bool weak, time_t mtime) {
    const char *p = skipblanks(value);
    if (*p == '"' || strncmp(p, "W/", 2) == 0) {
        size_t ours = strlen(opaque);
        return !weak && strncmp(p, opaque, ours) == 0 && *skipblanks(p + ours) == '\0';
    }
    time_t date = 0;
    return !weak && readhttpdate(p, date) && date == mtime;
}

// A decimal number at p, saturated at LLONG_MAX; false when no digit is there.
bool takenumber(const char *&p, long long &value) {
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
    value = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
        int digit = *p - '0';
        value = value > (LLONG_MAX - digit) / 10 ? LLONG_MAX : value * 10 + digit;
    }
    return true;
}

enum class RANGED { whole, one, unsatisfiable };

// One range at p of a file of length bytes: "first-last", "first-" or
// "-suffix"; a last beyond the end is the end.  whole when it is malformed
// (a last before its first among them), which makes the header ignored.
RANGED takerange(const char *&p, long long length, long long &first, long long &last) {
    long long a = 0;
    long long b = 0;
    if (*p == '-') {
        ++p;
        if (!takenumber(p, b)) return RANGED::whole;
        if (b == 0 || length == 0) return RANGED::unsatisfiable;
        first = length - std::min(b, length);
        last = length - 1;
        return RANGED::one;
    }
    if (!takenumber(p, a) || *p != '-') return RANGED::whole;
    ++p;
    bool haslast = takenumber(p, b);
    if (haslast && b < a) return RANGED::whole;
    if (a >= length) return RANGED::unsatisfiable;
    first = a;
    last = haslast ? std::min(b, length - 1) : length - 1;
    return RANGED::one;
}

// What a Range value asks of a file of length bytes.  Only one range is
// answered with its bytes: a request of several gets the whole file, which
// costs no more than the file however many ranges (overlapping or not) it
// names.  A unit other than bytes, or a malformed value, is ignored.
RANGED pickrange(const char *value, long long length, long long &first, long long &last) {
    const char *p = skipblanks(value);
    if (strncasecmp(p, "bytes=", 6) != 0) return RANGED::whole;
    p += 6;
    RANGED picked = RANGED::whole;
    for (int ranges = 0;;) {
        while (*p == ',' || *p == ' ' || *p == '\t') ++p;
        if (*p == '\0') return picked;
        if (++ranges > 1) return RANGED::whole;
        picked = takerange(p, length, first, last);
        if (picked == RANGED::whole) return picked;
        p = skipblanks(p);
        if (*p != ',' && *p != '\0') return RANGED::whole;
    }
}

// How a request for a file is answered: its status, the bytes that go out
// and what its head adds to the classic lines.
struct FILEANSWER {
    int status = 200;  // 200, 206, 304 or 416
    long long first = 0;
    long long count = 0;
    FILEEXTRA extra{};
};

// Conditions (GET and HEAD) come before the range (GET only: no other
// method has one), as HTTP orders them; a range whose If-Range no longer
// names the file gets the whole file.
FILEANSWER answerfor(const CONNDATA &d, const struct stat &st) {
    FILEANSWER a;
    a.count = st.st_size;
    const MODE &m = mode();
    if (!m.validators && !m.ranges) return a;
    bool weak = !settled(st, time(nullptr));
    char tag[64];
    entitytag(tag, st, weak);
    const char *opaque = tag + (weak ? 2 : 0);
    if (m.validators) copyfield(a.extra.etag, tag);
    a.extra.acceptranges = m.ranges;
    bool get = strcmp(d.in_RequestMethod, "GET") == 0;
    if (!get && strcmp(d.in_RequestMethod, "HEAD") != 0) return a;
    if (m.validators && notmodified(d, opaque, st.st_mtime)) {
        a.status = 304;
        a.count = 0;
        return a;
    }
    if (!m.ranges || !get || d.in_Range[0] == '\0') return a;
    if (d.in_IfRange[0] != '\0' && !ifrangeholds(d.in_IfRange, opaque, weak, st.st_mtime)) return a;
    long long first = 0;
    long long last = 0;
    RANGED picked = pickrange(d.in_Range, st.st_size, first, last);
    if (picked == RANGED::whole) return a;
    a.extra.rangelength = st.st_size;
    a.status = picked == RANGED::one ? 206 : 416;
    a.first = a.extra.first = first;
    a.extra.last = last;
    a.count = picked == RANGED::one ? last - first + 1 : 0;
    return a;
}

// Whether the file's descriptor shows it changed since st: its bytes that
// went out may then be of a version other than its validators name.
bool changedsince(int fd, const struct stat &st) {
    struct stat now {};
    return ::fstat(fd, &now) != 0 || now.st_size != st.st_size || now.st_mtim.tv_sec != st.st_mtim.tv_sec ||
           now.st_mtim.tv_nsec != st.st_mtim.tv_nsec || now.st_ctim.tv_sec != st.st_ctim.tv_sec ||
           now.st_ctim.tv_nsec != st.st_ctim.tv_nsec;
}

// A file's response from its descriptor: a small one read into the held
// response, a larger one through the kernel's zero-copy path, from the
// range's first byte.  A file that changed while its bytes went through the
// kernel cuts a response that carries validators, so that no client keeps
// those bytes under them.  A small file is read in one call straight after
// the stat of its path and is not looked at again: a write between the two
// could only give bytes newer than their tag, and the tag then no longer
// matches the file, so no condition or range is ever answered against them;
// the look would cost a keep-alive request about a tenth of its time.
void sendopen(int sid, const char *file, const struct stat &st, int fd) {
    FILEANSWER a = answerfor(*conn[sid].dat, st);
    conn[sid].dat->out_ContentLength = clampedlength(a.count);
    bool small = a.count <= SMALLFILE;
    holdsends(sid, small);
    sendfilehead(sid, a.status, get_mime_type(file), a.count, st.st_mtime, a.extra);
    bool held = small && holdfile(sid, fd, a.first, a.count);
    if (!held) {
        holdsends(sid, false);
        sendfilefrom(sid, fd, a.first, a.count);
    }
    if (mode().validators && !held && a.count > 0 && changedsince(fd, st)) cutresponse(sid);
    holdsends(sid, false);
}

// Opens and serves the file, st being its stat by path; false when refused,
// before anything is sent.  Its bytes are read afresh for every response:
// no copy kept from an earlier one could be vouched for, since a write
// through a shared mapping moves neither the modification nor the change
// time.  The file held is the one the path names while the stat shows its
// device and inode, which no FIFO or device swapped in can have.  It is held
// only when the stat of the path before the open showed it as the
// descriptor does, so no change of permissions fell between the two unseen.
bool sendfromdisk(int sid, const char *file, struct stat &st) {
    if (heldfile.holds(st)) {
        sendopen(sid, file, st, heldfile.held.fd);
        return true;
    }
    const struct stat bypath = st;
    FDOWNER fd(openforanswer(sid, file, 0));
    if (fd.fd < 0 && (errno == EACCES || errno == EPERM) && mode().realstatus) answerforbidden(sid);
    if (fd.fd < 0) return false;
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    sendopen(sid, file, st, fd.fd);
    if (st.st_size <= SMALLFILE && samestate(bypath, st)) heldfile.hold(std::exchange(fd.fd, -1), st);
    return true;
}

// Answers a directory named without its trailing slash with the redirect to
// its slash form (see slashform), so that the relative links of its index
// page resolve inside it.
void redirecttoslash(int sid) {
    char location[LOCATIONMAX];
    slashform(location, conn[sid].dat->in_RequestURI);
    send_redirect(sid, location);
}

}  // namespace

void letgoofheldfile() { heldfile.drop(); }

bool heldfileopen() { return heldfile.held.fd >= 0; }

// Serves the file a request path names.  Rewrites file in place (decoded,
// backslashes made slashes) and then serves it as sendfile_decoded does.
// 0 when the response went out, -1 when refused with nothing sent.
int sendfile(int sid, char *file) {
    decodeurl(file);
    fixslashes(file);
    return sendfile_decoded(sid, file);
}

// Serves an already decoded path: a complete head through send_fileheader,
// then the file's bytes from its descriptor.  Only a regular file is
// served: a FIFO would hold the thread in open() or read(), and a device
// would stream without end under a length of 0.  The file is opened without
// blocking and checked again on the descriptor, so a FIFO swapped in after
// the stat is refused too.  Every refusal comes before anything is sent; a
// file that is there but finds no descriptor gets the busy page instead, and
// with realstatus one that may not be opened the 403 page: either ends the
// connection.  Sending stops as soon as the client is gone;
// the response then counts as answered all the same.  The descriptor is
// closed on every path, also when the thread ends inside.
int sendfile_decoded(int sid, char *file) {
    if (strstr(file, "..") != nullptr) return -1;
    struct stat st {};
    if (::stat(file, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    if (!sendfromdisk(sid, file, st)) return -1;
    settlereply(sid);
    flushbuffer(sid);
    return 0;
}

// Answers a URI the file sender refused: the directory's "index.html", a file
// named with trailing slashes, or a generated index page (the busy page when
// the directory finds no descriptor, refused as not found when it cannot be
// read or searched: never a page without its rows).  Reads in_RequestURI
// from the slot.  0 when answered, -1 when refused with nothing sent.
int dirlist(int sid) {
    const char *uri = conn[sid].dat->in_RequestURI;
    if (uri[0] != '/') return -1;
    const char *directory = uri + 1;

    // Either path too long to hold whole: refused, never served cut.
    char file[1024] = {};
    char index[1024] = {};
    if (!builddecoded(file, directory, "") || !builddecoded(index, directory, "/index.html")) return -1;
    bool slashed = file[strlen(file) - 1] == '/';
    striptrailingslashes(file);
    if (strstr(file, "..") != nullptr) return -1;

    struct stat st {};
    if (mode().slashredirect && !slashed && ::stat(file, &st) == 0 && S_ISDIR(st.st_mode)) {
        redirecttoslash(sid);
        return 0;
    }
    if (::stat(index, &st) == 0) return sendfile_decoded(sid, index);

    if (::stat(file, &st) != 0) return -1;
    if (S_ISREG(st.st_mode)) return sendfile_decoded(sid, file);
    // Neither a file nor a directory (a FIFO, a device, a socket): not found.
    if (!S_ISDIR(st.st_mode)) return -1;

    DIRPTR stream = openlisting(sid, file);
    if (!stream) return -1;
    printindex(sid, stream.get(), file);
    return 0;
}

}  // namespace velmorand
