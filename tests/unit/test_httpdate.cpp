// HTTP dates: the same text as the C library's strftime for every time,
// whichever times the thread formatted before, and never more than the
// buffer holds.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "velmorand.h"

namespace velmorand {
namespace {

std::string reference(time_t t) {
    struct tm utc;
    gmtime_r(&t, &utc);
    char text[100];
    size_t n = strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return std::string(text, n);
}

TEST(HttpDate, SameTextAsStrftimeInAnyOrderOfTimes) {
    std::vector<time_t> times = {0, 1, 59, 86399, 86400, 951782400, 1262304000, 2147483647, 4102444799};
    std::mt19937_64 random(7);
    for (int i = 0; i < 2000; ++i) {
        times.push_back(static_cast<time_t>(random() % 4102444800ULL));
        // Runs of the same few times, as responses ask for them.
        time_t now = static_cast<time_t>(random() % 4102444800ULL);
        for (time_t t : {now, now + 604800, now - 12345, now, now + 604800, now}) times.push_back(t);
    }
    for (time_t t : times) {
        char out[100];
        memset(out, 'x', sizeof out);
        httpdate(t, out, sizeof out);
        ASSERT_EQ(std::string(out), reference(t)) << "time " << t;
        EXPECT_EQ(out[strlen(out) + 1], 'x') << "wrote past the text's end";
    }
}

TEST(HttpDate, TextThatFitsExactlyAndBuffersOneByteShort) {
    const time_t t = 1262304000;
    const std::string want = reference(t);
    for (int round = 0; round < 2; ++round) {  // first formatted, then remembered
        std::vector<char> exact(want.size() + 2, 'x');
        httpdate(t, exact.data(), want.size() + 1);
        EXPECT_EQ(std::string(exact.data()), want);
        EXPECT_EQ(exact[want.size() + 1], 'x');

        std::vector<char> shortbuf(want.size() + 2, 'x');
        httpdate(t, shortbuf.data(), want.size());
        EXPECT_EQ(shortbuf[want.size()], 'x') << "a buffer one byte short is never overrun";
        EXPECT_EQ(shortbuf[want.size() + 1], 'x');
    }
}

// Each thread keeps texts of its own: threads formatting different times at
// once never see each other's.
TEST(HttpDate, ThreadsKeepTheirOwnTexts) {
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([k, &wrong] {
            for (int i = 0; i < 20000; ++i) {
                time_t t = 1000000000 + k * 86400 * 7 + (i % 5) * 3600;
                char out[64];
                httpdate(t, out, sizeof out);
                if (reference(t) != out) ++wrong[k];
            }
        });
    for (std::thread &th : threads) th.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace velmorand
