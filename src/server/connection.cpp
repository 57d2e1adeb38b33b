// One connection's life in its slot, request after request, from the slot
// taken over to the connection's end.
//
// Runs on the slot's own connection thread (a pool thread, or one that
// called htloop).  Writes: the slot's id (its thread's, as it takes the slot
// over), connection, loopflush, sent, the head clock (renewed per request),
// the slot's kept record and conn[sid]'s request fields.

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "server.h"

namespace velmorand {

// Zeroes bytes that are not all zero already.  Reading pages that were never
// written makes none of them resident, where clearing them would: a record's
// unused buffers then cost no memory.  Compared a block at a time with the
// C library's memcmp, which is several times faster than a loop of words.
static void zeroifdirty(char *bytes, size_t len) {
    static constexpr char zeros[512]{};
    size_t i = 0;
    for (size_t n; i < len && memcmp(bytes + i, zeros, n = std::min(len - i, sizeof zeros)) == 0;) i += n;
    if (i < len) memset(bytes + i, 0, len - i);
}
// Zero-fills the slot's record for the next request: the fields before the
// reply buffer in full, the buffer itself through discardreply, which clears
// its text (appends keep every byte past the text zero), and the flags after
// it, with the unused buffer at its end zeroed only if something wrote there.
static_assert(offsetof(CONNDATA, envbuf) > offsetof(CONNDATA, out_flushed),
              "the unused buffer ends the record");
static void clearrecord(int sid) {
    CONNDATA *d = conn[sid].dat;
    constexpr size_t before = offsetof(CONNDATA, out_ReplyData);
    constexpr size_t after = offsetof(CONNDATA, out_ReplyData) + sizeof d->out_ReplyData;
    constexpr size_t unused = offsetof(CONNDATA, envbuf);
    char *bytes = reinterpret_cast<char *>(d);
    memset(bytes, 0, before);
    discardreply(sid);
    memset(bytes + after, 0, unused - after);
    zeroifdirty(d->envbuf, sizeof d->envbuf);
}

// The slot's request record, zero-filled for the next request: the record
// the slot keeps, cleared and used again (made at the slot's first use).
// False when none can be had.
static bool newrequest(int sid) {
    assertowner(sid);
    CONNECTION &c = conn[sid];
    free(c.PostData);
    releasebody(sid);
    c.PostData = nullptr;
    SLOTIO &s = io(sid);
    s.sent = false;
    s.frame = BODYFRAME{};
    s.inbody = false;
    resethead(s);
    startrequestlog(sid);
    if (c.dat != keptrecord[sid]) free(c.dat);
    if (keptrecord[sid] == nullptr) {
        keptrecord[sid] = static_cast<CONNDATA *>(calloc(1, sizeof(CONNDATA)));
        if (keptrecord[sid] == nullptr) {
            c.dat = nullptr;
            return false;
        }
    }
    c.dat = keptrecord[sid];
    clearrecord(sid);
    c.dat->out_ContentLength = -1;
    c.atime = c.ctime = time(nullptr);
    return true;
}

unsigned int htloop(void *x) {
    pthread_detach(pthread_self());
    serveconnection(static_cast<int>(reinterpret_cast<intptr_t>(x)));
    pthread_exit(nullptr);
}

static void endresponse(int sid);

// One connection in slot sid, from taking the slot to releasing it.
void serveconnection(int sid) {
    storeid(sid, static_cast<unsigned long>(pthread_self()));
    io(sid).connection = connectionsserved.fetch_add(1) + 1;
    setownslot(sid);
    logaccess(4, "New client [%u][%u]", static_cast<unsigned>(conn[sid].id),
              static_cast<unsigned>(conn[sid].socket));
    for (;;) {
        if (!newrequest(sid)) break;
        io(sid).loopflush = true;
        dorequest(sid);
        endresponse(sid);
        if (!clientgone(sid)) responsecomplete(sid);
        logresponse(sid);
        io(sid).loopflush = false;
        // A declared body left unread (a CGI program that could not be
        // started sends nothing, not even "Close") is no next request.
        const CONNDATA *d = conn[sid].dat;
        if (strcasestr(d->out_Connection, "close") != nullptr || clientgone(sid) || unreadbody(d)) break;
    }
    endconnection(sid);
}

// Ends the response of the request the connection loop served: the text
// still buffered is its body's last (followed, in the classic framing, by
// CR LF CR LF, which a file's length does not count), and it goes out with
// whatever is held back, so that the connection then waits for its client
// with nothing of the response unsent.
static void endresponse(int sid) {
    if (!mode().exactframing) printsn("\r\n\r\n", 4);
    conn[sid].dat->out_bodydone = 1;
    flushbuffer(sid);
    sendheld(sid);
}

}  // namespace velmorand
