// What the rooms of the server core share: the constants and the one type
// more than one of them uses, and each room's functions and variables that
// another room calls or reads, listed by room from the ground floor up.  A
// room calls only rooms on lower floors (the test layout.server_floors checks
// it from the objects):
//   1  slots.cpp, descriptors.cpp
//   2  logs.cpp, waits.cpp
//   3  sending.cpp
//   4  reply.cpp
//   5  closing.cpp
//   6  reading.cpp, connection.cpp
//   7  handed.cpp
//   8  reclaim.cpp
//   9  pool.cpp
//  10  listener.cpp
// Everything here has the library's default visibility, hidden: none of it
// is exported.  Private to src/server/.

#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "slot.h"

namespace velmorand {

inline constexpr int FULLPOLL = 100;  // ms between scans while every slot is taken

// Counted afresh for each choice that shares the slots out by address (which
// slot gives way, which waiting client comes in), from the slots' own
// addresses: a table with a row for every address seen, at most one per slot
// and waiting client.

inline constexpr int ADDRBITS = 12;
inline constexpr uint32_t ADDRROWS = 1U << ADDRBITS;  // over twice the slots and waiting clients together

// The slots (and waiting clients) each address holds.  Each table has one
// user: the accept loop's own (reclaimfor), and the waiting room's, under
// acceptlock.
struct HOLDINGS {
    struct ROW {
        uint32_t addr;
        int count;
        bool used;
    };
    ROW rows[ADDRROWS];

    void clear() { memset(rows, 0, sizeof rows); }
    // The count of addr's row, made at zero on its first look.
    int &of(uint32_t addr) {
        for (uint32_t i = (addr * 2654435761U) >> (32 - ADDRBITS);; i = (i + 1) & (ADDRROWS - 1)) {
            ROW &r = rows[i];
            if (r.used && r.addr == addr) return r.count;
            if (!r.used) {
                r = ROW{addr, 0, true};
                return r.count;
            }
        }
    }
};

// The clients in the waiting room, as the accept loop reclaims for them:
// how many, how many of them of an address that holds at least two slots
// fewer than the address holding most, and the fewest slots such an address
// holds.
struct WAITING {
    int clients;
    int lighter;
    int lightest;
};

struct CONNECTIONEND {};  // the connection is over and its slot released

inline constexpr useconds_t DESCRIPTORLOOKUS = 10000;  // between looks while descriptors are short

extern std::atomic<int> handedtaking;  // handed.cpp

// A thread's place in handedtaking while it takes a client from the socket
// handed over, given back however the take ends.  Owner: that thread.
struct HANDEDTAKE {
    bool counted = false;
    HANDEDTAKE() = default;
    HANDEDTAKE(const HANDEDTAKE &) = delete;
    HANDEDTAKE &operator=(const HANDEDTAKE &) = delete;
    ~HANDEDTAKE() {
        if (counted) handedtaking.fetch_sub(1);
    }
};

// ---- Shared between rooms, by the room that defines them ----------------------

// slots.cpp
extern int ListenSocket;
extern int stopping;
extern CONNDATA *keptrecord[MAXSLOTS];
void releasebody(int sid);
bool stoprequested();
extern std::atomic<unsigned> slotreleases;
extern std::atomic<bool> acceptwaits;
extern int releasefd;
void wakeacceptloop();
extern std::atomic<int> wakefd;
void wakeloop();
extern std::atomic<unsigned> connectionsserved;
void raisepressure(bool clientwaits, unsigned served);
bool turnover();
int lowestfreeslot();
void resethead(SLOTIO &s);
void handout(int sid);
void releaseslot(int sid);
void setownslot(int sid);  // the calling thread serves sid (velmorand_getsid's hint)
void setpooled();          // the calling thread is one of the pool's
bool inpool();

// logs.cpp
void logpathin(char (&path)[200], const char *etcdir, const char *name);
void logpath(char (&path)[200], const char *name);
void holdlogdir();
void letgoofaccesslog();
void preparestopline(const char *format, ...) __attribute__((format(printf, 1, 2)));
void logstopline();
void startrequestlog(int sid);
void watchresponse(int sid, const char *data, size_t n);
void logresponse(int sid);

// waits.cpp
bool wouldblock(int error);
long long incompletesince(int sid, long long now);
long long waitend(long long t, long long deadline);
bool waitbytes(int sid, long long deadline);
bool waitroom(int sid, long long deadline);
long long headorigin(SLOTIO &s);

// sending.cpp
void responsecomplete(int sid);
bool bodydropped(int sid);
int sendgathered(int sid, const iovec *pieces, int count, int flags);
int sendraw(int sid, const void *data, size_t len, int flags);
void sendheld(int sid);

// closing.cpp
void resetwhenclosed(int fd);
void endconnection(int sid);

// connection.cpp
void serveconnection(int sid);

// handed.cpp
void tunesocket(int fd);
bool handedlistener(int fd);
bool takehandedlistener();
void stophanded();
bool waithanded(HANDEDTAKE &take);
void settlehanded();
int makeeventfd(int flags);

// reclaim.cpp
bool waitfull(unsigned seen, long long ms, bool forclient);
void countslots(HOLDINGS &h);
int clientswaiting();
int reclaimfor(int want, const WAITING &waiting);

// pool.cpp
void prepareacceptloop();

}  // namespace velmorand
