// Media types read from a mime.types file: they answer only what the
// built-in table does not, the first line naming an extension wins, and a
// new load replaces the old one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "core.h"

namespace velmorand {
namespace {

// Each test gets a temporary file of its own. Loaded types outlast the test that loaded them, so
// TearDown has to clear them as well as remove the file.
class MimeTypesFile : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/velmorand-mime-XXXXXX";
        // mkstemp writes the chosen name over the X's, so pattern must be a writable array. load()
        // reopens the file by name, so the descriptor is not kept.
        int fd = mkstemp(pattern);
        ASSERT_GE(fd, 0);
        close(fd);
        path_ = pattern;
    }

    void TearDown() override {
        unlink(path_.c_str());
        ASSERT_EQ(mimetypes_load("/nonexistent/mime.types"), -1);  // back to the table alone
    }

    // The file is closed before mimetypes_load reads it, since the text may sit in stdio's buffer
    // until then.
    void load(const std::string &text) {
        FILE *f = fopen(path_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
        ASSERT_EQ(mimetypes_load(path_.c_str()), 0);
    }

    std::string path_;
};

TEST_F(MimeTypesFile, ExtendsTheTableForItsMissesOnly) {
    load(
        "# comment line\n"
        "text/javascript\t\tjs mjs   # trailing comment\n"
        "application/x-late js\n"
        "text/x-other html mp3 z\n"
        "application/no-extensions\n"
        "not-a-type abc\n"
        "image/svg+xml svg\r\n");
    EXPECT_STREQ(get_mime_type("/a/b.js"), "text/javascript");
    EXPECT_STREQ(get_mime_type("b.mjs"), "text/javascript");
    // The svg line ends in "\r\n", so this holds only if the carriage return is not taken as part
    // of the extension.
    EXPECT_STREQ(get_mime_type("b.svg"), "image/svg+xml");
    EXPECT_STREQ(get_mime_type("b.html"), "text/html");
    EXPECT_STREQ(get_mime_type("b.mp3"), "video/mpeg");
    EXPECT_STREQ(get_mime_type("b.z"), "application/x-compress");
    // Extensions are compared with their case, a type without a slash gives nothing, and words
    // after "#" are not extensions. An unknown or empty extension yields application/octet-stream,
    // but a name without a dot yields text/plain.
    EXPECT_STREQ(get_mime_type("b.JS"), "application/octet-stream");
    EXPECT_STREQ(get_mime_type("b.abc"), "application/octet-stream");
    EXPECT_STREQ(get_mime_type("b.trailing"), "application/octet-stream");
    EXPECT_STREQ(get_mime_type("b."), "application/octet-stream");
    EXPECT_STREQ(get_mime_type("noext"), "text/plain");
}

TEST_F(MimeTypesFile, AnyCaseUnderStandard) {
    const MODE saved = servermode;
    servermode = modeof("standard", "classic");
    // Upper-case words of the file count as their lower-case forms, the first
    // line naming one still winning; one the table answers stays the table's.
    load("text/javascript js\nimage/svg+xml SVG\napplication/x-late Svg JS\ntext/x-other JPG\n");
    EXPECT_STREQ(get_mime_type("b.JS"), "text/javascript");
    EXPECT_STREQ(get_mime_type("b.js"), "text/javascript");
    EXPECT_STREQ(get_mime_type("b.Svg"), "image/svg+xml");
    EXPECT_STREQ(get_mime_type("b.svg"), "image/svg+xml");
    EXPECT_STREQ(get_mime_type("b.jpg"), "image/jpeg");
    EXPECT_STREQ(get_mime_type("b.JSX"), "application/octet-stream");
    servermode = saved;
    EXPECT_STREQ(get_mime_type("b.JS"), "application/octet-stream");
}

TEST_F(MimeTypesFile, ALoadReplacesTheLastOne) {
    load("text/javascript js\n");
    load("application/json json\n");
    EXPECT_STREQ(get_mime_type("a.json"), "application/json");
    EXPECT_STREQ(get_mime_type("a.js"), "application/octet-stream");
}

TEST_F(MimeTypesFile, AnUnreadableFileLeavesTheTableAlone) {
    load("text/javascript js\n");
    // Cleared first, so that the ENOENT checked below must come from this load.
    errno = 0;
    EXPECT_EQ(mimetypes_load("/nonexistent/mime.types"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_STREQ(get_mime_type("a.js"), "application/octet-stream");
    EXPECT_STREQ(get_mime_type("a.gif"), "image/gif");
}

}  // namespace
}  // namespace velmorand
