// Which slot gives way when every slot is taken and another client waits to
// be accepted: a choice made from a few facts per slot, so that it can be
// checked on its own.  Library-internal: not installed, nothing exported.
#pragma once

namespace velmorand {

// ms a connection must have been incomplete (waiting for its client) before it gives way.
inline constexpr long long RECLAIMAFTER = 1000;

// What the accept loop saw of one slot.  since is when the connection's
// wait for its client counts from, in monotonic ms (0: not waiting, busy on
// the server's side):
//   waiting for a head   since its connection began to wait for the request:
//                        the end of the last response, or the handshake
//                        (listen queue included); its bytes or blank lines
//                        trickling in change nothing
//   waiting for a body   that time plus the time its bytes so far pay for
//                        at the minimum body rate (later than now: ahead)
//   waiting for room     since the client last acknowledged bytes
// clang-format off
struct SLOTFACTS {
    bool inuse;             // a connection holds the slot
    bool starting;          // its thread has not taken the connection over yet
    bool reclaimed;         // already giving way
    bool closing;           // its thread is closing the socket
    bool responding;        // in the middle of a response
    long long since;        // see above; 0: not waiting for the client
    unsigned generation;    // which connection of the slot this was: checked again before acting
};
// clang-format on

// A slot that may give way: a connection waiting for its client for at least RECLAIMAFTER.
constexpr bool mayreclaim(const SLOTFACTS &f, long long now) {
    return f.inuse && !f.starting && !f.reclaimed && !f.closing && f.since > 0 &&
           f.since <= now - RECLAIMAFTER;
}

// Whether a gives way before b: an incomplete request (a stalled head or
// body, an idle keep-alive connection) before a response cut in its middle,
// then the longest incomplete.
constexpr bool givesway(const SLOTFACTS &a, const SLOTFACTS &b) {
    if (a.responding != b.responding) return !a.responding;
    return a.since < b.since;
}

// The slot of facts[0, count) to reclaim at now (the lowest of equals), or -1 when none may.
constexpr int reclaimchoice(const SLOTFACTS *facts, int count, long long now) {
    int found = -1;
    for (int sid = 0; sid < count; ++sid)
        if (mayreclaim(facts[sid], now) && (found < 0 || givesway(facts[sid], facts[found]))) found = sid;
    return found;
}

}  // namespace velmorand
