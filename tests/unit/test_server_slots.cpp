// Server core, the slot table (src/server/slots.cpp): the calling thread's
// slot, the states a slot tells other threads, and the check that only a
// slot's owner acts on it.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "core.h"
#include "slot_fixture.h"
#include "velmorand.h"

namespace velmorand {
namespace {

using testing_support::newslotpair;
using testing_support::SLOTPAIR;
using testing_support::SlotTest;

// ---- Slot lookup ----------------------------------------------------------------

class SlotLookup : public ::testing::Test {
protected:
    static constexpr int SLOTS = 4;
    void SetUp() override {
        saved_config_ = config;
        saved_conn_ = conn;
        conn = static_cast<CONNECTION *>(calloc(SLOTS, sizeof(CONNECTION)));
        ASSERT_NE(conn, nullptr);
    }
    void TearDown() override {
        free(conn);
        conn = saved_conn_;
        config = saved_config_;
    }

private:
    CONFIG saved_config_{};
    CONNECTION *saved_conn_ = nullptr;
};

TEST_F(SlotLookup, Table) {
    const unsigned long self = static_cast<unsigned long>(pthread_self());
    const unsigned long other = self + 1;
    struct Row {
        const char *what;
        short maxconn;
        unsigned long ids[SLOTS];
        int sid;
    };
    const Row rows[] = {
        {"own slot in the middle", 4, {0, other, self, 0}, 2},
        {"own slot first", 4, {self, 0, 0, 0}, 0},
        {"own slot last", 4, {0, 0, 0, self}, 3},
        {"two slots with the same id: the lower", 4, {0, self, self, 0}, 1},
        {"no slot of the caller", 4, {1, other, 0, 0}, -1},
        {"the scan stops at server_maxconn", 3, {0, 0, 0, self}, -1},
        {"server_maxconn 0", 0, {self, 0, 0, 0}, -1},
        {"server_maxconn negative", -1, {self, 0, 0, 0}, -1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        config.server_maxconn = row.maxconn;
        for (int i = 0; i < SLOTS; ++i) conn[i].id = row.ids[i];
        EXPECT_EQ(velmorand_getsid(), row.sid);
    }
}

TEST_F(SlotLookup, EachThreadFindsOnlyItsOwnSlot) {
    config.server_maxconn = SLOTS;
    conn[0].id = static_cast<unsigned long>(pthread_self());
    int stranger = 99;
    std::thread([&] { stranger = velmorand_getsid(); }).join();
    EXPECT_EQ(stranger, -1);

    int owner = 99;
    std::thread([&] {
        conn[2].id = static_cast<unsigned long>(pthread_self());
        owner = velmorand_getsid();
    }).join();
    EXPECT_EQ(owner, 2);
    EXPECT_EQ(velmorand_getsid(), 0);
}

// ---- Slot states -------------------------------------------------------------------

// A slot of its own (the highest of a small table, which no other test
// wires), taken through the states a test can bring about: free, placed,
// serving, waiting while a thread of its own receives, serving again once
// the client's byte came, closing once the socket is closed, free once
// released.
TEST(SlotStates, FollowTheSlotThroughAConnection) {
    constexpr int SLOTS = 8, SID = SLOTS - 1;
    CONFIG saved_config = config;
    CONNECTION *saved_conn = conn;
    char etc[] = "/nonexistent-velmorand-etc";
    testing_support::quietconfig(etc);
    config.server_maxconn = SLOTS;
    config.server_maxidle = 60;  // the wait below ends when the byte comes
    conn = testing_support::newslottable(SLOTS);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(slotstate(SID), SLOT_FREE);

    testing_support::SLOTPAIR pair;
    ASSERT_TRUE(testing_support::newslotpair(pair));
    ASSERT_TRUE(testing_support::wireslot(conn[SID], pair.server));
    conn[SID].id = 1;
    EXPECT_EQ(slotstate(SID), SLOT_PLACED);

    std::atomic<bool> received{false};
    std::thread receiver([&received] {
        testing_support::claimslot(conn[SID]);
        char byte;
        EXPECT_EQ(recvbytes(SID, &byte, 1, 60000), 1);
        received.store(true);
    });
    // The receiver is waiting once its slot says so; only the byte ends the wait.
    while (!received.load() && slotstate(SID) != SLOT_WAITING) std::this_thread::yield();
    EXPECT_EQ(slotstate(SID), SLOT_WAITING);
    ASSERT_EQ(send(pair.client, "x", 1, 0), 1);
    receiver.join();
    EXPECT_TRUE(received.load());
    EXPECT_EQ(slotstate(SID), SLOT_SERVING);

    testing_support::claimslot(conn[SID]);
    closeconnect(SID, 0);
    EXPECT_EQ(slotstate(SID), SLOT_CLOSING);

    testing_support::freeslot(conn[SID]);
    conn[SID].socket = 0;
    EXPECT_EQ(slotstate(SID), SLOT_FREE);
    close(pair.client);
    free(conn);
    conn = saved_conn;
    config = saved_config;
}

// ---- Ownership checks ---------------------------------------------------------------

// A debug build stops a thread that sends on a slot whose id is another
// thread's; a release build has no check to try.
TEST_F(SlotTest, ADebugBuildStopsASendFromAThreadThatDoesNotOwnTheSlot) {
#ifdef NDEBUG
    GTEST_SKIP() << "assertions are compiled out of this build";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            conn[0].id = static_cast<unsigned long>(pthread_self()) + 1;
            sendbytes(0, "x", 1);
        },
        "only the slot's own thread");
    EXPECT_EQ(sendbytes(0, "x", 1), 0);  // the owner sends
#endif
}

}  // namespace
}  // namespace velmorand
