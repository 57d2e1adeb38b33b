// HTTP dates: the same text as the C library's strftime for every time,
// whichever times the thread formatted before, and never more than the
// buffer holds.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core.h"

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

// An HTTP date has a year of four digits: a time outside the years 1000 to
// 9999 has none, and gives false with an empty text, also after dated times
// were remembered and whatever the buffer held before.
TEST(HttpDate, TimesWithoutAFourDigitYearGiveNoText) {
    struct ROW {
        const char *what;
        time_t t;
        const char *text;  // nullptr: no date
    };
    // clang-format off
    const ROW rows[] = {
        {"first second of year 1000",  -30610224000,           "Wed, 01 Jan 1000 00:00:00 GMT"},
        {"last second of year 9999",   253402300799,           "Fri, 31 Dec 9999 23:59:59 GMT"},
        {"the epoch",                  0,                      "Thu, 01 Jan 1970 00:00:00 GMT"},
        {"last second of year 999",    -30610224001,           nullptr},
        {"first second of year 10000", 253402300800,           nullptr},
        {"an mtime of 1e17",           100000000000000000,     nullptr},
        {"an mtime of -1e17",          -100000000000000000,    nullptr},
        {"the largest time",           std::numeric_limits<time_t>::max(), nullptr},
        {"the smallest time",          std::numeric_limits<time_t>::min(), nullptr},
    };
    // clang-format on
    for (int round = 0; round < 2; ++round)  // first formatted, then remembered
        for (const ROW &row : rows) {
            SCOPED_TRACE(row.what);
            char out[100];
            memset(out, 'x', sizeof out);
            bool dated = httpdate(row.t, out, sizeof out);
            EXPECT_EQ(dated, row.text != nullptr);
            EXPECT_STREQ(out, row.text != nullptr ? row.text : "");
            EXPECT_EQ(out[strlen(out) + 1], 'x') << "wrote past the text's end";
        }
}

TEST(HttpDate, NoRoomGivesFalseAndAnEmptyText) {
    std::vector<char> shortbuf(10, 'x');
    EXPECT_FALSE(httpdate(1262304000, shortbuf.data(), 9));
    EXPECT_EQ(shortbuf[0], '\0');
    EXPECT_EQ(shortbuf[9], 'x');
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

// An HTTP date is read back in each of its three forms, blanks around it
// allowed, and nothing else is taken for one: a time the reader made up
// would answer a condition the client never asked.
TEST(ReadHttpDate, TheThreeFormsAndNothingElse) {
    constexpr time_t nov6 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
    struct Row {
        const char *text;
        bool read;
        time_t t;
    };
    const Row rows[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", true, nov6},
        {"  Sun, 06 Nov 1994 08:49:37 GMT \t", true, nov6},
        {"Sunday, 06-Nov-94 08:49:37 GMT", true, nov6},
        {"Sun Nov  6 08:49:37 1994", true, nov6},
        {"Thursday, 01-Jan-37 00:00:00 GMT", true, 2114380800},  // two digits below 70: this century
        {"Sat, 29 Feb 2020 00:00:00 GMT", true, 1582934400},
        {"Thu, 01 Jan 1970 00:00:00 GMT", true, 0},
        {"", false, 0},
        {"yesterday", false, 0},
        {"Sun, 06 Nov 1994 08:49:37", false, 0},      // no zone
        {"Sun, 06 Nov 1994 08:49:37 UTC", false, 0},  // another zone
        {"Sun, 6 Nov 1994 08:49:37 GMT", false, 0},   // one digit for the day
        {"sun, 06 nov 1994 08:49:37 GMT", false, 0},  // names are case-sensitive
        {"Sun, 06 Nov 1994 08:49:37 GMT; x", false, 0},
        {"Sun, 06 Nov 1994 8:49:37 GMT", false, 0},
        {"Sun, 31 Nov 1994 08:49:37 GMT", false, 0},  // November has 30 days
        {"Tue, 29 Feb 2022 00:00:00 GMT", false, 0},  // not a leap year
        {"Sun, 06 Nov 1994 24:00:00 GMT", false, 0},
        {"Sun, 06 Nov 1994 08:60:00 GMT", false, 0},
        {"Sun, 06 Nov 1994 08:49:37 GMTGMT", false, 0},
        {"Sun Nov 06 08:49:37 1994", true, nov6},
        {"Sun Nov  6 08:49:37 94", false, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        time_t t = 12345;
        EXPECT_EQ(readhttpdate(row.text, t), row.read);
        EXPECT_EQ(t, row.read ? row.t : 12345);
    }
}

// What httpdate writes, readhttpdate reads back to the same time.
TEST(ReadHttpDate, ReadsBackWhatHttpDateWrites) {
    std::mt19937_64 random(11);
    for (int i = 0; i < 5000; ++i) {
        auto t = static_cast<time_t>(random() % 253402300800ULL);  // up to the end of 9999
        char text[100];
        ASSERT_TRUE(httpdate(t, text, sizeof text));
        time_t back = 0;
        ASSERT_TRUE(readhttpdate(text, back)) << text;
        ASSERT_EQ(back, t) << text;
    }
}

}  // namespace
}  // namespace velmorand
