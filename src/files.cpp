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

// Page head and the table's opening rows, printed before the directory is
// opened.  The URI is escaped in the heading: it is the client's own text.
void printindexhead(const char *uri) {
    prints("<CENTER>\n<TABLE BORDER=1 CELLPADDING=2 CELLSPACING=0 WIDTH=90%%>\n");
    prints("<TR BGCOLOR=#00A5D0><TH COLSPAN=4>Index of ");
    printescaped(uri);
    prints("</TH></TR>\n");
    prints("<TR BGCOLOR=#E0E0E0>");
    prints("<TH width=20%%>Filename</TH><TH width=10%%>Size</TH>");
    prints("<TH width=10%%>Date</TH><TH width=60%%>Description</TH></TR>\n");
}

// The row that leads one directory up; it has no closing row tag.
void printparentrow() {
    prints("<TR BGCOLOR=#F0F0F0><TD COLSPAN=4><IMG SRC=/images/foldero.gif>");
    prints("<A HREF=%s/> Parent Directory</A></TD>\n", "..");
}

// An entry's link target, percent-escaped, with every ":" as "%3A" too: a
// name such as "javascript:alert(1)" would otherwise be a script URL.
void printlinktarget(const char *name) {
    for (;;) {
        const char *colon = strchr(name, ':');
        int len = colon != nullptr ? static_cast<int>(colon - name) : static_cast<int>(strlen(name));
        if (len > 0) printhex("%.*s", len, name);
        if (colon == nullptr) return;
        prints("%%3A");
        name = colon + 1;
    }
}

// One entry row.  The link target goes out percent-escaped, the visible name
// HTML-escaped: a file name is text anyone with write access to the tree
// chose, and must become neither markup nor a script link in a visitor's
// browser.
void printentryrow(const char *name, const struct stat &st) {
    char timebuf[100] = {};
    struct tm tmbuf {};
    if (localtime_r(&st.st_mtime, &tmbuf) != nullptr)
        strftime(timebuf, sizeof timebuf - 1, "%b %d %Y %H:%M", &tmbuf);

    char showfile[1024] = {};
    copyfield(showfile, name);

    bool isdir = (st.st_mode & S_IFDIR) != 0;
    prints("<TR BGCOLOR=#F0F0F0><TD ALIGN=left NOWRAP>");
    prints(isdir ? "<IMG SRC=/images/folder.gif>&nbsp;<A HREF="
                 : "<IMG SRC=/images/default.gif>&nbsp;<A HREF=");
    printlinktarget(showfile);
    prints(isdir ? "/>" : ">");
    printescaped(name);
    prints(isdir ? "/</A></TD>" : "</A></TD>");

    double size = static_cast<double>(st.st_size);
    if (st.st_size <= 1048576) prints("<TD ALIGN=right NOWRAP>%10.1f K</TD>\n", size / 1024);
    else prints("<TD ALIGN=right NOWRAP>%10.1f M</TD>\n", size / 1048576);
    prints("<TD ALIGN=right NOWRAP>%s</TD>\n", timebuf);
    prints("<TD ALIGN=left NOWRAP>&nbsp;</TD></TR>\n");
}

// The entry rows of dir in the order the directory yields them.  A directory
// that cannot be opened gives no rows; an entry whose stat fails (a dangling
// link) or whose path does not fit is left out, having no size, date or type
// to show.
void printentries(const char *dir, const char *uri) {
    DIRPTR stream(::opendir(dir));
    if (!stream) return;
    bool parentrow = strcmp(uri, "/files/") != 0;
    while (const dirent *entry = ::readdir(stream.get())) {
        const char *name = entry->d_name;
        if (strcmp(name, ".") == 0) continue;
        if (strcmp(name, "..") == 0) {
            if (parentrow) printparentrow();
            continue;
        }
        char path[1024] = {};
        int n = snprintf(path, sizeof path - 1, "%s/%s", dir, name);
        // A cut path would show another entry's size and date.
        if (n < 0 || static_cast<size_t>(n) >= sizeof path - 1) continue;
        struct stat st {};
        if (::stat(path, &st) != 0) continue;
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
    prints("</TABLE>\n");
    prints("</CENTER>\n");
    prints("</BODY></HTML>\n");
}

}  // namespace

// Serves the file a request path names.  Rewrites file in place (decoded,
// backslashes made slashes) and then serves it as sendfile_decoded does.
// 0 when the response went out, -1 when refused with nothing sent.
int sendfile(int sid, char *file) {
    decodeurl(file);
    fixslashes(file);
    return sendfile_decoded(sid, file);
}

// Serves an already decoded path: a complete head through send_fileheader,
// then the file's bytes straight from the descriptor to the slot's socket.
// Only a regular file is served: a FIFO would hold the thread in open() or
// read(), and a device would stream without end under a length of 0.  The
// file is opened without blocking and checked again on the descriptor, so a
// FIFO swapped in after the stat is refused too.  Every refusal comes before
// anything is sent.  Sending stops as soon as the client is gone; the
// response then counts as answered all the same.  The descriptor is closed
// on every path, also when the thread ends inside.
int sendfile_decoded(int sid, char *file) {
    if (strstr(file, "..") != nullptr) return -1;
    struct stat st {};
    if (::stat(file, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    FDOWNER fd(::open(file, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.fd < 0) return -1;
    if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;

    CONNDATA *dat = conn[sid].dat;
    long long size = st.st_size;
    dat->out_ContentLength = clampedlength(size);
    // A small file's head and bytes wait for the connection loop's closing
    // bytes and leave with them in one send; a larger one goes through the
    // kernel's zero-copy path.
    bool small = size <= SMALLFILE;
    holdsends(sid, small);
    send_fileheader(sid, 1, 200, "OK", "1", get_mime_type(file), size, st.st_mtime);
    bool held = small && holdfile(sid, fd.fd, size);
    holdsends(sid, false);
    if (!held) sendfilebytes(sid, fd.fd, size);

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
