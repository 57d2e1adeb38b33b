// The numbers of response heads are made with integers; each must be the
// very text the C library's "%lld" gives for the same value.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core.h"

namespace velmorand {
namespace {

std::string reference(long long value) {
    char text[64];
    snprintf(text, sizeof text, "%lld", value);
    return text;
}

std::string integer(long long value) {
    char text[DECIMALSIZE];
    memset(text, 'x', sizeof text);
    size_t len = decimaltext(text, value);
    EXPECT_EQ(len, strlen(text)) << value;
    return std::string(text, len);
}

// Every value near zero, where the sign and the first digits change.
TEST(DecimalText, EveryValueNearZero) {
    for (long long value = -300000; value <= 300000; ++value) ASSERT_EQ(integer(value), reference(value));
}

// Powers of ten and of two with their neighbours in both signs (every change
// of length), the ends of the 16-, 32- and 64-bit ranges, and random values
// of every magnitude.
TEST(DecimalText, EdgesOfEveryLengthAndRandomValues) {
    std::vector<long long> values = {LLONG_MIN, LLONG_MIN + 1, LLONG_MAX,       LLONG_MAX - 1,
                                     INT_MIN,   INT_MAX,       INT_MIN - 1LL,   INT_MAX + 1LL,
                                     SHRT_MIN,  SHRT_MAX,      2147483648LL * 2};
    for (long long power = 1; power <= LLONG_MAX / 10; power *= 10)
        for (long long d : {-1LL, 0LL, 1LL}) {
            values.push_back(power * 10 + d);
            values.push_back(-(power * 10 + d));
        }
    for (int bits = 0; bits <= 62; ++bits)
        for (long long d : {-1LL, 0LL, 1LL}) {
            values.push_back((1LL << bits) + d);
            values.push_back(-(1LL << bits) - d);
        }
    std::mt19937_64 random(271828);
    for (int i = 0; i < 500000; ++i) {
        int bits = 1 + static_cast<int>(random() % 63);
        long long magnitude = static_cast<long long>(random() >> (64 - bits));
        values.push_back(random() % 2 == 0 ? magnitude : -magnitude);
    }
    for (long long value : values) ASSERT_EQ(integer(value), reference(value)) << value;
}

// The longest text fills the buffer exactly.
TEST(DecimalText, TheMostNegativeValueFillsTheBuffer) {
    EXPECT_EQ(integer(LLONG_MIN), "-9223372036854775808");
    EXPECT_EQ(integer(LLONG_MIN).size(), DECIMALSIZE - 1);
}

}  // namespace
}  // namespace velmorand
