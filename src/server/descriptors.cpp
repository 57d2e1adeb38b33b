// Opens that wait while the process is out of descriptors.
//
// Runs on any thread, signal handlers included; writes nothing of a slot.

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>

#include "server.h"

namespace velmorand {

// Out of descriptors, a failed open says nothing about the file: it must not
// turn into a page that says the file is not there, nor into a log line that
// is dropped.  Connections hold their files, directories and log lines for
// moments, downloads for as long as their clients take, so an open that lacks
// a descriptor is tried again, at growing intervals.

constexpr int DESCRIPTORTRIES = 10;    // opens in all: the waits between them add up to 511 ms
constexpr long FIRSTWAITNS = 1000000;  // the first wait, 1 ms; each next one twice as long

bool nodescriptor(int error) { return error == EMFILE || error == ENFILE; }

int openwaiting(int dirfd, const char *path, int flags, mode_t mode) {
    long waitns = FIRSTWAITNS;
    for (int tries = 1;; ++tries, waitns *= 2) {
        int fd = openat(dirfd, path, flags, mode);
        if (fd >= 0 || !nodescriptor(errno) || tries == DESCRIPTORTRIES) return fd;
        int failure = errno;
        timespec pause{waitns / 1000000000, waitns % 1000000000};
        nanosleep(&pause, nullptr);
        errno = failure;
    }
}

}  // namespace velmorand
