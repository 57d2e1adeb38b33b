// One connection slot wired to a socketpair, as the accept loop leaves it for
// a new connection thread.  Shared by the unit tests (slot_fixture.h) and the
// fuzz targets, so both drive the server's functions on the same kind of
// slot.  Header-only and free of any test framework: every builder reports
// failure through its result, and the caller asserts in its own way.
//
// Ownership: the table and the request record are heap blocks as the server
// makes them (calloc), so that closeconnect may free them; the socketpair's
// server end belongs to the slot once wired, the client end to the caller.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "core.h"
#include "velmorand.h"

namespace velmorand::testing_support {

// The two ends of a slot's socketpair: server is the slot's socket, client
// is where the test plays the client.
struct SLOTPAIR {
    int server = -1;
    int client = -1;
};

// A configuration that keeps the server's files out of the way: one slot,
// only error lines written, and those into etcdir.
inline void quietconfig(const char *etcdir) {
    memset(&config, 0, sizeof config);
    config.server_maxconn = 1;
    config.server_loglevel = -1;
    copyfield(config.server_etc_dir, etcdir);
}

// A zero-filled table of count slots, as init() makes it; null when out of memory.
inline CONNECTION *newslottable(int count) {
    return static_cast<CONNECTION *>(calloc(static_cast<size_t>(count), sizeof(CONNECTION)));
}

// A connected pair of stream sockets, both close-on-exec; false on failure
// (errno tells why).
inline bool newslotpair(SLOTPAIR &pair) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    pair.server = sv[0];
    pair.client = sv[1];
    return true;
}

// Fills slot as the accept loop does for a new connection: its socket, a
// peer at 127.0.0.1 and a fresh zero-filled request record whose reply
// length is still unknown.  id stays 0 until the owning thread claims the
// slot.  false when the record could not be allocated.
inline bool wireslot(CONNECTION &slot, int serverfd) {
    slot = CONNECTION{};
    slot.socket = static_cast<short>(serverfd);
    slot.ClientAddr.sin_family = AF_INET;
    slot.ClientAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    slot.dat = static_cast<CONNDATA *>(calloc(1, sizeof(CONNDATA)));
    if (slot.dat == nullptr) return false;
    slot.dat->out_ContentLength = -1;
    return true;
}

// The calling thread takes the slot over, as a connection thread does first.
inline void claimslot(CONNECTION &slot) {
    std::atomic_ref<unsigned long>(slot.id).store(static_cast<unsigned long>(pthread_self()),
                                                  std::memory_order_release);
}

// Frees what wireslot and the request reader allocated; the socket is the
// caller's to close (a function that ended the connection has closed it).
inline void freeslot(CONNECTION &slot) {
    free(slot.PostData);
    free(slot.dat);
    slot.PostData = nullptr;
    slot.dat = nullptr;
}

}  // namespace velmorand::testing_support
