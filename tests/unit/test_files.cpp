// File serving: what the file sender and the directory responder refuse.  A
// refusal hands the request on to the next responder, so it must come before
// anything is prepared or sent, and the connection must stay usable.  Each
// table also holds a request the same tree answers, so that a refusal is
// known to come from the rule and not from a broken tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "slot_fixture.h"
#include "velmorand.h"

namespace velmorand {
namespace {

namespace fs = std::filesystem;
using testing_support::SlotTest;

class Refusals : public SlotTest {
protected:
    void SetUp() override {
        SlotTest::SetUp();
        std::string pattern = (fs::temp_directory_path() / "velmorand-files-XXXXXX").string();
        std::vector<char> path(pattern.begin(), pattern.end());
        path.push_back('\0');
        ASSERT_NE(mkdtemp(path.data()), nullptr) << strerror(errno);
        root_ = path.data();
        htdocs_ = root_ / "htdocs";
        fs::create_directories(htdocs_ / "sub");
        write(root_ / "secret.txt", "outside the document root\n");
        write(htdocs_ / "a.txt", "inside\n");
        write(htdocs_ / "a..b.txt", "two dots\n");
        fs::create_symlink(htdocs_ / "gone.txt", htdocs_ / "dangling.txt");
        copyfield(config.server_htdocs_dir, htdocs_.c_str());
    }

    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root_, ec);
        SlotTest::TearDown();
    }

    static void write(const fs::path &path, const std::string &text) {
        std::ofstream out(path, std::ios::binary);
        out << text;
    }

    // Refused: -1, nothing prepared, nothing sent, the connection still open.
    void expectrefused(int result) {
        EXPECT_EQ(result, -1);
        EXPECT_EQ(dat().out_status, 0);
        EXPECT_EQ(dat().out_headdone, 0);
        EXPECT_EQ(dat().out_ReplyData[0], '\0');
        EXPECT_EQ(drain(), "");
        EXPECT_EQ(conn[0].socket, server_fd_);
    }

    // Slot 0 with a fresh request record, as for a new request.
    void newrequest(const std::string &uri) {
        memset(&dat(), 0, sizeof dat());
        dat().out_ContentLength = -1;
        copyfield(dat().in_RequestURI, uri.c_str());
        copyfield(dat().in_Protocol, "HTTP/1.0");
    }

    fs::path root_, htdocs_;
};

TEST_F(Refusals, FileSender) {
    struct Row {
        const char *what;
        std::string path;  // below the document root
    };
    const Row rows[] = {
        {"a path holding \"..\", even one that stays inside", "/sub/../a.txt"},
        {"a path holding \"..\" that leaves the root", "/../secret.txt"},
        {"\"..\" inside a file name", "/a..b.txt"},
        {"a missing file", "/missing.txt"},
        {"a dangling link", "/dangling.txt"},
        {"a directory", "/sub"},
        {"the document root itself", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        newrequest("/x");
        std::string path = htdocs_.string() + row.path;
        std::vector<char> file(path.begin(), path.end());
        file.push_back('\0');
        expectrefused(sendfile_decoded(0, file.data()));
    }

    newrequest("/a.txt");
    std::string path = (htdocs_ / "a.txt").string();
    std::vector<char> file(path.begin(), path.end());
    file.push_back('\0');
    EXPECT_EQ(sendfile_decoded(0, file.data()), 0);
    std::string got = drain();
    EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << got;
    EXPECT_EQ(got.substr(got.size() - 7), "inside\n");
}

TEST_F(Refusals, DirectoryResponder) {
    struct Row {
        const char *what, *uri;
    };
    const Row rows[] = {
        {"a URI that does not start with \"/\"", "sub/"},
        {"an empty URI", ""},
        {"\"..\" once decoded", "/%2e%2e/"},
        {"\"..\" once decoded, in capitals, below a directory", "/sub/%2E%2E/"},
        {"\"..\" inside a name", "/a..b.txt/"},
        {"a missing directory", "/missing/"},
        {"a missing file named with trailing slashes", "/missing.txt//"},
        {"a dangling link named with a trailing slash", "/dangling.txt/"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        newrequest(row.uri);
        expectrefused(dirlist(0));
    }

    // The same tree answers a directory with its index page and a file named
    // with a trailing slash with the file.
    newrequest("/sub/");
    EXPECT_EQ(dirlist(0), 0);
    EXPECT_EQ(dat().out_status, 200);
    EXPECT_NE(std::string(dat().out_ReplyData).find("Index of /sub/"), std::string::npos);
    newrequest("/a.txt/");
    EXPECT_EQ(dirlist(0), 0);
    std::string got = drain();
    EXPECT_EQ(got.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << got;
    EXPECT_EQ(got.substr(got.size() - 7), "inside\n");
}

}  // namespace
}  // namespace velmorand
