// Escaping of text bound for a log line: what stays, what becomes "\xHH", and
// how a block too small for the whole text is filled.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core.h"

namespace velmorand {
namespace {

std::string escaped(const std::string &text, size_t size = 4096) {
    std::vector<char> out(size, '\x55');
    size_t n = escapelogtext(out.data(), out.size(), text.c_str());
    EXPECT_EQ(n, strlen(out.data()));
    return std::string(out.data(), n);
}

TEST(EscapeLogText, Table) {
    struct Row {
        std::string in;
        std::string out;
    };
    const Row rows[] = {
        {"plain text, punctuation ~!@#$%^&*()'\"", "plain text, punctuation ~!@#$%^&*()'\""},
        {"", ""},
        {"a\nb\rc", "a\\x0Ab\\x0Dc"},
        {"\x1b[2J\a\b\x7f\t\x01\x1f", "\\x1B[2J\\x07\\x08\\x7F\\x09\\x01\\x1F"},
        {"back\\slash", "back\\\\slash"},
        {"\\x41", "\\\\x41"},  // text that looks like an escape stays text
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"\xc2\xa0nbsp", "\\xC2\\xA0nbsp"},  // U+00A0, a space other than U+0020
        {"\xc2\xa1", "\xc2\xa1"},            // U+00A1: the first printable one after C1
        {"\xc2\x9b"
         "31m",
         "\\xC2\\x9B31m"},           // U+009B, an 8-bit CSI
        {"\xc2\x85", "\\xC2\\x85"},  // U+0085, next line
        {"\xe2\x80\xa8\xe2\x80\xa9", "\\xE2\\x80\\xA8\\xE2\\x80\\xA9"},
        {"\xe2\x80\xa7", "\xe2\x80\xa7"},                         // U+2027 is text
        {"\xe9t\xe9", "\\xE9t\\xE9"},                             // Latin-1, not UTF-8
        {"\xc0\xaf \xe0\x80\xaf", "\\xC0\\xAF \\xE0\\x80\\xAF"},  // overlong "/"
        {"\xed\xa0\x80", "\\xED\\xA0\\x80"},                      // a surrogate
        {"\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},             // above U+10FFFF
        {"\xf4\x8f\xbf\xbf", "\\xF4\\x8F\\xBF\\xBF"},             // U+10FFFF, a noncharacter
        {"\xf3\xb0\x80\x80", "\\xF3\\xB0\\x80\\x80"},             // U+F0000, private use
        {"cut \xe2\x82", "cut \\xE2\\x82"},                       // a character cut by the end
        {"\xff\xfe", "\\xFF\\xFE"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(escaped(row.in), row.out);
    }
}

std::string utf8(char32_t code) {
    std::string out;
    if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    }
    out += static_cast<char>(0x80 | (code & 0x3F));
    return out;
}

std::string hexbytes(const std::string &bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) out += std::string("\\x") + digits[c >> 4] + digits[c & 15];
    return out;
}

// Characters that would make a line read other than it is are written as the
// escapes of their bytes; their neighbours are text.
TEST(EscapeLogText, BidirectionalControls) {
    struct Row {
        char32_t code;
        bool escaped;
    };
    const Row rows[] = {
        {0x061B, false}, {0x061C, true},  {0x061D, false}, {0x200D, true}, {0x200E, true},
        {0x200F, true},  {0x2010, false}, {0x2027, false}, {0x202A, true}, {0x202B, true},
        {0x202C, true},  {0x202D, true},  {0x202E, true},  {0x202F, true}, {0x2065, true},
        {0x2066, true},  {0x2067, true},  {0x2068, true},  {0x2069, true}, {0x206A, true},
    };
    for (const Row &row : rows) {
        const std::string ch = utf8(row.code), hex = hexbytes(ch);
        SCOPED_TRACE(hex);
        std::string text = "a", shown = "a";
        text.append(ch).append("b");
        shown.append(row.escaped ? hex : ch).append("b");
        EXPECT_EQ(escaped(text), shown);
    }
    // As an attacker would send it: "user admin logged in" to the eye.
    EXPECT_EQ(escaped("user \xe2\x80\xaenimda\xe2\x80\xac logged in"),
              "user \\xE2\\x80\\xAEnimda\\xE2\\x80\\xAC logged in");
}

// Every code point that is not printable is written as the escapes of its
// bytes: controls, format characters that show nothing, separators, spaces
// other than U+0020, surrogates (which UTF-8 cannot carry), private use,
// noncharacters and unassigned code points.  Letters, marks, symbols and
// punctuation of every script stay text.
TEST(EscapeLogText, UnprintableCharacters) {
    struct Row {
        char32_t code;
        bool escaped;
        const char *what;
    };
    // clang-format off
    const Row rows[] = {
        {0x00AD,  true,  "soft hyphen"},
        {0x034F,  false, "combining grapheme joiner (a mark)"},
        {0x0600,  true,  "Arabic number sign (format)"},
        {0x070F,  true,  "Syriac abbreviation mark (format)"},
        {0x1680,  true,  "Ogham space mark"},
        {0x180E,  true,  "Mongolian vowel separator"},
        {0x200B,  true,  "zero width space"},
        {0x200C,  true,  "zero width non-joiner"},
        {0x2060,  true,  "word joiner"},
        {0x2064,  true,  "invisible plus"},
        {0x206A,  true,  "inhibit symmetric swapping"},
        {0x206F,  true,  "nominal digit shapes"},
        {0x2000,  true,  "en quad"},
        {0x3000,  true,  "ideographic space"},
        {0xE000,  true,  "private use"},
        {0xF8FF,  true,  "private use, last of the BMP's"},
        {0xFDD0,  true,  "noncharacter"},
        {0xFEFF,  true,  "byte order mark"},
        {0xFFF9,  true,  "interlinear annotation anchor"},
        {0xFFFB,  true,  "interlinear annotation terminator"},
        {0xFFFC,  false, "object replacement character"},
        {0xFFFD,  false, "replacement character"},
        {0xFFFE,  true,  "noncharacter"},
        {0xFFFF,  true,  "noncharacter"},
        {0x0378,  true,  "unassigned"},
        {0x1D173, true,  "musical symbol begin beam (format)"},
        {0x1FFFE, true,  "noncharacter"},
        {0x40000, true,  "unassigned plane"},
        {0xE0000, true,  "unassigned, before the tags"},
        {0xE0001, true,  "language tag"},
        {0xE0020, true,  "tag space"},
        {0xE0041, true,  "tag latin capital letter A"},
        {0xE007F, true,  "cancel tag"},
        {0xE0100, false, "variation selector 17 (a mark)"},
        {0x100000, true, "private use, plane 16"},
        {0x00E9,  false, "e with acute"},
        {0x00DF,  false, "sharp s"},
        {0x0416,  false, "Cyrillic zhe"},
        {0x05D0,  false, "Hebrew alef"},
        {0x0627,  false, "Arabic alef"},
        {0x0915,  false, "Devanagari ka"},
        {0x0E01,  false, "Thai ko kai"},
        {0x20AC,  false, "euro sign"},
        {0x3042,  false, "hiragana a"},
        {0x4E2D,  false, "CJK ideograph"},
        {0xAC00,  false, "Hangul syllable"},
        {0xFE0F,  false, "variation selector 16 (a mark)"},
        {0x1F600, false, "grinning face"},
        {0x1F9D1, false, "person"},
        {0x20000, false, "CJK ideograph, plane 2"},
    };
    // clang-format on
    for (const Row &row : rows) {
        const std::string ch = utf8(row.code), hex = hexbytes(ch);
        SCOPED_TRACE(row.what);
        EXPECT_EQ(escaped("[" + ch + "]"), "[" + (row.escaped ? hex : ch) + "]");
    }
    // To the eye "admin", and text hidden in tag characters.
    EXPECT_EQ(escaped("adm\xe2\x80\x8bin"), "adm\\xE2\\x80\\x8Bin");
    EXPECT_EQ(escaped("ok\xf3\xa0\x81\x81"), "ok\\xF3\\xA0\\x81\\x81");
}

TEST(EscapeLogText, SmallBlockStopsBeforeWhatDoesNotFit) {
    struct Row {
        std::string in;
        size_t size;
        std::string out;
    };
    const Row rows[] = {
        {"abc", 1, ""},
        {"abc", 3, "ab"},
        {"a\x1b", 5, "a"},  // "\x1B" takes four: room for three only
        {"a\x1b", 6, "a\\x1B"},
        {"a\\", 3, "a"},
        {"a\\", 4, "a\\\\"},
        {"a\xe2\x82\xac", 4, "a"},  // a character is kept whole or not at all
        {"a\xe2\x82\xac", 5, "a\xe2\x82\xac"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.in + " in " + std::to_string(row.size));
        EXPECT_EQ(escaped(row.in, row.size), row.out);
    }
    char none = 'x';
    EXPECT_EQ(escapelogtext(&none, 0, "abc"), 0u);
    EXPECT_EQ(none, 'x');
}

}  // namespace
}  // namespace velmorand
