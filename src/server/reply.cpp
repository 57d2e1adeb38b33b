// The reply buffer, the head composed from the record's out_ fields, and the
// one decision whether the connection carries another request.
//
// Runs on the slot's own connection thread alone.  Writes: the record's
// reply buffer and out_ fields, the slot's cached reply length.

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "server.h"

namespace velmorand {

// The reply buffer holds at most REPLYROOM characters of text (its last two
// bytes stay NUL).  One append takes at most PRINTSMAX characters: prints
// formats into an APPENDMAX-byte buffer with the bound APPENDMAX - 1.  An
// append that would not fit flushes first, and the text is flushed once it
// passes FLUSHAT, so an append always finds room.
constexpr size_t REPLYROOM = sizeof(CONNDATA::out_ReplyData) - 2;
constexpr size_t APPENDMAX = PRINTSMAX + 2;
constexpr size_t APPENDPIECE = APPENDMAX - 2;
constexpr size_t FLUSHAT = REPLYROOM - APPENDMAX;

// Length of the reply buffer's text, cached per slot.  A record the core did
// not prepare (a test's fixture may make one at a freed record's address) is
// measured afresh when the cached length does not fit its text.
static size_t replylen(int sid) {
    const CONNDATA *d = conn[sid].dat;
    const SLOTIO &s = io(sid);
    if (d->out_ReplyData[0] == '\0') return 0;
    if (s.replydat == d && s.replylen > 0 && d->out_ReplyData[s.replylen] == '\0' &&
        d->out_ReplyData[s.replylen - 1] != '\0')
        return s.replylen;
    return strlen(d->out_ReplyData);
}

static void setreplylen(int sid, size_t len) {
    io(sid).replydat = conn[sid].dat;
    io(sid).replylen = len;
}

// Appends at most APPENDPIECE characters, flushing before when the text would
// not fit and after when it has passed the threshold.
static void appendreply(int sid, const char *text, size_t len) {
    CONNDATA *d = conn[sid].dat;
    size_t fill = replylen(sid);
    if (fill + APPENDMAX > REPLYROOM) {
        flushbuffer(sid);
        fill = 0;
    }
    memcpy(d->out_ReplyData + fill, text, len);
    fill += len;
    d->out_ReplyData[fill] = '\0';
    setreplylen(sid, fill);
    if (fill > FLUSHAT) flushbuffer(sid);
}

int prints(const char *format, ...) {
    int sid = velmorand_getsid();
    if (sid < 0 || conn[sid].dat == nullptr) return -1;
    conn[sid].atime = time(nullptr);
    char buffer[APPENDMAX];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buffer, sizeof buffer - 1, format, ap);
    va_end(ap);
    appendreply(sid, buffer, strlen(buffer));
    return 0;
}

int printsn(const char *text, size_t len) {
    int sid = velmorand_getsid();
    if (sid < 0 || conn[sid].dat == nullptr) return -1;
    conn[sid].atime = time(nullptr);
    while (len > 0) {
        size_t piece = std::min<size_t>(len, APPENDPIECE);
        appendreply(sid, text, piece);
        text += piece;
        len -= piece;
    }
    return 0;
}

// A page's head has at most ten lines, each of at most HEADLINEMAX
// characters: a longer one would be cut there.  No out_ field is long enough
// to make one (checked where each line is written), so every line goes out whole.
constexpr size_t HEADLINEMAX = 254;
constexpr size_t HEADSIZE = size_t{10} * 256;
static_assert(10 * HEADLINEMAX <= HEADSIZE);
using PAGEHEAD = HEADTEXT<HEADSIZE, HEADLINEMAX>;

// A chunk's frame: the size line before its data, and after the data its
// CR LF, followed by the last chunk where the body ends with it.  Empty for a
// body that is not chunked, and after the last chunk.
struct CHUNKFRAME {
    char size[24];  // the data's length in hexadecimal and CR LF
    size_t sizelen;
    const char *after;
    size_t afterlen;
};

// The frame of len bytes of body (len 0: none), the body's last when last is
// set.  Where it ends the body, the frame counts as sent: a send that fails
// cuts the response, and nothing goes after that.
static CHUNKFRAME chunkframe(int sid, size_t len, bool last) {
    static constexpr char ENDS[] = "\r\n0\r\n\r\n";  // a chunk's end, then the last chunk
    BODYFRAME &f = io(sid).frame;
    CHUNKFRAME c{{}, 0, ENDS, 0};
    if (!f.chunked || f.ended) return c;
    if (len > 0) c.sizelen = static_cast<size_t>(snprintf(c.size, sizeof c.size, "%zx\r\n", len));
    c.after = len > 0 ? ENDS : ENDS + 2;
    c.afterlen = (len > 0 ? 2 : 0) + (last ? 5 : 0);
    f.ended = last;
    return c;
}

int sendframed(int sid, const void *data, size_t len) {
    if (len == 0 || bodydropped(sid)) return io(sid).gone ? -1 : 0;  // an empty chunk would end the body
    CHUNKFRAME c = chunkframe(sid, len, false);
    iovec pieces[3] = {
        {c.size, c.sizelen}, {const_cast<void *>(data), len}, {const_cast<char *>(c.after), c.afterlen}};
    return sendgathered(sid, pieces, 3, 0);
}

static size_t composehead(int sid, PAGEHEAD &head);

// A head composed here is the whole head: the text after it is body.
void flushbuffer(int sid) {
    CONNDATA *d = conn[sid].dat;
    PAGEHEAD head;
    size_t headlen = composehead(sid, head);
    if (headlen > 0) bodyfollows(sid);
    size_t textlen = d->out_ReplyData[0] != '\0' ? replylen(sid) : 0;
    if (textlen > 0) d->out_flushed = 1;
    // A body dropped goes without its text and its frames; the head, and
    // what is held, still go.
    bool dropped = bodydropped(sid);
    CHUNKFRAME c = dropped ? CHUNKFRAME{} : chunkframe(sid, textlen, d->out_bodydone != 0);
    size_t bodylen = dropped ? 0 : textlen;
    if (headlen + textlen + c.afterlen == 0) return;
    // Head and text leave in one call.
    iovec pieces[4] = {{head.text, headlen},
                       {c.size, c.sizelen},
                       {d->out_ReplyData, bodylen},
                       {const_cast<char *>(c.after), c.afterlen}};
    sendgathered(sid, pieces, 4, 0);
    discardreply(sid);
}

// Only the text is cleared: appends keep every byte past it zero, so the
// buffer reads as zero-filled again.
void discardreply(int sid) {
    CONNDATA *d = conn[sid].dat;
    memset(d->out_ReplyData, 0, replylen(sid));
    setreplylen(sid, 0);
}

void settlereply(int sid) {
    CONNDATA *d = conn[sid].dat;
    d->out_headdone = d->out_bodydone = d->out_flushed = 1;
    discardreply(sid);
}

// The protocol of every status line: the client's when its token holds
// HTTP/1.1 (any case), HTTP/1.0 for everything else.
const char *replyprotocol(const CONNDATA *d) {
    return strcasestr(d->in_Protocol, "HTTP/1.1") != nullptr ? "HTTP/1.1" : "HTTP/1.0";
}

static bool http11(const CONNDATA *d) { return strcmp(replyprotocol(d), "HTTP/1.1") == 0; }

void endsconnection(int sid) { io(sid).frame.last = true; }

// Whether the calling thread's response was marked as its connection's last.
static bool markedlast() {
    int sid = velmorand_getsid();
    return sid >= 0 && io(sid).frame.last;
}

// Whether the client asks for its connection to go on.  As HTTP/1.1 has it:
// an HTTP/1.1 client unless it named the "close" option, an HTTP/1.0 one
// only when it named "keep-alive", and the head tells either when the
// server ends the connection anyway after this response (an error page).
// Otherwise: the client asked for exactly "Keep-Alive" (any case) and its
// User-Agent names MSIE.
static bool clientpersists(const CONNDATA *d) {
    if (mode().persistence) {
        unsigned options = d->in_ConnectionOptions;
        return (options & CONNECTION_CLOSE) == 0 && (http11(d) || (options & CONNECTION_KEEPALIVE) != 0) &&
               !markedlast();
    }
    return strcasecmp(d->in_Connection, "Keep-Alive") == 0 && strcasestr(d->in_UserAgent, "MSIE") != nullptr;
}

// Whether the connection may carry another request after this response, the
// one place that decides it: the client asks for it (clientpersists), the
// response's end is known from its head (lengthknown), and nothing of the
// request is left unread in the socket.  While clients wait for a slot, and
// once the server is stopping, every connection ends after its response
// instead.
bool keepalive(const CONNDATA *d, bool lengthknown) {
    return lengthknown && clientpersists(d) && !unreadbody(d) && !turnover() && !stoprequested();
}

const char *connectionvalue(bool persists) {
    if (mode().persistence) return persists ? "keep-alive" : "close";
    return persists ? "Keep-Alive" : "Close";
}

// A status whose response never has a body.
static bool bodylessstatus(int status) { return status < 200 || status == 204 || status == 304; }

// Whether a head that goes out before its body's length is known still shows
// where the response ends, as it does for a client that persists as HTTP/1.1
// has it: the response has no body (a HEAD request's, or by its status), or
// its body goes in chunks to an HTTP/1.1 client that keeps its connection.
// Marks the body chunked where it does.  (An HTTP/1.0 client, or one whose
// connection ends anyway, has the body ended by the close.)
static bool framedwithoutlength(int sid) {
    const CONNDATA *d = conn[sid].dat;
    io(sid).frame.chunked = false;
    if (!mode().persistence) return false;
    if (headonly(d) || bodylessstatus(d->out_status)) return true;
    io(sid).frame.chunked = http11(d) && keepalive(d, true);
    return io(sid).frame.chunked;
}

bool chunkedbody(int sid) { return framedwithoutlength(sid) && io(sid).frame.chunked; }

// Sends the head in one piece (held back with MSG_MORE when the body follows
// at once), at most once per response.
void flushheader(int sid) {
    PAGEHEAD head;
    size_t len = composehead(sid, head);
    if (len == 0) return;
    sendraw(sid, head.text, len, conn[sid].dat->out_ReplyData[0] != '\0' ? MSG_MORE : 0);
    bodyfollows(sid);
}

// Composes the head from the out_ fields into head, at most once per
// response; its length, or 0 when no head goes out (already sent, or settled
// that this response has none).  The head counts as sent from here on.
static size_t composehead(int sid, PAGEHEAD &head) {
    CONNDATA *d = conn[sid].dat;
    if (d->out_headdone != 0) return 0;
    d->out_headdone = 1;
    if (d->out_status == 0) return 0;
    if (d->out_bodydone != 0 && d->out_flushed == 0) d->out_ContentLength = static_cast<int>(replylen(sid));
    bool framed = d->out_bodydone != 0 || framedwithoutlength(sid);
    copyfield(d->out_Connection, connectionvalue(keepalive(d, framed)));
    copyfield(d->out_Protocol, replyprotocol(d));

    statusline(head, *d);
    if (d->out_CacheControl[0] != '\0') headline(head, "Cache-Control: ", d->out_CacheControl, "\r\n");
    if (d->out_Connection[0] != '\0') headline(head, "Connection: ", d->out_Connection, "\r\n");
    if (d->out_bodydone != 0) numberline(head, "Content-Length: ", d->out_ContentLength, "\r\n");
    else if (io(sid).frame.chunked) headline(head, "Transfer-Encoding: chunked\r\n");
    if (d->out_Date[0] != '\0') headline(head, "Date: ", d->out_Date, "\r\n");
    if (d->out_Expires[0] != '\0') headline(head, "Expires: ", d->out_Expires, "\r\n");
    if (d->out_LastModified[0] != '\0') headline(head, "Last-Modified: ", d->out_LastModified, "\r\n");
    if (d->out_Pragma[0] != '\0') headline(head, "Pragma: ", d->out_Pragma, "\r\n");
    headline(head, "Server: ", SERVER_STRING, "\r\n");
    if (d->out_ContentType[0] != '\0') headline(head, "Content-Type: ", d->out_ContentType, "\r\n\r\n");
    else headline(head, "Content-Type: text/plain\r\n\r\n");
    return head.len;
}

}  // namespace velmorand
