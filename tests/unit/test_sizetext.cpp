// The index page's size column is made with integers; it must be the very
// text the C library's "%10.1f" gives for the same quotient, on every size.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core.h"

namespace velmorand {
namespace {

std::string reference(long long size, int shift) {
    char text[64];
    snprintf(text, sizeof text, "%10.1f", std::ldexp(static_cast<double>(size), -shift));
    return text;
}

std::string integer(long long size, int shift) {
    char text[32];
    memset(text, 'x', sizeof text);
    size_t len = sizetext(text, size, shift);
    EXPECT_EQ(len, strlen(text));
    return std::string(text, len);
}

// Every size up to 3 MiB in both units the page uses: every kilobyte size it
// shows and the first megabytes, every rounding case among them.
TEST(SizeText, EverySizeUpToThreeMebibytes) {
    for (int shift : {10, 20}) {
        int mismatches = 0;
        for (long long size = 0; size <= 3 * 1048576LL && mismatches < 5; ++size) {
            std::string want = reference(size, shift);
            std::string got = integer(size, shift);
            if (got != want) {
                ++mismatches;
                ADD_FAILURE() << "size " << size << " shift " << shift << ": got '" << got << "' want '"
                              << want << "'";
            }
        }
    }
}

// Exact halves of a tenth (ties, which go to the even tenth) and their
// neighbours, widths past ten characters, powers of two up to where a double
// no longer holds every size exactly and beyond, and random sizes of every
// magnitude; also the shifts the page does not use.
TEST(SizeText, TiesNeighboursAndLargeSizes) {
    std::vector<long long> sizes;
    for (int shift : {10, 20})
        for (long long k = 0; k < 2000000; k += 997) {
            // size * 10 = (2k + 1) * 2^(shift - 1): the quotient ends in exactly 5 hundredths.
            long long twice = (2 * k + 1) << (shift - 1);
            if (twice % 10 == 0)
                for (long long d : {-1LL, 0LL, 1LL}) sizes.push_back(twice / 10 + d);
        }
    for (int bits = 20; bits <= 62; ++bits)
        for (long long d : {-1LL, 0LL, 1LL, 51LL, 52LL, 512LL}) sizes.push_back((1LL << bits) + d);
    std::mt19937_64 random(12345);
    for (int i = 0; i < 300000; ++i) {
        int bits = 1 + static_cast<int>(random() % 63);
        sizes.push_back(static_cast<long long>(random() >> (64 - bits)));
    }
    sizes.push_back(9223372036854775807LL);
    sizes.push_back(-1);
    sizes.push_back(-1048577);
    for (long long size : sizes)
        for (int shift : {1, 3, 10, 20, 30})
            ASSERT_EQ(integer(size, shift), reference(size, shift)) << "size " << size;
}

// The shared escaping keeps its bound: it stops before an escape that would
// not fit and always terminates.
TEST(EscapeInto, StopsBeforeAnEscapeThatDoesNotFit) {
    struct ROW {
        const char *text;
        size_t size;
        const char *html;
        const char *hex;
    };
    const ROW rows[] = {
        {"a<b", 1, "", ""},
        {"a<b", 2, "a", "a"},
        {"a<b", 4, "a", "a"},
        {"a<b", 5, "a", "a%3C"},
        {"a<b", 6, "a&lt;", "a%3Cb"},
        {"a<b", 7, "a&lt;b", "a%3Cb"},
        {"\"x y\"", 64, "&quot;x y&quot;", "\"x%20y\""},
    };
    for (const ROW &row : rows) {
        char out[64];
        memset(out, 'x', sizeof out);
        EXPECT_EQ(htmlescape(out, row.size, row.text), strlen(row.html)) << row.text << " in " << row.size;
        EXPECT_STREQ(out, row.html);
        memset(out, 'x', sizeof out);
        EXPECT_EQ(hexescape(out, row.size, row.text), strlen(row.hex)) << row.text << " in " << row.size;
        EXPECT_STREQ(out, row.hex);
    }
    char untouched = 'x';
    EXPECT_EQ(htmlescape(&untouched, 0, "a"), 0u);
    EXPECT_EQ(hexescape(&untouched, 0, "a"), 0u);
    EXPECT_EQ(untouched, 'x');
}

}  // namespace
}  // namespace velmorand
