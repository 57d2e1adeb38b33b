// Server core, reclaiming (src/server/reclaim.cpp): the choice of the slot
// that gives way under pressure.
#include <gtest/gtest.h>

#include <vector>

#include "core.h"
#include "velmorand.h"

namespace velmorand {
namespace {

// ---- The slot that gives way under pressure ------------------------------------

// clang-format off
constexpr long long NOW = 1000000;              // monotonic ms of the choice
constexpr long long LONG_AGO = NOW - 5000;      // incomplete for 5 s
constexpr long long A_WHILE = NOW - 2000;       // for 2 s
constexpr long long JUST_NOW = NOW - RECLAIMAFTER / 2;
// A slot's client address holding `held` slots; one by default.
constexpr SLOTFACTS HEAD(long long since, int held = 1) { return {true, false, false, false, false, since, 0, held}; }
constexpr SLOTFACTS RESPONSE(long long since, int held = 1) { return {true, false, false, false, true, since, 0, held}; }
constexpr SLOTFACTS FREE{};
constexpr SLOTFACTS BUSY{true, false, false, false, false, 0, 0, 1};          // on the server's side
constexpr SLOTFACTS BUSYRESPONSE{true, false, false, false, true, 0, 0, 1};
constexpr SLOTFACTS RECLAIMED{true, false, true, false, false, LONG_AGO, 0, 1};
constexpr SLOTFACTS CLOSING{true, false, false, true, false, LONG_AGO, 0, 1};
constexpr SLOTFACTS STARTING{true, true, false, false, false, LONG_AGO, 0, 1};
constexpr SLOTFACTS GONE{false, false, false, false, false, LONG_AGO, 0, 0};  // freed, its wait not yet cleared

struct CHOICEROW {
    const char *what;
    std::vector<SLOTFACTS> slots;
    int victim;
};
// clang-format on

TEST(ReclaimChoice, Table) {
    const CHOICEROW rows[] = {
        {"no slot in use", {FREE, FREE}, -1},
        {"the longest wait wins", {HEAD(A_WHILE), HEAD(LONG_AGO), HEAD(JUST_NOW)}, 1},
        {"equal waits: the lowest slot", {HEAD(A_WHILE), HEAD(A_WHILE)}, 0},
        {"a wait shorter than RECLAIMAFTER never", {HEAD(JUST_NOW), HEAD(NOW - RECLAIMAFTER + 1)}, -1},
        {"a wait of exactly RECLAIMAFTER may", {HEAD(JUST_NOW), HEAD(NOW - RECLAIMAFTER)}, 1},
        {"a body ahead of its rate never", {HEAD(NOW + 3000), HEAD(JUST_NOW)}, -1},
        {"busy slots never", {BUSY, BUSYRESPONSE, HEAD(A_WHILE)}, 2},
        {"reclaimed, closing, starting or freed slots never",
         {RECLAIMED, CLOSING, STARTING, GONE, HEAD(JUST_NOW)},
         -1},
        {"...however long they waited", {RECLAIMED, CLOSING, STARTING, GONE, HEAD(A_WHILE)}, 4},
        {"an incomplete request before a response", {RESPONSE(LONG_AGO), HEAD(A_WHILE)}, 1},
        {"a response only when nothing else may", {RESPONSE(A_WHILE), HEAD(JUST_NOW), BUSY}, 0},
        {"the longest stalled response among responses", {RESPONSE(A_WHILE), RESPONSE(LONG_AGO)}, 1},
        {"a response still being taken never", {RESPONSE(JUST_NOW), BUSY}, -1},
        {"the address holding most slots first, however short its wait",
         {HEAD(LONG_AGO), HEAD(A_WHILE, 3), HEAD(LONG_AGO, 2)},
         1},
        {"...its response before another address's stalled head", {HEAD(LONG_AGO), RESPONSE(A_WHILE, 2)}, 1},
        {"...only where it may give way", {HEAD(JUST_NOW, 3), BUSY, HEAD(A_WHILE, 2), HEAD(LONG_AGO)}, 2},
        {"a response its client's pace keeps ahead never, even of the address holding most slots",
         {RESPONSE(NOW + 60000, 3), HEAD(JUST_NOW)},
         -1},
    };
    for (const CHOICEROW &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(reclaimchoice(row.slots.data(), static_cast<int>(row.slots.size()), NOW), row.victim);
    }
}

// While a client of an address holding `lightest` slots waits, any slot
// waiting for its client gives way if its address holds more than one slot
// beyond that, however steady: the heaviest address first.
TEST(ReclaimChoice, ForAClientOfALighterAddress) {
    constexpr long long AHEAD = NOW + 3000;  // a body ahead of its rate
    const struct {
        const char *what;
        std::vector<SLOTFACTS> slots;
        int lightest;
        int victim;
    } rows[] = {
        {"a body ahead of its rate, of an address with two more", {HEAD(AHEAD, 2), HEAD(AHEAD, 2)}, 0, 0},
        {"...a steady download too", {RESPONSE(JUST_NOW, 3), BUSY}, 1, 0},
        {"not for a waiter one slot lighter", {HEAD(AHEAD, 2), HEAD(JUST_NOW, 2)}, 1, -1},
        {"nor for no waiter", {HEAD(AHEAD, 5), RESPONSE(JUST_NOW, 5)}, NOLIGHTER, -1},
        {"the heaviest address first", {HEAD(JUST_NOW, 3), HEAD(AHEAD, 4), HEAD(JUST_NOW, 3)}, 0, 1},
        {"never a slot busy on the server's side, starting, closing or reclaimed",
         {{true, false, false, false, false, 0, 0, 5},
          {true, true, false, false, false, LONG_AGO, 0, 5},
          {true, false, false, true, false, LONG_AGO, 0, 5},
          {true, false, true, false, false, LONG_AGO, 0, 5}},
         0,
         -1},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(reclaimchoice(row.slots.data(), static_cast<int>(row.slots.size()), NOW, row.lightest),
                  row.victim);
    }
}

// The accept loop takes one victim after another, each marked as chosen:
// the order is the one the table pins, and it ends when none may give way.
TEST(ReclaimChoice, SuccessiveChoicesFollowTheOrder) {
    SLOTFACTS slots[] = {RESPONSE(LONG_AGO), HEAD(A_WHILE), BUSY, HEAD(LONG_AGO), RESPONSE(JUST_NOW)};
    std::vector<int> order;
    for (int sid; (sid = reclaimchoice(slots, 5, NOW)) >= 0;) {
        order.push_back(sid);
        slots[sid].reclaimed = true;
    }
    EXPECT_EQ(order, (std::vector<int>{3, 1, 0}));
}

}  // namespace
}  // namespace velmorand
