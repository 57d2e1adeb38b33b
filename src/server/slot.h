// The slot: what the server core keeps per connection beside the table
// (conn[sid] and its request record), the states a connection passes
// through in its slot, who writes which field in each, and the accessors of
// the fields other threads read.  Private to src/server/.

#pragma once

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>

#include "core.h"

namespace velmorand {

// The records stay as they are; what the core keeps for itself per connection
// lives here: bytes received ahead of the line reader, the known length of the
// reply buffer, whether the client has gone, the head's deadline, the body
// memory the request holds, how far the client is behind (for reclaiming),
// and a small response held back to leave in one send.
//
// A connection's states in its slot.  No field names the state: it is told
// by conn[sid].socket and .id and by SLOTIO's reclaim watch.  Each state's
// owner alone writes the slot's plain fields (conn[sid], keptrecord[sid],
// SLOTIO but its reclaim watch); the others' reads are listed with their memory
// order.  SHARED fields are sequentially consistent; socket and id are stored
// with release and loaded with acquire; the slot lock is taken with acquire
// and given back with release.  In every state velmorand_getsid, on any
// thread, reads the slots' ids.
//
//   free       socket 0, id 0.  Owned by no thread: acceptlock guards it.
//              Read by: the accepting threads (lowestfreeslot, under
//              acceptlock) and the accept loop (lowestfreeslot, slotfacts),
//              socket with acquire.  forgetfreeslot may free its kept record
//              and give back its buffers' pages, under acceptlock.
//   placed     socket = the accepted descriptor, id 1.  Owner: the thread
//              that accepted the client, from takeslot under acceptlock:
//              releaseslot clears what a free slot may still point to,
//              handout renews generation, the wait and closing
//              under the slot lock, then socket and id are stored (release).
//              Read by: slotfacts (id 1: starting, never reclaimed).
//   serving    id = the owner's pthread_self(), stored by serveconnection
//              (release).  Owner: that thread, for the whole connection.
//              Writes others read: responding and whole (notesent,
//              responsecomplete) and answering (markanswering, answered;
//              see below).  Read by: the accept loop (slotfacts, and reclaim,
//              which resets a response cut in its middle); a draining stop
//              (server_drain), which reads answering and whole and, under the
//              slot lock, may set a zero linger on the socket.
//   waiting    the wait word (WAITWORD) > 0: inside recvblocking's receive
//              or waitbytes, for request bytes or for input to drop while
//              lingering, or inside waitroom, for room to send.  Owner: the
//              same thread, which begins the wait, moves it on while a slow
//              client takes bytes and ends it, each by compare-and-swap.
//              Read by: the accept loop, which ranks slots by it (slotfacts)
//              and may reclaim the slot.
//   reclaimed  the wait word RECLAIMEDWAIT: the accept loop took the wait
//              (reclaim: under the slot lock, only while socket, closing and
//              generation are what it saw, a compare-and-swap of the wait it
//              saw) and shut the socket down or reset it.  Owner: still the
//              connection thread, whose wait wakes when it reads the word
//              and whose end of the wait fails; it ends the connection.
//   finishing  finishconnection: what is held or buffered is sent and the
//              response marked complete (responding cleared).  Owner: the
//              connection thread.  Read by: as serving.
//   lingering  linger: the sending side shut, input read and dropped for at
//              most LINGERMS, not when reclaimed.  Owner: the connection
//              thread; its waits are "waiting" above, so it may be reclaimed,
//              and answering stays set until the linger ends (a draining
//              stop waits for it); whole is set too, so the stop never
//              resets it.
//   closing    closing set and the socket closed together, under the slot
//              lock (closesocket), so that a reclaim never touches a number
//              that may be reused.  Read by: reclaim and the draining stop,
//              under the lock.
//   released   releaseslot: the blocks freed, resetio clears the wait,
//              responding, answering and whole, then id 0 and socket 0, last,
//              stored with release,
//              so the slot never looks free while it still points to freed
//              blocks; wakeacceptloop tells the accept loop.  The slot is free.
//
// A thread that calls htloop serves a slot that the caller placed (the
// tests' fixtures); its states are the same from serving on.  The accept
// loop is the host's thread running accept_loop: it only starts the first
// connection thread and relieves a full table.
//
// A slot is answering a request from the moment the request's head is
// complete, or the first byte of a response is sent or held back, until every
// byte of that response has been handed to the kernel and the close after it
// has lingered: set and cleared by the connection thread alone (markanswering,
// answered).  That is wider than responding, which counts bytes that went out:
// a draining stop also waits for a request still being read or answered
// before its first byte, and for a response held back to leave with the next
// send.
//
// The table is zero-filled static storage with no constructor, so loading the
// library touches none of it: a slot's pages become resident only as a
// connection uses them (the read-ahead at its first receive, the held bytes
// as far as a response fills them).

inline constexpr size_t HELDMAX = 20480;  // a small file's whole response, head included

// A field that other threads read and write, always through atomic_ref
// (sequentially consistent); a plain field, so the table needs no constructor.
template <typename T>
struct SHARED {
    alignas(std::atomic_ref<T>::required_alignment) T value;
    T load() { return std::atomic_ref<T>(value).load(); }
    void store(T v) { std::atomic_ref<T>(value).store(v); }
};

// A slot's lock: one flag taken by exchange.  It is held only around a
// shutdown, a close or a hand-out, so a waiter yields for moments at most;
// a plain field like SHARED's.
struct SLOTLOCK {
    alignas(std::atomic_ref<bool>::required_alignment) bool held;
    void lock() {
        while (std::atomic_ref<bool>(held).exchange(true, std::memory_order_acquire)) sched_yield();
    }
    void unlock() { std::atomic_ref<bool>(held).store(false, std::memory_order_release); }
};

// Bytes received ahead of the line reader.  Owner: the connection thread
// (reading.cpp; the linger drops input through it).
struct READAHEAD {
    char bytes[4096];   // received, not yet handed to sgets or ReadPOSTData
    size_t rpos, rlen;  // unread bytes are bytes[rpos, rlen)
};

// clang-format off
// Where the request's head stands, and the clock that reclaiming ranks its wait by.
// Owner: the connection thread (reading.cpp, waits.cpp), renewed for every request.
struct HEADCLOCK {
    long long headdeadline;     // the request's head must be in by then (monotonic ms); 0: not armed
    bool headbegun;             // a line other than a blank one came for this request
    bool headdone;              // ...and so did the empty line that ends the head (or the stream ended)
    bool midline;               // the last piece sgets returned did not end its line
    unsigned char reading;      // what a wait for bytes is for: a READING value
    long long headsince;        // the request began to be awaited then (monotonic ms); 0: not yet
    long long bodygot;          // bytes of the body received so far
};

// How far the client is with the connection's bytes, both ways.  Owner: the
// connection thread (sending.cpp, reading.cpp, waits.cpp).
struct PEERPROGRESS {
    long long lastsent;             // when bytes last went out (monotonic ms); 0: none yet
    long long lastrecv;             // when bytes last came in (monotonic ms); 0: none yet
    unsigned long long sentbytes;   // bytes the kernel took for this connection
    unsigned long long ackedbytes;  // of those, acknowledged by the client at the last look
    READPACE pace;                  // what the client acknowledged of this response over the last looks
};

// The only part of a slot other threads read and write (see the states
// above).  The handshake: the accept loop reclaims under the lock only while
// the socket, closing and generation are what it saw, and only by taking the
// wait it saw from the wait word; the connection thread sets closing and
// closes the socket under the lock; and the slot is handed out under the
// lock with a new generation before its socket is stored.  So a reclaim sees
// either the connection it chose (left alone once closing) or another
// generation, and never touches a descriptor number that may have been
// reused; and a wait ends either reclaimed or not (see WAITWORD).  Writers:
// the connection thread (the wait, closing, responding, answering,
// awaitingfirst, whole), the accept loop (the wait, as it takes it), the
// accepting thread (handout and takeslot: generation, peer, awaitingfirst
// and the rest made afresh).
struct RECLAIMWATCH {
    WAITWORD wait;                // the wait for the client counts from then (SLOTFACTS::since); 0: not waiting
    SHARED<bool> closing;         // the connection thread is closing the socket
    SHARED<bool> responding;      // bytes of a response went out and it is not complete yet
    SHARED<bool> answering;       // a request is being answered: read by a draining stop
    SHARED<bool> awaitingfirst;   // a new connection's first head is not complete yet: likewise
    SHARED<bool> whole;           // the last response went out whole, and no byte of another since
    SHARED<unsigned> generation;  // connections handed this slot so far
    SHARED<uint32_t> peer;        // the client's IPv4 address (network order), stored as it is handed out
    SLOTLOCK lock;                // held to reclaim, to close and to hand the slot out
};

// A small response held back to leave in one send.  Owner: the connection
// thread (sending.cpp).
struct HELDSEND {
    bool holding;               // sends are held back, to leave with the next one
    size_t heldlen;             // bytes held back in held[0, heldlen)
    char held[HELDMAX];
};

// How the body of the response in preparation is framed beyond its head.
// Owner: the connection thread (reply.cpp), made afresh for each request.
struct BODYFRAME {
    bool chunked;  // its head said "Transfer-Encoding: chunked": the body goes in chunks...
    bool ended;    // ...and its last chunk went out, or was settled never to
    bool last;     // the connection ends after this response, whatever its client asked
};

// What the core keeps for one slot beside conn[sid], owned as the slot is
// (see the states above) but for the reclaim watch, which others read.
struct SLOTIO {
    alignas(4096) READAHEAD ahead;  // its bytes on a page of their own
    const CONNDATA *replydat;   // the record whose reply length is cached...
    size_t replylen;            // ...and that length
    bool gone;                  // a send failed or the response was cut: nothing more goes to this
                                // client, and the close resets the connection
    bool sent;                  // some bytes of this request's response went out
    bool inbody;                // the response's head went out whole: what is sent now is its body
    unsigned connection;        // the connection's number in the order served (see connectionsserved)
    size_t bodyheld;            // bytes of the body budget this slot's PostData takes
    bool loopflush;             // the connection loop flushes after this request
    int recvtimeout;            // the socket's receive timeout now (ms; 0: none; -1: not set yet)
    long long acceptedat;       // a client placed from the waiting room: accepted then (monotonic
                                // ms), which its first head's deadline counts from; 0: otherwise
    bool sendtimeout;           // the socket's send timeout is set (SENDFILEWAIT)
    BODYFRAME frame;            // the response's, made afresh for each request
    HEADCLOCK head;
    PEERPROGRESS peer;
    RECLAIMWATCH watch;

    // Last, so that a small response shares its page with the fields above
    // and a slot in use has two pages resident, the read-ahead and this one.
    HELDSEND send;
};

// What a wait for the client's bytes is for: the ranking of reclaims counts
// each from its own origin (see SLOTFACTS).
enum READING : unsigned char {
    READING_HEAD,      // a request's head, or the blank lines before it
    READING_BODY,      // a request's body
    READING_LEFTOVER,  // input after the response, read to be dropped
};

extern SLOTIO slotio[MAXSLOTS];  // slots.cpp

// clang-format on

inline SLOTIO &io(int sid) { return slotio[sid]; }

// Only the connection thread marks its slot, so the load spares the store on
// every send after the first.
inline void markanswering(int sid) {
    SHARED<bool> &a = io(sid).watch.answering;
    if (!a.load()) a.store(true);
}

inline void answered(int sid) { io(sid).watch.answering.store(false); }

inline short loadsocket(int sid) {
    return std::atomic_ref<short>(conn[sid].socket).load(std::memory_order_acquire);
}

inline void storesocket(int sid, short fd) {
    std::atomic_ref<short>(conn[sid].socket).store(fd, std::memory_order_release);
}

inline unsigned long loadid(int sid) {
    return std::atomic_ref<unsigned long>(conn[sid].id).load(std::memory_order_acquire);
}

inline void storeid(int sid, unsigned long id) {
    std::atomic_ref<unsigned long>(conn[sid].id).store(id, std::memory_order_release);
}

// Debug builds check, at the entry of what only a slot's owner may do (wait
// on its client, receive, send, close, renew the request), that the calling
// thread is the one whose id the slot holds, from serveconnection (or a
// test's claim) to the release.
inline void assertowner(int sid) {
    assert(loadid(sid) == static_cast<unsigned long>(pthread_self()) && "only the slot's own thread");
    (void)sid;
}

}  // namespace velmorand
