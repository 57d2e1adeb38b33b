// The request line is split by hand; its three words, and whether all three
// were found, must be what sscanf's "%2047[^ ] %2047[^ ] %2047[^ ]" makes of
// the same line, on every line.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core.h"

namespace velmorand {
namespace {

struct SPLIT {
    bool all;
    std::string words[3];
};

std::ostream &operator<<(std::ostream &out, const SPLIT &s) {
    return out << (s.all ? "all three" : "refused") << " [" << s.words[0] << "] [" << s.words[1] << "] ["
               << s.words[2] << "]";
}

bool operator==(const SPLIT &a, const SPLIT &b) {
    return a.all == b.all && a.words[0] == b.words[0] && a.words[1] == b.words[1] && a.words[2] == b.words[2];
}

// The words sscanf assigned; those it did not reach stay empty.
SPLIT reference(const std::string &line) {
    static char words[3][2048];
    for (char *word : words) word[0] = '\0';
    int n = sscanf(line.c_str(), "%2047[^ ] %2047[^ ] %2047[^ ]", words[0], words[1], words[2]);
    return {n >= 3, {words[0], words[1], words[2]}};
}

SPLIT split(const std::string &line) {
    LINEWORD words[3];
    bool all = splitrequestline(line.c_str(), words);
    SPLIT s{all, {}};
    for (int i = 0; i < 3; ++i) s.words[i].assign(words[i].text, words[i].len);
    return s;
}

// Shows control bytes, so a failing line can be read.
std::string visible(const std::string &line) {
    std::string out;
    for (unsigned char c : line.substr(0, 80)) {
        char hex[8];
        snprintf(hex, sizeof hex, "\\x%02X", c);
        out += c >= 0x21 && c < 0x7F ? std::string(1, static_cast<char>(c)) : std::string(hex);
    }
    return line.size() > 80 ? out + "... (" + std::to_string(line.size()) + " bytes)" : out;
}

TEST(RequestLine, TrickyLines) {
    const std::string a2047(2047, 'a');
    // clang-format off
    const std::vector<std::string> lines = {
        "", " ", "  ", "\t", "GET", "GET ", "GET /", "GET / ", "GET /\t", "GET / H",
        "GET / HTTP/1.0", "GET / HTTP/1.1 trailing words", "GET  /   HTTP/1.1",
        " GET / HTTP/1.0",                      // a leading space fails the first word
        "\tGET / HTTP/1.0",                     // a leading tab belongs to it
        "GET\t/ HTTP/1.0",                      // one word "GET\t/": only two words
        "GET\t/\tHTTP/1.0",                     // one word
        "GET \t\v\f\r\n/ \t HTTP/1.1",          // any whitespace between words
        "GET /\t HTTP/1.1",                     // the URI keeps its tab
        "GET / \tHTTP/1.1\t",                   // the protocol keeps its trailing tab
        "GET /a\tb HTTP/1.1",
        "GET \x85/ HTTP/1.0", "GET\xA0/ HTTP/1.0", "\xA0 \xA0 \xA0",
        "GET\x01 /\x7F HTTP/1.0\x1F",
        "a b c", "a b c d", "a  b", "a \t", "a \t b", "a \t b \t",
        "\v \v \v", "\v\v", "\n a b", "a\n b\n c",
        a2047,                                   // one word, the whole line
        a2047.substr(0, 2045) + " b",            // the URI is the line's last byte
        a2047.substr(0, 2043) + " b c",          // the protocol is
        a2047.substr(0, 2044) + " b c",          // one byte over the line the reader keeps
        a2047 + "b c d",                         // past 2047 bytes the next word starts at once
        a2047 + " b c",
        "GET " + a2047 + "bb HTTP/1.1",          // a cut URI, its rest the protocol
        "GET " + std::string(2047, '/') + " HTTP/1.1",
        "GET / " + a2047 + "zz",
    };
    // clang-format on
    for (const std::string &line : lines) EXPECT_EQ(split(line), reference(line)) << visible(line);
}

// Random lines over a small alphabet of spaces, other whitespace, bytes that
// are whitespace in no locale the server uses, and word bytes; short lines
// most often, and lengths up to the reader's 2047 bytes and beyond.
TEST(RequestLine, RandomLinesAgreeWithTheScanner) {
    const std::string alphabet = std::string(" \t\v\f\r\n", 6) + "aH/1." + "\x85\xA0\x01";
    std::mt19937 random(314159);
    auto pick = [&]() {
        // Spaces are drawn often, so that many lines have three words.
        return random() % 3 == 0 ? ' ' : alphabet[random() % alphabet.size()];
    };
    int accepted = 0;
    for (int i = 0; i < 200000; ++i) {
        size_t len = i % 100 == 0 ? random() % 4200 : i % 10 == 0 ? random() % 2048 : random() % 24;
        std::string line;
        for (size_t k = 0; k < len; ++k) line += pick();
        SPLIT want = reference(line);
        accepted += want.all;
        ASSERT_EQ(split(line), want) << visible(line);
    }
    // The table drew both outcomes in numbers.
    EXPECT_GT(accepted, 10000);
    EXPECT_GT(200000 - accepted, 10000);
}

// Lines made of words with runs of whitespace between them: the words' ends
// and the runs, including a word that meets the 2047-byte bound exactly.
TEST(RequestLine, WordsOfEveryLengthAroundTheBound) {
    std::mt19937 random(27182);
    const std::string blanks = std::string(" \t\v\f\r\n", 6);
    for (size_t first : {1, 2, 2046, 2047, 2048, 3000})
        for (int k = 0; k < 200; ++k) {
            std::string line(first, 'M');
            for (int w = 0; w < 3; ++w) {
                size_t run = random() % 4;
                for (size_t r = 0; r < run; ++r) line += blanks[random() % blanks.size()];
                size_t word = random() % 3 == 0 ? 2040 + random() % 12 : random() % 6;
                line += std::string(word, "u/Hp"[random() % 4]);
            }
            ASSERT_EQ(split(line), reference(line)) << visible(line);
        }
}

}  // namespace
}  // namespace velmorand
