// Configuration reading in throw-away site trees: the directories derived from
// the working directory, the search for httpd.cfg, the text of a new file, and
// the line grammar.  Each test runs inside <tmp>/site/run and goes back to the
// original working directory afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core.h"
#include "velmorand.h"

namespace velmorand {
namespace {

namespace fs = std::filesystem;

// Checks config_read, config_walk, config_verify and modeof by writing real files and looking at
// what reaches memory. A test writes httpd.cfg with spit into run_ or etc_, calls read_config, and
// then inspects the process-wide record config, which each read fills afresh. The later tests run
// config_walk over the same file and compare its private record with the live one. Because the
// working directory and config belong to the whole process, the fixture saves both and puts them
// back, and its tests cannot run side by side in one process.
std::string slurp(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Binary mode lets CR, LF and high bytes reach the parser exactly as written. Opening truncates an
// existing file, so a loop can reuse one path, and the stream closes on return, so the text is in
// the file before config_read opens it.
void spit(const fs::path &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The tree is <tmp>/site with run and etc below it, and the process stands in run. config_read
// takes no path, so the working directory is the way a test steers it.
class ConfigRead : public ::testing::Test {
protected:
    void SetUp() override {
        // Saved before the first assertion, because googletest calls TearDown even when SetUp
        // fails, and TearDown copies this record back.
        saved_config_ = config;
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        saved_cwd_ = cwd;
        // getcwd reports a path with symbolic links resolved. Without canonical, a temporary
        // directory reached through a link would make the expected strings differ from the derived
        // ones.
        std::string pattern = (fs::canonical(fs::temp_directory_path()) / "velmorand-cfg-XXXXXX").string();
        // mkdtemp writes the chosen name over the six X characters in place, so it needs a
        // writable, NUL-terminated array and not the string's constant text.
        std::vector<char> path(pattern.begin(), pattern.end());
        path.push_back('\0');
        ASSERT_NE(mkdtemp(path.data()), nullptr) << strerror(errno);
        tmp_ = path.data();
        site_ = tmp_ / "site";
        run_ = site_ / "run";
        etc_ = site_ / "etc";
        // Creates site as well, as the parent of run. The bin, cgi-bin and htdocs directories are
        // never made, so the tests also show that their names are derived without the directories
        // existing.
        fs::create_directories(run_);
        fs::create_directories(etc_);
        ASSERT_EQ(chdir(run_.c_str()), 0);
    }

    void TearDown() override {
        // Leaves the tree before it is removed, so that the process does not stay in a deleted
        // directory. EXPECT and not ASSERT, so that the removal and the restoring of config still
        // happen when this fails.
        EXPECT_EQ(chdir(saved_cwd_.c_str()), 0);
        // With an error code remove_all reports a failed removal here instead of throwing, so the
        // line that restores config is still reached.
        std::error_code ec;
        fs::remove_all(tmp_, ec);
        config = saved_config_;
    }

    // config_read with its standard output captured.
    int read_config(std::string *out = nullptr) {
        ::testing::internal::CaptureStdout();
        int rc = config_read();
        // Moves text still held in the stdio buffer to the captured descriptor before the capture
        // is read back.
        fflush(stdout);
        std::string text = ::testing::internal::GetCapturedStdout();
        if (out != nullptr) *out = text;
        return rc;
    }

    // tmp_ is what TearDown removes, site_ the expected base directory, run_ the working directory
    // and etc_ the place where a new file is created.
    fs::path tmp_, site_, run_, etc_;

private:
    std::string saved_cwd_;
    CONFIG saved_config_{};
};

// Neither run nor etc holds a httpd.cfg, so this read takes the creating path. The base is the
// working directory without its last part: <tmp>/site/run gives <tmp>/site, and the other
// directories hang below that.
TEST_F(ConfigRead, WorkedExampleDerivesTheTreeAndWritesANewFile) {
    std::string out;
    ASSERT_EQ(read_config(&out), 0);
    const std::string base = site_.string();

    EXPECT_STREQ(config.server_base_dir, base.c_str());
    EXPECT_STREQ(config.server_bin_dir, (base + "/bin").c_str());
    EXPECT_STREQ(config.server_cgi_dir, (base + "/cgi-bin").c_str());
    EXPECT_STREQ(config.server_etc_dir, (base + "/etc").c_str());
    EXPECT_STREQ(config.server_htdocs_dir, (base + "/htdocs").c_str());
    EXPECT_STREQ(config.server_hostname, "any");
    EXPECT_EQ(config.server_loglevel, 1);
    EXPECT_EQ(config.server_port, 80);
    EXPECT_EQ(config.server_maxconn, 50);
    EXPECT_EQ(config.server_maxidle, 120);
    // A file that was just created is recorded by its absolute path, while a file that was found
    // keeps the relative name it was found under, as the next two tests show.
    EXPECT_STREQ(config.config_filename, (base + "/etc/httpd.cfg").c_str());

    EXPECT_EQ(out, "Creating configuration file...done.\n");
    // The names are padded to 15 characters, the length of SERVER_BASE_DIR, so this text can be
    // read back only because the parser drops spaces between a name and its "=".
    EXPECT_EQ(slurp(etc_ / "httpd.cfg"),
              "# This file contains system settings for Velmorand.\n"
              "\n"
              "SERVER_BASE_DIR = \"" +
                  base +
                  "\"\n"
                  "SERVER_BIN_DIR  = \"" +
                  base +
                  "/bin\"\n"
                  "SERVER_CGI_DIR  = \"" +
                  base +
                  "/cgi-bin\"\n"
                  "SERVER_ETC_DIR  = \"" +
                  base +
                  "/etc\"\n"
                  "SERVER_HTTP_DIR = \"" +
                  base +
                  "/htdocs\"\n"
                  "SERVER_LOGLEVEL = \"1\"\n"
                  "SERVER_HOSTNAME = \"any\"\n"
                  "SERVER_PORT     = \"80\"\n"
                  "SERVER_MAXCONN  = \"50\"\n"
                  "SERVER_MAXIDLE  = \"120\"\n");

    // The level-1 line about the creation reaches the access log beside it.
    const std::regex line(R"([A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d - \[1\] Creating configuration file\.\.\.\n)");
    // regex_match must cover the whole log, so a second line, or a "done." after the dots, would
    // fail as much as a missing line.
    std::string log = slurp(etc_ / "access.log");
    EXPECT_TRUE(std::regex_match(log, line)) << "access.log: \"" << log << "\"";
    EXPECT_FALSE(fs::exists(run_ / "httpd.cfg"));
}

// The round trip: what the first start wrote must give the second start the same values, now
// parsed from the file and not only derived.
TEST_F(ConfigRead, SecondStartReadsTheNewFileThroughTheParentEtc) {
    ASSERT_EQ(read_config(), 0);
    // A copy is needed because the second read overwrites the global record.
    CONFIG first = config;
    std::string out;
    ASSERT_EQ(read_config(&out), 0);
    EXPECT_EQ(out, "");
    // Relative to run, the search finds the file one level up and in etc. The silence checked
    // above shows that it was found and not created again.
    EXPECT_STREQ(config.config_filename, "../etc/httpd.cfg");
    EXPECT_STREQ(config.server_base_dir, first.server_base_dir);
    EXPECT_STREQ(config.server_bin_dir, first.server_bin_dir);
    EXPECT_STREQ(config.server_cgi_dir, first.server_cgi_dir);
    EXPECT_STREQ(config.server_etc_dir, first.server_etc_dir);
    EXPECT_STREQ(config.server_htdocs_dir, first.server_htdocs_dir);
    EXPECT_STREQ(config.server_hostname, first.server_hostname);
    EXPECT_EQ(config.server_port, first.server_port);
    EXPECT_EQ(config.server_loglevel, first.server_loglevel);
    EXPECT_EQ(config.server_maxconn, first.server_maxconn);
    EXPECT_EQ(config.server_maxidle, first.server_maxidle);
}

// Both places hold a file with a different port, so the port alone tells which one was read: 1111
// for the working directory, 2222 for etc.
TEST_F(ConfigRead, FileInTheWorkingDirectoryWins) {
    spit(run_ / "httpd.cfg", "SERVER_PORT = \"1111\"\n");
    spit(etc_ / "httpd.cfg", "SERVER_PORT = \"2222\"\n");
    std::string out;
    ASSERT_EQ(read_config(&out), 0);
    EXPECT_EQ(config.server_port, 1111);
    EXPECT_STREQ(config.config_filename, "httpd.cfg");
    EXPECT_EQ(out, "");
    // Keys the file leaves out keep the derived and default values.
    EXPECT_STREQ(config.server_etc_dir, (site_ / "etc").c_str());
    EXPECT_EQ(config.server_maxconn, 50);
}

// Without etc there is neither a ../etc/httpd.cfg to find nor a place for a new file. The read
// must fail and must not make the directory or fall back to writing into run.
TEST_F(ConfigRead, MissingEtcDirectoryFails) {
    fs::remove_all(etc_);
    std::string out;
    EXPECT_EQ(read_config(&out), -1);
    EXPECT_EQ(out, "");  // no "Creating configuration file..." before the check
    EXPECT_FALSE(fs::exists(etc_));
    EXPECT_FALSE(fs::exists(run_ / "httpd.cfg"));
}

TEST_F(ConfigRead, WorkingDirectoryOf253CharactersIsTheLongestTaken) {
    // <tmp>/<x...>/run, exactly 253 characters; one more character is too many.
    const size_t fixed = tmp_.string().size() + 1 + 4;
    // The filler needs at least one character, since an empty name would not be a directory of its
    // own.
    if (fixed + 1 > 253) GTEST_SKIP() << "temporary directory path too long for this case";
    // For example, a tmp_ of 25 characters gives fixed = 25 + 1 + 4 = 30, for the slash and
    // "/run", and a filler of 223, which makes 253 together.
    const std::string x(253 - fixed, 'x');
    // The second round adds a single "y" to the name. That gives a separate directory with a path
    // of 254 characters, still below tmp_ and so removed with it.
    for (size_t length : {253u, 254u}) {
        SCOPED_TRACE("working directory of " + std::to_string(length) + " characters");
        fs::path base = tmp_ / (x + std::string(length - 253, 'y'));
        fs::path run = base / "run";
        ASSERT_EQ(run.string().size(), length);
        fs::create_directories(run);
        // A readable file in the working directory means that nothing has to be searched for
        // elsewhere or created, which leaves the length as the only difference between the two
        // rounds.
        spit(run / "httpd.cfg", "SERVER_PORT = \"81\"\n");
        ASSERT_EQ(chdir(run.c_str()), 0);
        std::string out;
        int rc = read_config(&out);
        if (length == 253) {
            EXPECT_EQ(rc, 0);
            // The expected base has 253 - 4 = 249 characters, so this also shows that a long base
            // is stored whole.
            EXPECT_EQ(std::string(config.server_base_dir), base.string());
            EXPECT_EQ(config.server_port, 81);
        } else {
            EXPECT_EQ(rc, -1);
            const CONFIG zero{};
            // The record still holds port 81 from the first round, so an all-zero record proves
            // that the failing call cleared it and did not merely leave it alone.
            EXPECT_EQ(memcmp(&config, &zero, sizeof config), 0) << "the record is not all zero";
        }
        EXPECT_EQ(out, "");
    }
}

// A configuration field as text, by the name of the record's member.
std::string field(const std::string &name) {
    // The table is built on each call and points into the live record, so it shows the values of
    // the latest read.
    struct TEXT {
        const char *name;
        const char *value;
    };
    const TEXT texts[] = {
        {"server_base_dir", config.server_base_dir},     {"server_bin_dir", config.server_bin_dir},
        {"server_cgi_dir", config.server_cgi_dir},       {"server_etc_dir", config.server_etc_dir},
        {"server_htdocs_dir", config.server_htdocs_dir}, {"server_hostname", config.server_hostname},
    };
    for (const TEXT &text : texts)
        if (name == text.name) return text.value;
    // The values are signed 16-bit numbers, so a port of 40000 comes out as 40000 - 65536 = -25536
    // in text.
    struct NUMBER {
        const char *name;
        short value;
    };
    const NUMBER numbers[] = {
        {"server_port", config.server_port},
        {"server_loglevel", config.server_loglevel},
        {"server_maxconn", config.server_maxconn},
        {"server_maxidle", config.server_maxidle},
    };
    for (const NUMBER &number : numbers)
        if (name == number.name) return std::to_string(number.value);
    // A misspelt name in a case must fail the test and not pass as an empty value. ASSERT cannot
    // be used here, because it returns without a value.
    ADD_FAILURE() << "no configuration field " << name;
    return "";
}

// One file and the fields it must leave behind; "{site}" in a value stands
// for the site directory the test runs in.
struct GrammarCase {
    // Goes into the failure trace, so it is how a failing case is identified.
    const char *what;
    std::string file;
    // Just the fields listed are compared, so a case that must leave a field alone has to name it
    // with its default, such as server_port with 80.
    std::vector<std::pair<std::string, std::string>> fields;
};

// Each case rewrites the same file and reads it again, so defaults must return every time: port 80
// is expected right after a case that set 81. Numbers are first limited to the int range, then cut
// to their low 16 bits, and SERVER_MAXCONN is last forced into 1 to 1000. Thus 99999999999 becomes
// INT_MAX and then -1, and its negative becomes INT_MIN and then 0, while 70000 becomes 4464 and
// then 1000.
TEST_F(ConfigRead, LineGrammar) {
    // One slash and 299 letters make 300 characters, more than the field holds: index 254 must be
    // the terminator, so 254 characters remain.
    const std::string dir300 = "/" + std::string(299, 'd');
    const std::string host70(70, 'h');
    // Sized for the 600-character case: 18 characters of key and "=", 200 of path and 292 spaces
    // make 510. The next piece therefore starts exactly at SERVER_PORT, and 18 characters of
    // setting plus 72 spaces make the other 90. A shift by one would start that piece with a space
    // or cut the key.
    const std::string dir200 = "/" + std::string(199, 'w');
    // clang-format off
    const GrammarCase cases[] = {
        {"300-character directory value keeps its first 254",
         "SERVER_HTTP_DIR = \"" + dir300 + "\"\n", {{"server_htdocs_dir", dir300.substr(0, 254)}}},
        {"70-character host name keeps its first 63",
         "SERVER_HOSTNAME = \"" + host70 + "\"\n", {{"server_hostname", host70.substr(0, 63)}}},
        {"SERVER_MAXCONN 0 gives 1", "SERVER_MAXCONN = \"0\"\n", {{"server_maxconn", "1"}}},
        {"SERVER_MAXCONN -5 gives 1", "SERVER_MAXCONN = \"-5\"\n", {{"server_maxconn", "1"}}},
        {"SERVER_MAXCONN without digits gives 1", "SERVER_MAXCONN = \"many\"\n", {{"server_maxconn", "1"}}},
        {"SERVER_MAXCONN 1001 gives 1000", "SERVER_MAXCONN = \"1001\"\n", {{"server_maxconn", "1000"}}},
        {"SERVER_MAXCONN 32767 gives 1000", "SERVER_MAXCONN = \"32767\"\n", {{"server_maxconn", "1000"}}},
        {"SERVER_MAXCONN 70000 (low 16 bits 4464) gives 1000", "SERVER_MAXCONN = \"70000\"\n",
         {{"server_maxconn", "1000"}}},
        {"SERVER_MAXCONN 40000 (low 16 bits negative) gives 1", "SERVER_MAXCONN = \"40000\"\n",
         {{"server_maxconn", "1"}}},
        {"SERVER_MAXCONN 65537 (low 16 bits 1) gives 1", "SERVER_MAXCONN = \"65537\"\n",
         {{"server_maxconn", "1"}}},
        {"SERVER_MAXCONN 7 stays 7", "SERVER_MAXCONN = \"7\"\n", {{"server_maxconn", "7"}}},
        {"SERVER_PORT 80 + 65536 gives 80", "SERVER_PORT = \"65616\"\n", {{"server_port", "80"}}},
        {"SERVER_PORT 40000 is stored negative", "SERVER_PORT = \"40000\"\n", {{"server_port", "-25536"}}},
        {"a huge number saturates at INT_MAX before its low 16 bits are taken",
         "SERVER_PORT = \"99999999999\"\n", {{"server_port", "-1"}}},
        {"a huge negative number saturates at INT_MIN", "SERVER_PORT = \"-99999999999\"\n",
         {{"server_port", "0"}}},
        {"a number stops at the first non-digit, one sign allowed",
         "SERVER_PORT = \"+81abc\"\nSERVER_LOGLEVEL = \"-3\"\n",
         {{"server_port", "81"}, {"server_loglevel", "-3"}}},
        {"a tab before a number is skipped by the conversion", "SERVER_PORT = \t8080\n",
         {{"server_port", "8080"}}},
        {"a tab stays at the start of a text value", "SERVER_HOSTNAME =\tlocalhost\n",
         {{"server_hostname", "\tlocalhost"}}},
        {"a tab at the end of a text value stays", "SERVER_HOSTNAME = \"h\"\t\n",
         {{"server_hostname", "h\"\t"}}},
        {"a tab between name and \"=\" leaves the name unknown", "SERVER_PORT\t= \"81\"\n",
         {{"server_port", "80"}}},
        {"lower-case keys are ignored", "server_port = \"81\"\nServer_Hostname = \"x\"\n",
         {{"server_port", "80"}, {"server_hostname", "any"}}},
        {"text after the closing quote stays, inner quote included",
         "SERVER_HOSTNAME = \"example.org\" # the public name\n",
         {{"server_hostname", "example.org\" # the public name"}}},
        {"a further \"=\" belongs to the value", "SERVER_HOSTNAME = \"a=b = c\"\n",
         {{"server_hostname", "a=b = c"}}},
        {"quotes are not paired: lone and doubled quotes go",
         "SERVER_BIN_DIR = \"/b\nSERVER_CGI_DIR = /c\"\nSERVER_ETC_DIR = \"\"\"/e\"\"\n",
         {{"server_bin_dir", "/b"}, {"server_cgi_dir", "/c"}, {"server_etc_dir", "/e"}}},
        {"spaces inside the quotes stay", "SERVER_HOSTNAME =   \"  a b  \"   \n",
         {{"server_hostname", "  a b  "}}},
        {"values of only spaces and quotes become empty or 0",
         "SERVER_HOSTNAME =    \"\"   \nSERVER_HTTP_DIR = \"\"\"\"\nSERVER_MAXIDLE =  \"\" \n",
         {{"server_hostname", ""}, {"server_htdocs_dir", ""}, {"server_maxidle", "0"}}},
        {"an empty value empties a text field", "SERVER_BIN_DIR =\n", {{"server_bin_dir", ""}}},
        {"the later of two lines with the same key decides", "SERVER_PORT = \"81\"\nSERVER_PORT = \"82\"\n",
         {{"server_port", "82"}}},
        {"a 600-character line is one line of 510 and one of 90",
         "SERVER_HTTP_DIR = " + dir200 + std::string(292, ' ') + "SERVER_PORT = \"81\"" +
             std::string(72, ' ') + "\n",
         {{"server_htdocs_dir", dir200}, {"server_port", "81"}}},
        {"a line that begins with a space is ignored", " SERVER_PORT = \"81\"\n", {{"server_port", "80"}}},
        {"lines that begin with '#', '=', a digit or a tab are ignored",
         "#SERVER_PORT = \"81\"\n=SERVER_PORT = \"82\"\n1SERVER_PORT = \"83\"\n\tSERVER_PORT = \"84\"\n\n",
         {{"server_port", "80"}}},
        {"a line without \"=\" is ignored and reading goes on",
         "SERVER_HOSTNAME\nSERVER_PORT\nHELLO WORLD\nSERVER_MAXIDLE = \"9\"\n",
         {{"server_hostname", "any"}, {"server_port", "80"}, {"server_maxidle", "9"}}},
        {"spaces after the name go, CR LF endings go completely",
         "SERVER_PORT        =8081\r\nSERVER_HOSTNAME = \"h\"\r\r\n",
         {{"server_port", "8081"}, {"server_hostname", "h"}}},
        {"a last line without a line end still counts", "SERVER_PORT = \"81\"", {{"server_port", "81"}}},
        {"each key sets only its own field; values are stored without slash fixing",
         "SERVER_BASE_DIR = \"/elsewhere\"\nSERVER_CGI_DIR = \"C:\\cgi\\bin\"\n",
         {{"server_base_dir", "/elsewhere"}, {"server_bin_dir", "{site}/bin"}, {"server_etc_dir", "{site}/etc"},
          {"server_htdocs_dir", "{site}/htdocs"}, {"server_cgi_dir", "C:\\cgi\\bin"}}},
        {"every key reaches its field",
         "SERVER_BASE_DIR = \"/b\"\nSERVER_BIN_DIR = \"/b/x\"\nSERVER_CGI_DIR = \"/b/c\"\n"
         "SERVER_ETC_DIR = \"/b/e\"\nSERVER_HTTP_DIR = \"/b/h\"\nSERVER_LOGLEVEL = \"4\"\n"
         "SERVER_HOSTNAME = \"127.0.0.1\"\nSERVER_PORT = \"8080\"\nSERVER_MAXCONN = \"3\"\n"
         "SERVER_MAXIDLE = \"-7\"\n",
         {{"server_base_dir", "/b"}, {"server_bin_dir", "/b/x"}, {"server_cgi_dir", "/b/c"},
          {"server_etc_dir", "/b/e"}, {"server_htdocs_dir", "/b/h"}, {"server_loglevel", "4"},
          {"server_hostname", "127.0.0.1"}, {"server_port", "8080"}, {"server_maxconn", "3"},
          {"server_maxidle", "-7"}}},
    };
    // clang-format on
    for (const GrammarCase &c : cases) {
        SCOPED_TRACE(c.what);
        spit(run_ / "httpd.cfg", c.file);
        std::string out;
        // Ignored lines and odd values do not make the read fail, so 0 is expected for the whole
        // table.
        ASSERT_EQ(read_config(&out), 0);
        EXPECT_STREQ(config.config_filename, "httpd.cfg");
        EXPECT_EQ(out, "");
        for (const auto &[name, value] : c.fields) {
            std::string want = value;
            // rfind with position 0 tests for a prefix only, and 6 is the length of "{site}":
            // "{site}/bin" becomes the site directory followed by "/bin".
            if (want.rfind("{site}", 0) == 0) want = site_.string() + want.substr(6);
            EXPECT_EQ(field(name), want) << name;
        }
        // Every text field stays terminated inside its array.
        EXPECT_EQ(config.server_htdocs_dir[254], '\0');
        EXPECT_EQ(config.server_hostname[63], '\0');
    }
}

// Were "an" copied over the default "any" without an end or a clearing, the "y" would stay and the
// old name would seem to return. Comparing all 64 bytes also requires zeros behind the text.
TEST_F(ConfigRead, ShorterValueReplacesTheDefaultCompletely) {
    spit(run_ / "httpd.cfg", "SERVER_HOSTNAME = \"an\"\n");
    ASSERT_EQ(read_config(), 0);
    EXPECT_EQ(std::string(config.server_hostname, 64), "an" + std::string(62, '\0'));
}

// What a walk's visitor saw: the lines it judged errors, and those the start refuses.
struct SEEN {
    // Line numbers in the order in which the walk visited the lines.
    std::vector<int> errors;
    std::vector<int> refused;
};

// The callback for config_walk, called with a line and the pointer given to the walk. A line can
// be an error without stopping the start, so the two lists are filled by separate tests.
void note(const CONFIG_LINE &line, void *ctx) {
    // Valid only because the tests pass the address of a SEEN as the context.
    SEEN &seen = *static_cast<SEEN *>(ctx);
    // Any verdict other than blank or set means that the line had no effect. It counts as an error
    // even when its error field is 0.
    bool ignored = line.verdict != CONFIG_BLANK && line.verdict != CONFIG_SET;
    if (ignored || line.error != 0) seen.errors.push_back(line.number);
    if (line.refuses != 0) seen.refused.push_back(line.number);
}

// The live state is loaded from one file and the walk then reads another that differs in each key,
// so any value leaking from the walk into the live record would show.
TEST_F(ConfigRead, WalkReadsIntoItsOwnRecordAndLeavesTheLiveOneAlone) {
    spit(etc_ / "httpd.cfg", "SERVER_MAXCONN = \"900\"\nSERVER_MIMETYPES = \"/m.types\"\n");
    ASSERT_EQ(read_config(), 0);
    spit(etc_ / "httpd.cfg", "SERVER_MAXCONN = \"3\"\nSERVER_PORT = \"99999\"\n");
    const CONFIG before = config;
    CONFIG_SETTINGS walked{};
    SEEN seen;
    ASSERT_EQ(config_walk(note, &seen, walked), 0);
    EXPECT_EQ(memcmp(&before, &config, sizeof config), 0);
    // The media types path is kept outside CONFIG, so the byte comparison above does not cover it.
    EXPECT_STREQ(config_mimetypes(), "/m.types");
    EXPECT_EQ(walked.config.server_maxconn, 3);
    // The second file does not name the key, so an empty text shows that the walk does not take
    // over the live value.
    EXPECT_STREQ(walked.mimetypes, "");
    EXPECT_EQ(walked.refusedline, 2);
    EXPECT_EQ(seen.refused, std::vector<int>{2});
}

// The check and the start share one reading: a file whose lines the walk
// finds no refusal in starts with exactly the values the walk shows, and a
// file the start refuses has that line named as an error by the walk.
TEST_F(ConfigRead, CheckAndStartReadEveryLineAlike) {
    // clang-format off
    const std::pair<const char *, std::string> rows[] = {
        {"a clean file",                        "SERVER_PORT = \"8080\"\nSERVER_HOSTNAME = \"127.0.0.1\"\n"},
        {"a comment after the port's quotes",   "SERVER_PORT = \"36091\"   # web\n"},
        {"a port past 65535",                   "SERVER_PORT = \"70000\"\n"},
        {"a port of 0",                         "SERVER_PORT = \"0\"\n"},
        {"a port with a sign",                  "SERVER_PORT = \"+81\"\n"},
        {"a refused port, then a good one",     "SERVER_PORT = \"abc\"\nSERVER_PORT = \"81\"\n"},
        {"a good port, then a refused one",     "SERVER_PORT = \"81\"\nSERVER_PORT = \"8x\"\n"},
        {"a tab before the port's digits",      "SERVER_PORT = \"\t8080\"\n"},
        {"a word for a log level",              "SERVER_LOGLEVEL = \"debug\"\n"},
        {"a comment after a number",            "SERVER_MAXIDLE = \"30\" # seconds\n"},
        {"a number out of range",               "SERVER_MAXIDLE = \"99999\"\n"},
        {"too many slots",                      "SERVER_MAXCONN = \"5000\"\n"},
        {"a comment after a host name",         "SERVER_HOSTNAME = \"localhost\" # lo\n"},
        {"a lone quote",                        "SERVER_HOSTNAME = \"localhost\n"},
        {"a long directory",                    "SERVER_HTTP_DIR = \"/" + std::string(300, 'd') + "\"\n"},
        {"a media types file",                  "SERVER_MIMETYPES = \"/etc/mime.types\"\n"},
        {"an unknown key and a tab",            "SERVER_PROT = \"1\"\nSERVER_PORT\t= \"2\"\n"},
        {"a byte-order mark",                   "\xEF\xBB\xBFSERVER_PORT = \"3\"\n"},
        {"a line of 600 characters",            "SERVER_HOSTNAME = \"" + std::string(580, 'h') + "\"\n"},
        {"an HTTP mode",                        "SERVER_HTTP_MODE = \"standard\"\nSERVER_LOGFORMAT = \"combined\"\n"},
        {"an unknown HTTP mode",                "SERVER_HTTP_MODE = \"strict\"\n"},
    };
    // clang-format on
    for (const auto &[what, text] : rows) {
        SCOPED_TRACE(what);
        spit(etc_ / "httpd.cfg", text);
        // Fresh for each row, so that neither a refused line nor a value from the row before can
        // carry over.
        CONFIG_SETTINGS walked{};
        SEEN seen;
        ASSERT_EQ(config_walk(note, &seen, walked), 0);
        // The read returns 0 for the refused rows too. Refusing is left to config_verify, which
        // therefore has to come after it.
        ASSERT_EQ(read_config(), 0);
        ::testing::internal::CaptureStderr();
        int verified = config_verify();
        std::string said = ::testing::internal::GetCapturedStderr();
        // The rows do not say which files are refused. Either outcome is accepted, and the test
        // demands only that the walk agrees with it.
        if (verified == 0) {
            EXPECT_EQ(walked.refusedline, 0);
            // The whole record is compared byte for byte, so a field added to CONFIG is covered
            // without a change here.
            EXPECT_EQ(memcmp(&walked.config, &config, sizeof config), 0);
            EXPECT_STREQ(walked.mimetypes, config_mimetypes());
            // The walk keeps the two mode settings apart from the live flags, so they are turned
            // into flags here and compared with servermode, which the start uses.
            MODE walkedmode = modeof(walked.httpmode, walked.logformat);
            EXPECT_EQ(memcmp(&walkedmode, &servermode, sizeof walkedmode), 0);
        } else {
            ASSERT_GT(walked.refusedline, 0);
            EXPECT_NE(std::find(seen.errors.begin(), seen.errors.end(), walked.refusedline),
                      seen.errors.end());
            EXPECT_NE(said.find("line " + std::to_string(walked.refusedline)), std::string::npos) << said;
        }
    }
}

// Unset, "classic" and anything unknown give classic, every flag off; only
// the exact words turn the standard behaviours and the combined log on.
TEST(Mode, OnlyTheExactWordsChangeTheMode) {
    // Value-initialised, so every flag is off. This is the reference for the classic results.
    const MODE classic{};
    MODE m = modeof("classic", "classic");
    EXPECT_EQ(memcmp(&m, &classic, sizeof m), 0);
    // The capital S makes the word unknown, and an empty log format counts as unset, so both fall
    // back to classic.
    m = modeof("Standard", "");
    EXPECT_EQ(memcmp(&m, &classic, sizeof m), 0);
    m = modeof("standard", "classic");
    EXPECT_TRUE(m.realstatus && m.headasget && m.persistence && m.exactframing && m.validators && m.ranges &&
                m.slashredirect && m.plusisplus && m.typesanycase && m.readableindex && m.cgiheads);
    EXPECT_FALSE(m.combinedlog);
    // The two words act independently: "combined" turns on its log without any of the standard
    // behaviours, just as "standard" above leaves the log classic.
    m = modeof("classic", "combined");
    EXPECT_TRUE(m.combinedlog);
    EXPECT_FALSE(m.realstatus);
}

}  // namespace
}  // namespace velmorand
