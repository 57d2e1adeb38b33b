// Text utilities: URL decoding, slash fixing, line-end stripping, the bounded
// case-insensitive search, and the escaping printers as a client receives them.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core.h"
#include "slot_fixture.h"

namespace velmorand {
namespace {

using testing_support::SlotTest;

// A writable, NUL-terminated copy of text with spare room behind it.
std::vector<char> writable(const std::string &text, size_t spare = 8) {
    std::vector<char> buf(text.begin(), text.end());
    buf.resize(text.size() + 1 + spare, '\0');
    return buf;
}

TEST(DecodeUrl, Table) {
    struct Row {
        const char *in;
        std::string out;
    };
    // clang-format off
    const Row rows[] = {
        {"a+b%2Bc", "a b+c"},       // "+" turns to space before %2B is decoded
        {"%41%62", "Ab"},
        {"%4a%4A", "JJ"},
        {"%2b", "+"},
        {"100%", "100"},            // a trailing "%" is dropped
        {"%%41", "A"},              // the first "%" is dropped, the second decodes
        {"%4", "4"},
        {"%zz1", "zz1"},
        {"%4g", "4g"},              // one hex digit is not enough
        {"%+41", " 41"},            // the "+" is a space by the time "%" is looked at
        {"ab%00cd", "ab"},          // an encoded zero byte ends the text
        {"%e9", "\xe9"},
        {"%FF%fF", "\xff\xff"},
        {"/a%20b/c+d", "/a b/c d"},
        {"", ""},
    };
    // clang-format on
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string("input \"") + row.in + "\"");
        std::vector<char> buf = writable(row.in);
        decodeurl(buf.data());
        EXPECT_EQ(std::string(buf.data()), row.out);
    }
}

TEST(DecodeUrl, PlusStaysPlusUnderStandard) {
    struct Row {
        const char *in, *out;
    };
    // clang-format off
    const Row rows[] = {
        {"/plus+sign.txt", "/plus+sign.txt"},
        {"/a%2Bb+c", "/a+b+c"},
        {"/a%20b+", "/a b+"},
        {"+%+41", "++41"},
    };
    // clang-format on
    const MODE saved = servermode;
    servermode = modeof("standard", "classic");
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string("input \"") + row.in + "\"");
        std::vector<char> buf = writable(row.in);
        decodeurl(buf.data());
        EXPECT_EQ(std::string(buf.data()), row.out);
    }
    servermode = saved;
}

TEST(DecodeUrl, NeverWritesPastItsInput) {
    // Every byte behind the input's terminator stays as it was.
    std::vector<char> buf = writable("%41%4", 0);
    buf.push_back('Z');
    decodeurl(buf.data());
    EXPECT_STREQ(buf.data(), "A4");
    EXPECT_EQ(buf.back(), 'Z');
}

TEST(Hex2Int, Table) {
    struct Row {
        const char *in;
        int out;
    };
    // clang-format off
    const Row rows[] = {
        {"4f", 79},  {"FF", 255}, {"00", 0},     {"a0", 160},  {"9A", 154},
        {"0z", 122},                 // z counts with its own code
        {"z0", 122 * 16},
        {"g1", 103 * 16 + 1},
        {"\xff" "0", -16},           // a byte above 127 counts as a signed 8-bit number
        {"0\x80", -128},
    };
    // clang-format on
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string("input \"") + row.in + "\"");
        EXPECT_EQ(hex2int(row.in), row.out);
    }
}

TEST(Hex2Int, ReadsOnlyTwoCharacters) {
    const char text[] = {'1', '2', '3', '\0'};
    EXPECT_EQ(hex2int(text), 0x12);
}

TEST(StripRn, Table) {
    struct Row {
        std::string in, out;
    };
    // clang-format off
    const Row rows[] = {
        {"GET / HTTP/1.0\r\n", "GET / HTTP/1.0"},
        {"abc\n\r\n", "abc"},
        {"ab\n\n\r\r", "ab"},
        {"a\rb", "a\rb"},          // a CR in the middle stays
        {"a\r\nb", "a\r\nb"},
        {"\r\n", ""},
        {"plain", "plain"},
        {" \t\r", " \t"},          // only CR and LF go
        {"", ""},
    };
    // clang-format on
    for (const Row &row : rows) {
        SCOPED_TRACE("input \"" + row.in + "\"");
        std::vector<char> buf = writable(row.in);
        striprn(buf.data());
        EXPECT_EQ(std::string(buf.data()), row.out);
    }
}

TEST(StripRn, EmptyTextTouchesNothingBeforeIt) {
    char buf[] = {'\r', '\n', '\0', '\0'};
    striprn(buf + 2);
    EXPECT_EQ(buf[0], '\r');
    EXPECT_EQ(buf[1], '\n');
    EXPECT_EQ(buf[2], '\0');
}

TEST(FixSlashes, Table) {
    struct Row {
        std::string in, out;
    };
    // clang-format off
    const Row rows[] = {
        {"a\\b\\c", "a/b/c"},
        {"\\\\srv\\share/x", "//srv/share/x"},
        {"/already/fine", "/already/fine"},
        {"", ""},
    };
    // clang-format on
    for (const Row &row : rows) {
        SCOPED_TRACE("input \"" + row.in + "\"");
        std::vector<char> buf = writable(row.in);
        fixslashes(buf.data());
        EXPECT_EQ(std::string(buf.data()), row.out);
    }
}

TEST(SwapChar, ReplacesEveryOccurrenceAndIgnoresZero) {
    std::vector<char> buf = writable("banana");
    swapchar(buf.data(), 'a', 'o');
    EXPECT_STREQ(buf.data(), "bonono");

    char fenced[] = {'a', 'b', '\0', 'z', 'z', '\0'};
    swapchar(fenced, '\0', 'x');
    EXPECT_EQ(std::string(fenced, sizeof fenced), std::string("ab\0zz\0", 6));
}

TEST(StrCaseStr, Table) {
    struct Row {
        std::string text, pattern;
        long offset;  // -1: no match
    };
    const std::string limit_text(8191, 'a');
    // clang-format off
    const Row rows[] = {
        {"", "", -1},                                  // empty text: null even for an empty pattern
        {"", "a", -1},
        {"abc", "", 0},                                // empty pattern matches at the start
        {"Keep-Alive, close", "CLOSE", 12},
        {"Mozilla/4.0 (compatible; MSIE 6.0; Windows)", "msie", 25},
        {"http/1.1", "HTTP/1.1", 0},
        {"XHTTP/1.1Y", "http/1.1", 1},
        {"HTTP/1.0", "HTTP/1.1", -1},
        {"abc", "abcd", -1},
        {"aXbxB", "xb", 1},                            // first occurrence wins
        {"caf\xe9", "CAF\xc9", -1},                    // no locale set: only A-Z and a-z fold
        {"caf\xc9!", "caf\xc9", 0},
        // The text takes part with its first 8191 characters only.
        {std::string(8189, 'a') + "XY" + std::string(809, 'a'), "xy", 8189},
        {std::string(8190, 'a') + "XY" + std::string(808, 'a'), "xy", -1},
        {std::string(9000, 'a') + "XY", "xy", -1},
        // The pattern is cut to its first 63 characters.
        {"x" + std::string(63, 'b') + "zzz", std::string(63, 'B') + "1234567", 1},
        {"x" + std::string(62, 'b') + "zzz", std::string(63, 'B') + "1234567", -1},
        {"x" + std::string(64, 'b'), std::string(64, 'b'), 1},
    };
    // clang-format on
    for (const Row &row : rows) {
        SCOPED_TRACE("text of " + std::to_string(row.text.size()) + " chars \"" + row.text.substr(0, 60) +
                     "\", pattern of " + std::to_string(row.pattern.size()) + " chars \"" +
                     row.pattern.substr(0, 60) + "\"");
        const char *hit = velmorand::strcasestr(row.text.c_str(), row.pattern.c_str());
        if (row.offset < 0) EXPECT_EQ(hit, nullptr);
        else EXPECT_EQ(hit, row.text.c_str() + row.offset);  // a pointer into the caller's text
    }
}

// The search compares in place; it must answer as upper-casing copies of the
// text (its first 8191 characters) and the pattern (its first 63) and
// searching one in the other would, for texts of letters that fold, bytes
// that do not, and lengths around both bounds.
TEST(StrCaseStr, AnswersAsTheUpperCasedCopiesWould) {
    auto copied = [](const std::string &src, const std::string &query) -> long {
        if (src.empty()) return -1;
        std::string text = src.substr(0, 8191), pattern = query.substr(0, 63);
        for (char &c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        for (char &c : pattern) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        size_t at = text.find(pattern);
        return at == std::string::npos ? -1 : static_cast<long>(at);
    };
    const char alphabet[] = "aAbB-/\xe9\xc9";
    std::mt19937 random(99);
    auto word = [&](size_t len) {
        std::string w;
        for (size_t i = 0; i < len; ++i) w += alphabet[random() % (sizeof alphabet - 1)];
        return w;
    };
    for (int i = 0; i < 20000; ++i) {
        size_t textlen = i % 50 == 0 ? 8150 + random() % 100 : random() % 40;
        size_t patternlen = i % 37 == 0 ? 60 + random() % 8 : random() % 4;
        std::string text = word(textlen);
        std::string pattern =
            i % 3 == 0 && textlen > 0 ? text.substr(random() % textlen, patternlen) : word(patternlen);
        const char *hit = velmorand::strcasestr(text.c_str(), pattern.c_str());
        long got = hit == nullptr ? -1 : static_cast<long>(hit - text.c_str());
        ASSERT_EQ(got, copied(text, pattern))
            << "text of " << text.size() << ", pattern \"" << pattern << "\"";
    }
}

// printht and printhex write into the reply buffer of the caller's slot; with no
// status prepared the flush sends that text bare, exactly as the client sees it.
class Escaping : public SlotTest {
protected:
    std::string flushed() {
        flushbuffer(0);
        return drain();
    }
};

TEST_F(Escaping, PrintHtTable) {
    struct Row {
        std::string text, printed;
    };
    // clang-format off
    const Row rows[] = {
        {"a<b>c", "a&lt;b&gt;c"},
        {"salt & pepper", "salt &amp; pepper"},
        {"\"hi\"", "&quot;hi&quot;"},
        {"it's 100%", "it's 100%"},        // apostrophe and "%" pass unchanged
        {"50%d %s %n", "50%d %s %n"},      // text is data, never a format
        {"&lt;", "&amp;lt;"},
        {"\t\x01\xe9", "\t\x01\xe9"},
        {"", ""},
    };
    // clang-format on
    for (const Row &row : rows) {
        SCOPED_TRACE("text \"" + row.text + "\"");
        EXPECT_EQ(printht("%s", row.text.c_str()), 0);
        EXPECT_EQ(flushed(), row.printed);
    }
}

TEST_F(Escaping, PrintHtFormatsItsArguments) {
    EXPECT_EQ(printht("<%d>%s", 42, "&"), 0);
    EXPECT_EQ(flushed(), "&lt;42&gt;&amp;");
}

TEST_F(Escaping, PrintHtCutsBeforeEscaping) {
    // 1030 characters of "<": only the first 1022 are escaped and printed.
    std::string text(1030, '<');
    EXPECT_EQ(printht("%s", text.c_str()), 0);
    std::string expected;
    for (int i = 0; i < 1022; ++i) expected += "&lt;";
    EXPECT_EQ(flushed(), expected);
}

TEST_F(Escaping, PrintHexTable) {
    struct Row {
        std::string text, printed;
    };
    // clang-format off
    const Row rows[] = {
        {"my file.txt", "my%20file.txt"},
        {"a<b>c", "a%3Cb%3Ec"},
        {"\t", "%09"},
        {"\x01", "%01"},
        {"\x1f", "%1F"},
        {"\xe9", "%E9"},
        {"\xff", "%FF"},
        {"\x80", "%80"},
        {"\x7f", "\x7f"},                  // DEL passes
        {"a&b=c?d#e", "a&b=c?d#e"},
        {"\"'%~", "\"'%~"},
        {"/dir/sub dir/", "/dir/sub%20dir/"},
        {"", ""},
    };
    // clang-format on
    for (const Row &row : rows) {
        SCOPED_TRACE("text \"" + row.text + "\"");
        EXPECT_EQ(printhex("%s", row.text.c_str()), 0);
        EXPECT_EQ(flushed(), row.printed);
    }
}

TEST_F(Escaping, PrintHexCutsBeforeEscaping) {
    std::string text(1030, ' ');
    EXPECT_EQ(printhex("%s", text.c_str()), 0);
    std::string expected;
    for (int i = 0; i < 1022; ++i) expected += "%20";
    EXPECT_EQ(flushed(), expected);
}

TEST_F(Escaping, WithoutASlotNothingIsPrinted) {
    conn[0].id = 0;  // the test thread owns no slot now
    EXPECT_EQ(printht("%s", "<b>"), 0);
    EXPECT_EQ(printhex("%s", "a b"), 0);
    EXPECT_EQ(dat().out_ReplyData[0], '\0');
}

TEST_F(Escaping, LongEscapedTextNearTheFlushThresholdKeepsEveryByteOnce) {
    // The reply buffer never holds more than 63486 characters after a print, and
    // the escaped text reaches the client whole and in order across the flush.
    std::string expected;
    std::string block(2000, 'p');
    for (int i = 0; i < 31; ++i) {
        ASSERT_EQ(prints("%s", block.c_str()), 0);
        expected += block;
    }
    std::string text(1022, '<');
    EXPECT_EQ(printht("%s", text.c_str()), 0);
    for (int i = 0; i < 1022; ++i) expected += "&lt;";
    EXPECT_LE(strlen(dat().out_ReplyData), 63486u);
    std::string got = drain();
    got += flushed();
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

TEST(StrCatF, Table) {
    struct Row {
        std::string dest;
        std::string appended;  // formatted with "%s"
        std::string result;
    };
    // clang-format off
    const Row rows[] = {
        {"ab", "", "ab"},
        {"", "xyz", "xyz"},
        {"ab", std::string(1500, 'x'), "ab" + std::string(1022, 'x')},  // cut at 1022
    };
    // clang-format on
    for (const Row &row : rows) {
        SCOPED_TRACE("dest \"" + row.dest + "\", " + std::to_string(row.appended.size()) + " chars appended");
        std::vector<char> dest = writable(row.dest, 2048);
        EXPECT_EQ(strcatf(dest.data(), "%s", row.appended.c_str()), dest.data());
        EXPECT_EQ(std::string(dest.data()), row.result);
    }
}

TEST(StrCatF, FormatsNumbers) {
    char dest[32] = "ab";
    EXPECT_EQ(strcatf(dest, "%d", 7), dest);
    EXPECT_STREQ(dest, "ab7");
    EXPECT_EQ(strcatf(dest, "-%s-%03d", "x", 5), dest);
    EXPECT_STREQ(dest, "ab7-x-005");
}

}  // namespace
}  // namespace velmorand
