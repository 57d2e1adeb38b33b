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

// Builds "<base>/<rest><suffix>" into out (at most size - 2 characters), then
// decodes it once and turns backslashes into slashes.
void builddecoded(char *out, size_t size, const char *rest, const char *suffix) {
    snprintf(out, size - 1, "%s/%s%s", config.server_htdocs_dir, rest, suffix);
    decodeurl(out);
    fixslashes(out);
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

// One entry row.  The link target goes out percent-escaped, the visible name
// HTML-escaped: a file name is text anyone with write access to the tree
// chose, and must not become markup in a visitor's browser.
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
    printhex("%s", showfile);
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
// link) is left out, having no size, date or type to show.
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
        snprintf(path, sizeof path - 1, "%s/%s", dir, name);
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
// Every refusal comes before anything is sent.  Sending stops as soon as the
// client is gone; the response then counts as answered all the same.  The
// descriptor is closed on every path, also when the thread ends inside.
int sendfile_decoded(int sid, char *file) {
    if (strstr(file, "..") != nullptr) return -1;
    struct stat st {};
    if (::stat(file, &st) != 0) return -1;
    // The type test is the directory bit alone: block devices and sockets
    // carry it too and are refused with directories.
    if ((st.st_mode & S_IFDIR) != 0) return -1;
    FDOWNER fd(::open(file, O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) return -1;

    CONNDATA *dat = conn[sid].dat;
    long long size = st.st_size;
    dat->out_ContentLength = clampedlength(size);
    send_fileheader(sid, 1, 200, "OK", "1", get_mime_type(file), size, st.st_mtime);
    // A FIFO or character device reports no size of its own: it is read to
    // its end, as the bytes come.
    sendfilebytes(sid, fd.fd, S_ISREG(st.st_mode) ? size : -1);

    dat->out_headdone = 1;
    dat->out_bodydone = 1;
    dat->out_flushed = 1;
    dat->out_ReplyData[0] = '\0';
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

    char file[1024] = {};
    builddecoded(file, sizeof file, directory, "");
    striptrailingslashes(file);
    if (strstr(file, "..") != nullptr) return -1;

    char index[1024] = {};
    builddecoded(index, sizeof index, directory, "/index.html");
    struct stat st {};
    if (::stat(index, &st) == 0) return sendfile_decoded(sid, index);

    if (::stat(file, &st) != 0) return -1;
    if ((st.st_mode & S_IFDIR) == 0) return sendfile_decoded(sid, file);

    printindex(sid, file);
    return 0;
}

}  // namespace velmorand
