// File serving: static files from the document tree and directory index pages.
//
// Both responders refuse (-1) before the first byte goes out, so request
// dispatch can hand the request to the next one.  Once they answer they finish
// the response themselves: a file leaves as a complete head followed by its
// bytes straight from the descriptor; an index page is printed into the reply
// buffer and leaves when the connection loop flushes it.
#include "velmorand.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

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

// ---- Small files kept by each thread ----------------------------------------------------
//
// A thread keeps copies of the last few small files it served, so a file asked
// for again costs one stat of its path instead of open, fstat, read and close.
// A copy is used only while that fresh stat shows the same device, inode,
// mode, size, modification and change times, to the nanosecond.  Every write
// moves the change time, but only by the clock's coarse tick, so a file is
// copied only once both times are KEPTSETTLED seconds old: a write after the
// copy was read then always shows.  Serving from a copy leaves the file's
// access time alone.

constexpr int KEPTFILES = 4;          // copies per thread, each about 17 KiB, made on first use
constexpr time_t KEPTSETTLED = 2;     // seconds a file stays unchanged before it is copied
constexpr size_t KEPTPATHMAX = 1023;  // longest path a copy is kept under

struct KEPTFILE {
    char path[KEPTPATHMAX + 1];
    dev_t dev;
    ino_t ino;
    mode_t mode;
    off_t size;
    timespec mtime, ctime;
    size_t len;  // bytes of the copy: the whole file
    char bytes[SMALLFILE];
};

struct KEPTSET {
    std::unique_ptr<KEPTFILE> copies[KEPTFILES];
    unsigned next = 0;  // the copy replaced next, round robin
};

thread_local KEPTSET kept;

bool sametime(const timespec &a, const timespec &b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

bool sameversion(const KEPTFILE &copy, const struct stat &st) {
    return copy.dev == st.st_dev && copy.ino == st.st_ino && copy.mode == st.st_mode &&
           copy.size == st.st_size && sametime(copy.mtime, st.st_mtim) && sametime(copy.ctime, st.st_ctim);
}

// The copy of path that st vouches for, or null.
const KEPTFILE *keptcopy(const char *path, const struct stat &st) {
    for (const auto &copy : kept.copies)
        if (copy && strcmp(copy->path, path) == 0 && sameversion(*copy, st)) return copy.get();
    return nullptr;
}

bool settled(const struct stat &st) {
    time_t limit = time(nullptr) - KEPTSETTLED;
    return st.st_mtim.tv_sec < limit && st.st_ctim.tv_sec < limit;
}

// Reads the open small file fd, which st describes, into a copy kept under
// path; null when it is not to be kept (too new, a path too long, no memory,
// or a read that did not give the whole file).  The file is then read as
// before, by the caller.
const KEPTFILE *keepcopy(const char *path, int fd, const struct stat &st) {
    if (!settled(st) || strlen(path) > KEPTPATHMAX) return nullptr;
    KEPTFILE *copy = nullptr;
    for (auto &c : kept.copies)
        if (c && strcmp(c->path, path) == 0) copy = c.get();
    if (copy == nullptr) {
        auto &c = kept.copies[kept.next++ % KEPTFILES];
        if (!c) c.reset(new (std::nothrow) KEPTFILE);
        if (!c) return nullptr;
        copy = c.get();
    }
    copy->path[0] = '\0';  // invalid until the whole file is in
    size_t want = static_cast<size_t>(st.st_size), got = 0;
    while (got < want) {
        ssize_t n = ::pread(fd, copy->bytes + got, want - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return nullptr;
        got += static_cast<size_t>(n);
    }
    memcpy(copy->path, path, strlen(path) + 1);
    copy->dev = st.st_dev;
    copy->ino = st.st_ino;
    copy->mode = st.st_mode;
    copy->size = st.st_size;
    copy->mtime = st.st_mtim;
    copy->ctime = st.st_ctim;
    copy->len = got;
    return copy;
}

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

// Builds "<base>/<rest><suffix>", decodes it once and turns backslashes into
// slashes, into out.  False, with out empty, when the decoded path is longer
// than out keeps (size - 2 characters): a cut path could name another file.
// The raw text is built in a block large enough for any request URI, so a
// path whose escapes make it fit after decoding is not refused.
bool builddecoded(char (&out)[1024], const char *rest, const char *suffix) {
    char raw[sizeof config.server_htdocs_dir + 2048] = {};
    int n = snprintf(raw, sizeof raw, "%s/%s%s", config.server_htdocs_dir, rest, suffix);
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
// percent-escaped (3 bytes a byte, its ":" and "&" as 3 too) and HTML-escaped
// (6 a byte), the size and the date.
using ROWTEXT = HEADTEXT<4096, 4096>;
static_assert(sizeof ROWTEXT::text > 512 + NAMEMAX * 3 + NAMEMAX * 6 + 32 + 100, "room for the longest row");

// An entry's link target: percent-escaped, with every ":" as "%3A" and every
// "&" as "%26" too.  A name such as "javascript:alert(1)" would otherwise be
// a script URL, and so would "javascript&#58;alert(1)" (or "&colon;"), since
// a browser reads character references in an attribute before the URL.  The
// escapes themselves hold neither byte, so each one left is the name's own.
void addlinktarget(ROWTEXT &row, const char *name) {
    char hexed[NAMEMAX * 3 + 1];
    size_t n = hexescape(hexed, sizeof hexed, name);
    size_t from = 0;
    for (size_t i = 0; i < n; ++i) {
        const char *escape = hexed[i] == ':' ? "%3A" : hexed[i] == '&' ? "%26" : nullptr;
        if (escape == nullptr) continue;
        row.add(hexed + from, i - from);
        row.add(escape, 3);
        from = i + 1;
    }
    row.add(hexed + from, n - from);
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

// The entry rows of dir in the order the directory yields them, each looked
// up relative to the open directory.  A directory that cannot be opened
// gives no rows; an entry whose stat fails (a dangling link) or whose path
// "<dir>/<name>" would not fit a path uncut is left out, having
// no size, date or type to show.
void printentries(const char *dir, const char *uri) {
    DIRPTR stream(::opendir(dir));
    if (!stream) return;
    int dirfd = ::dirfd(stream.get());
    size_t dirlen = strlen(dir);
    bool parentrow = strcmp(uri, "/files/") != 0;
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the stream is this thread's own, which glibc's readdir allows
    while (const dirent *entry = ::readdir(stream.get())) {
        const char *name = entry->d_name;
        if (strcmp(name, ".") == 0) continue;
        if (strcmp(name, "..") == 0) {
            if (parentrow) printparentrow();
            continue;
        }
        // A cut path would have shown another entry's size and date.
        if (dirlen + 1 + strlen(name) > ENTRYPATHMAX) continue;
        struct stat st {};
        if (::fstatat(dirfd, name, &st, 0) != 0) continue;
        printentryrow(name, st);
    }
}

// Generates the index page of dir into the reply buffer, head fields
// prepared for the connection loop's flush.
void printindex(int sid, const char *dir) {
    const char *uri = conn[sid].dat->in_RequestURI;
    send_header(sid, 0, 200, "OK", "1", "text/html", -1, -1);
    printindexhead(uri);
    printentries(dir, uri);
    putliteral("</TABLE>\n");
    putliteral("</CENTER>\n");
    putliteral("</BODY></HTML>\n");
}

// A small file's response from bytes in memory: the head and the bytes wait
// for the connection loop's closing bytes and leave with them in one send.
void sendsmall(int sid, const char *file, const struct stat &st, const char *bytes, size_t len) {
    conn[sid].dat->out_ContentLength = clampedlength(st.st_size);
    holdsends(sid, true);
    send_fileheader(sid, 1, 200, "OK", "1", get_mime_type(file), st.st_size, st.st_mtime);
    sendbytes(sid, bytes, len);
    holdsends(sid, false);
}

// A file's response from its descriptor: a small one read into the held
// response, a larger one through the kernel's zero-copy path.
void sendopen(int sid, const char *file, const struct stat &st, int fd) {
    conn[sid].dat->out_ContentLength = clampedlength(st.st_size);
    bool small = st.st_size <= SMALLFILE;
    holdsends(sid, small);
    send_fileheader(sid, 1, 200, "OK", "1", get_mime_type(file), st.st_size, st.st_mtime);
    bool held = small && holdfile(sid, fd, st.st_size);
    holdsends(sid, false);
    if (!held) sendfilebytes(sid, fd, st.st_size);
}

// Opens and serves the file, keeping a copy when it is small and settled;
// false when refused, before anything is sent.
bool sendfromdisk(int sid, const char *file, struct stat &st) {
    FDOWNER fd(::open(file, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.fd < 0) return false;
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const KEPTFILE *copy = st.st_size <= SMALLFILE ? keepcopy(file, fd.fd, st) : nullptr;
    if (copy != nullptr) sendsmall(sid, file, st, copy->bytes, copy->len);
    else sendopen(sid, file, st, fd.fd);
    return true;
}

}  // namespace

void forgetkeptfiles() {
    for (auto &copy : kept.copies) copy.reset();
}

// Serves the file a request path names.  Rewrites file in place (decoded,
// backslashes made slashes) and then serves it as sendfile_decoded does.
// 0 when the response went out, -1 when refused with nothing sent.
int sendfile(int sid, char *file) {
    decodeurl(file);
    fixslashes(file);
    return sendfile_decoded(sid, file);
}

// Serves an already decoded path: a complete head through send_fileheader,
// then the file's bytes, from the thread's copy of a small file or straight
// from the descriptor.  Only a regular file is served: a FIFO would hold the
// thread in open() or read(), and a device would stream without end under a
// length of 0.  The file is opened without blocking and checked again on the
// descriptor, so a FIFO swapped in after the stat is refused too.  Every
// refusal comes before anything is sent.  Sending stops as soon as the
// client is gone; the response then counts as answered all the same.  The
// descriptor is closed on every path, also when the thread ends inside.
int sendfile_decoded(int sid, char *file) {
    if (strstr(file, "..") != nullptr) return -1;
    struct stat st {};
    if (::stat(file, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    if (const KEPTFILE *copy = keptcopy(file, st)) sendsmall(sid, file, st, copy->bytes, copy->len);
    else if (!sendfromdisk(sid, file, st)) return -1;
    settlereply(sid);
    flushbuffer(sid);
    return 0;
}

// Answers a URI the file sender refused: the directory's "index.html", a file
// named with trailing slashes, or a generated index page.  Reads in_RequestURI
// from the slot.  0 when answered, -1 when refused with nothing sent.
int dirlist(int sid) {
    const char *uri = conn[sid].dat->in_RequestURI;
    if (uri[0] != '/') return -1;
    const char *directory = uri + 1;

    // Either path too long to hold whole: refused, never served cut.
    char file[1024] = {};
    char index[1024] = {};
    if (!builddecoded(file, directory, "") || !builddecoded(index, directory, "/index.html")) return -1;
    striptrailingslashes(file);
    if (strstr(file, "..") != nullptr) return -1;

    struct stat st {};
    if (::stat(index, &st) == 0) return sendfile_decoded(sid, index);

    if (::stat(file, &st) != 0) return -1;
    if (S_ISREG(st.st_mode)) return sendfile_decoded(sid, file);
    // Neither a file nor a directory (a FIFO, a device, a socket): not found.
    if (!S_ISDIR(st.st_mode)) return -1;

    printindex(sid, file);
    return 0;
}

}  // namespace velmorand
