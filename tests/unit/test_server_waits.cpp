// Server core, the waits for the client (src/server/waits.cpp): a response's
// pace as the reclaim judges it, and the hand-over of a waiting connection
// between its thread and the accept loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include "core.h"
#include "velmorand.h"

namespace velmorand {
namespace {

// ---- A response's pace -----------------------------------------------------------

// Bytes a client has acknowledged ms after a response's first bytes went out.
using ACKTRACE = unsigned long long (*)(long long ms);

// A client that reads RATE bytes a second, pausing the first PAUSE ms of
// every PERIOD, behind a window of STEP bytes that reopens (and so has its
// next bytes acknowledged) only once it is empty: the first window's worth
// at once, then a window's worth each time the reader has emptied it.
template <unsigned long long RATE, unsigned long long STEP, long long PAUSE = 0, long long PERIOD = 1>
unsigned long long stepped(long long ms) {
    long long reading = ms / PERIOD * (PERIOD - PAUSE) + std::max(0LL, ms % PERIOD - PAUSE);
    unsigned long long read = static_cast<unsigned long long>(reading) * RATE / 1000;
    return (read / STEP + 1) * STEP;
}

// slowhttptest's slow read: 32 bytes every 3 s through a window of 64 bytes.
unsigned long long slowread(long long ms) { return 64 + static_cast<unsigned long long>(ms / 3000) * 32; }
// A small receive buffer's worth at once, then nothing.
unsigned long long stalled(long long) { return 8192; }
// A burst of 64 KiB at once, then nothing.
unsigned long long burst(long long) { return 65536; }
// 10 MB in the first second, then 10 bytes a second.
unsigned long long banked(long long ms) {
    return ms < 1000 ? static_cast<unsigned long long>(ms) * 10000
                     : 10000000 + static_cast<unsigned long long>(ms) / 100;
}

struct PACEROW {
    const char *what;
    ACKTRACE acked;
    long long notbefore;  // ms: never reclaimable before (or at all, when latest is 0)
    long long latest;     // ms: reclaimable by then at the latest; 0: never
};

// The response's slot as the accept loop sees it, looked at every 250 ms as
// a thread waiting for room does, for four windows: the first ms it may give
// way, or 0.
long long firstreclaimable(ACKTRACE acked) {
    constexpr long long START = 1000000;
    READPACE pace{};
    startpace(pace, START, 0);
    for (long long ms = 0; ms <= 4 * READWINDOW; ms += 250) {
        notepace(pace, START + ms, acked(ms));
        SLOTFACTS f{true, false, false, false, true, pacesince(pace, acked(ms)), 0, 1};
        if (reclaimchoice(&f, 1, START + ms) == 0) return ms;
    }
    return 0;
}

TEST(ReadPace, HonestReadersNeverGiveWayAndSlowReadersDo) {
    // MSS 1460: a small receive buffer reopens its window a few segments at
    // a time, one of the usual size in steps of 128 KiB.  A reader that
    // pauses 2 s of every 5 reads faster meanwhile, averaging its rate.
    constexpr long long STALLED = 8192 * 1000 / MINREADRATE + RECLAIMAFTER;
    constexpr long long PASSED = READWINDOW + READWINDOW / READMARKS + 1000;
    const PACEROW rows[] = {
        {"5 KB/s, 4 KiB steps", stepped<5000, 4096>, 0, 0},
        {"5 KB/s, 4 KiB steps, pausing 2 s of every 5", stepped<8333, 4096, 2000, 5000>, 0, 0},
        {"5 KB/s, 12 KiB steps, pausing 2 s of every 5", stepped<8333, 12288, 2000, 5000>, 0, 0},
        {"5 KB/s, acknowledged 128 KiB at a time (26 s apart)", stepped<5000, 131072>, 0, 0},
        {"5 KB/s, 128 KiB steps, pausing 2 s of every 10", stepped<6250, 131072, 2000, 10000>, 0, 0},
        {"20 KB/s, 12 KiB steps, pausing 2 s of every 5", stepped<33333, 12288, 2000, 5000>, 0, 0},
        {"20 KB/s, acknowledged 128 KiB at a time (6.4 s apart)", stepped<20000, 131072>, 0, 0},
        {"50 KB/s, 128 KiB steps, pausing 2 s of every 5", stepped<83333, 131072, 2000, 5000>, 0, 0},
        {"3 KB/s, 4 KiB steps: above the minimum", stepped<3000, 4096>, 0, 0},
        {"slowhttptest's slow read", slowread, RECLAIMAFTER, 2000},
        {"1 KB/s: behind the minimum", stepped<1000, 4096>, 2000, READWINDOW},
        {"8 KiB at once, then nothing: as long as those pay for", stalled, STALLED, STALLED + 500},
        {"64 KiB at once, then nothing: until the window holds none of it", burst, READWINDOW, PASSED},
        {"a fast start banks no more than the window", banked, READWINDOW, PASSED},
    };
    for (const PACEROW &row : rows) {
        SCOPED_TRACE(row.what);
        long long first = firstreclaimable(row.acked);
        if (row.latest == 0) {
            EXPECT_EQ(first, 0) << "reclaimable after " << first << " ms";
        } else {
            EXPECT_GE(first, row.notbefore);
            EXPECT_LE(first, row.latest);
            EXPECT_GT(first, 0);
        }
    }
}

TEST(ReadPace, EachResponseStartsAWindowOfItsOwn) {
    // A keep-alive connection's second response counts from the bytes the
    // client had acknowledged when it began, not from the connection's start.
    READPACE pace{};
    startpace(pace, 1000, 5000000);
    notepace(pace, 1500, 5000000);
    EXPECT_EQ(pacesince(pace, 5000000), 1000);
    EXPECT_EQ(pacesince(pace, 5000000 + MINREADRATE), 2000);
}

// ---- The hand-over of a waiting connection ------------------------------------------

// The connection thread begins, moves and ends waits while the accept loop
// takes the wait it last saw, round after round: a wait ends reclaimed
// exactly when the take succeeded, however the two interleave.
TEST(WaitHandOver, AWaitEndsReclaimedExactlyWhenItWasTaken) {
    constexpr int ROUNDS = 20000;
    WAITWORD word{};
    std::atomic<int> round{-1};
    std::atomic<int> tookin{-1};
    std::thread acceptloop([&] {
        for (int r = 0; r < ROUNDS; ++r) {
            while (round.load() < r) std::this_thread::yield();
            for (int spin = r % 7; spin > 0; --spin) (void)word.load();
            long long seen = word.load();
            tookin.store(word.take(seen) ? r : -1 - r);
        }
    });
    for (int r = 0; r < ROUNDS; ++r) {
        word.clear();
        round.store(r);
        bool kept = word.begin(1000 + r) && (r % 3 != 0 || word.move(5000 + r));
        kept = word.end() && kept;
        while (tookin.load() != r && tookin.load() != -1 - r) std::this_thread::yield();
        bool took = tookin.load() == r;
        ASSERT_EQ(kept, !took) << "round " << r;
        EXPECT_EQ(word.taken(), took) << "round " << r;
    }
    acceptloop.join();
}

// The same hand-over in the orders that the rounds above may or may not hit.
TEST(WaitHandOver, EachOrder) {
    WAITWORD word{};
    SCOPED_TRACE("taken before the wait ends: the end fails, and so does every later wait");
    ASSERT_TRUE(word.begin(100));
    EXPECT_TRUE(word.take(100));
    EXPECT_FALSE(word.end());
    EXPECT_TRUE(word.taken());
    EXPECT_FALSE(word.begin(200));
    EXPECT_FALSE(word.end());
    word.clear();
    SCOPED_TRACE("a wait that moved on cannot be taken as it was");
    ASSERT_TRUE(word.begin(100));
    ASSERT_TRUE(word.move(300));
    EXPECT_FALSE(word.take(100));
    EXPECT_TRUE(word.end());
    SCOPED_TRACE("an ended wait cannot be taken");
    EXPECT_FALSE(word.take(300));
    EXPECT_FALSE(word.take(0));
    EXPECT_FALSE(word.taken());
    EXPECT_TRUE(word.begin(400));
    EXPECT_TRUE(word.end());
}

// What the combined log reads from a response's bytes: the status line's
// code and the bytes after the head, whatever the pieces they come in.
TEST(WireWatch, CodeAndBodyBytesInAnyPieces) {
    struct ROW {
        const char *what;
        std::string bytes;
        int code;
        unsigned long long body;
    };
    const ROW rows[] = {
        {"a page", "HTTP/1.1 404 Not Found\r\nContent-Length: 5\r\n\r\nhello", 404, 5},
        {"classic's trailer is body too", "HTTP/1.0 200 OK\r\nA: b\r\n\r\nab\r\n\r\n", 200, 6},
        {"no body", "HTTP/1.1 304 Not Modified\r\nETag: \"x\"\r\n\r\n", 304, 0},
        {"a program's LF-only head", "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Type: x\n\nbody\n", 200,
         5},
        {"an empty line in the body is body", "HTTP/1.1 200 OK\r\n\r\n\r\n\r\n", 200, 4},
        {"status line alone, then the end", "HTTP/1.1 200 OK\r\n\r\n", 200, 0},
        {"two digits", "HTTP/1.1 20 OK\r\n\r\nx", 0, 1},
        {"four digits", "HTTP/1.1 2000 OK\r\n\r\nx", 0, 1},
        {"a letter in the code", "HTTP/1.1 2x0 OK\r\n\r\nx", 0, 1},
        {"code then line end", "HTTP/1.1 503\r\n\r\n", 503, 0},
        {"no status line", "hello\r\n\r\nx", 0, 1},
    };
    for (const ROW &row : rows) {
        SCOPED_TRACE(row.what);
        for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, row.bytes.size()}) {
            SCOPED_TRACE(piece);
            WIREWATCH w{};
            for (size_t at = 0; at < row.bytes.size(); at += piece)
                watchwire(w, row.bytes.data() + at, std::min(piece, row.bytes.size() - at));
            EXPECT_EQ(w.code, row.code);
            EXPECT_EQ(w.body, row.body);
        }
    }
}

// Bytes given without their text (a file the kernel sends) are body.
TEST(WireWatch, BytesWithoutTextAreBody) {
    WIREWATCH w{};
    const std::string head = "HTTP/1.1 206 Partial Content\r\nContent-Length: 1000\r\n\r\n";
    watchwire(w, head.data(), head.size());
    watchwire(w, nullptr, 600);
    watchwire(w, nullptr, 400);
    EXPECT_EQ(w.code, 206);
    EXPECT_EQ(w.body, 1000u);
}

}  // namespace
}  // namespace velmorand
