// Server core, sending (src/server/sending.cpp): a file sent to the client
// end of a socketpair.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <string>

#include "core.h"
#include "slot_fixture.h"
#include "velmorand.h"

namespace velmorand {
namespace {

using testing_support::newslotpair;
using testing_support::onconnectionthread;
using testing_support::SLOTPAIR;
using testing_support::SlotTest;

// ---- Sending a file ------------------------------------------------------------------

class FileBytes : public SlotTest {};

// Whether the kernel's zero-copy path refuses to send from path, as it does
// for a descriptor it cannot splice from.
bool sendfilerefuses(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    SLOTPAIR pair;
    bool made = fd >= 0 && newslotpair(pair);
    off_t offset = 0;
    bool refused = made && ::sendfile(pair.server, fd, &offset, 1) < 0 && errno == EINVAL;
    if (made) {
        close(pair.server);
        close(pair.client);
    }
    if (fd >= 0) close(fd);
    return refused;
}

std::string readall(const char *path) {
    std::string text;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    char block[4096];
    for (ssize_t n; fd >= 0 && (n = read(fd, block, sizeof block)) > 0;)
        text.append(block, static_cast<size_t>(n));
    if (fd >= 0) close(fd);
    return text;
}

// A file the kernel will not send by itself is read and sent; when it ends
// before the count that the head announced (a file that shrank), the
// response is cut, so that its connection ends with a reset and carries no
// further request, whose bytes the client would take for the missing rest.
TEST_F(FileBytes, AFileEndingBeforeItsCountCutsTheResponse) {
    const char *path = "/proc/self/cmdline";  // the same bytes at every read
    ASSERT_TRUE(sendfilerefuses(path))
        << path << " is sent by sendfile() here: the reading path is not reached";
    const std::string content = readall(path);
    ASSERT_FALSE(content.empty());
    const auto size = static_cast<long long>(content.size());
    struct Row {
        const char *what;
        long long count;
        int result;  // of sendfilebytes
        int gone;    // clientgone() after it
    };
    const Row rows[] = {
        {"the count the file holds", size, 0, 0},
        {"up to the file's end", -1, 0, 0},
        {"a count the file falls short of", size + 1000, -1, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        rewire();
        int result = 99;
        int gone = 99;
        auto body = [&] {
            int fd = open(path, O_RDONLY | O_CLOEXEC);
            result = sendfilebytes(0, fd, row.count);
            gone = clientgone(0);
            close(fd);
        };
        onconnectionthread(body);
        EXPECT_EQ(result, row.result);
        EXPECT_EQ(gone, row.gone);
        EXPECT_EQ(read_to_eof(), content);
    }
}

}  // namespace
}  // namespace velmorand
