// Shared by the fuzz targets: the invariant check, private temporary trees,
// the field-termination test, the client end of a slot's socketpair, the
// server's side of a connection thread (started, released) and the error
// log's upkeep.  Everything here is header-only so that a target builds from
// its own file alone, with libFuzzer or with runner.cpp.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core.h"
#include "velmorand.h"

#ifndef VELMORAND_THREAD_STACK
#define VELMORAND_THREAD_STACK 65536  // the server's own connection threads
#endif

namespace velmorand::fuzzing {

// An invariant that failed ends the process: libFuzzer records the input as a
// crash, the plain runner reports it and ctest sees the abort.
#define FUZZ_CHECK(cond, ...)                                                              \
    do {                                                                                   \
        if (!(cond)) {                                                                     \
            fprintf(stderr, "%s:%d: invariant failed: %s\n  ", __FILE__, __LINE__, #cond); \
            fprintf(stderr, __VA_ARGS__);                                                  \
            fputc('\n', stderr);                                                           \
            abort();                                                                       \
        }                                                                                  \
    } while (0)

// True when a fixed text field holds its NUL within its own bytes.
template <size_t N>
bool terminated(const char (&field)[N]) {
    return memchr(field, '\0', N) != nullptr;
}

// A fresh directory below TMPDIR (or /tmp), removed when the process ends
// normally.  Each target makes one per process and reuses it for every input;
// a crash leaves it behind for inspection.
inline const std::string &sandbox() {
    struct TREE {
        std::string path;
        TREE() {
            std::string pattern = (std::filesystem::temp_directory_path() / "velmorand-fuzz-XXXXXX").string();
            std::vector<char> buf(pattern.begin(), pattern.end());
            buf.push_back('\0');
            if (mkdtemp(buf.data()) == nullptr) {
                perror("mkdtemp() of the fuzz sandbox failed");
                abort();
            }
            path = buf.data();
        }
        ~TREE() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static TREE tree;
    return tree.path;
}

// Writes bytes to path, replacing what was there; aborts when it cannot,
// since every later check would then test the wrong file.
inline void writefile(const std::string &path, const void *data, size_t size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    FUZZ_CHECK(fd >= 0, "open(%s): %s", path.c_str(), strerror(errno));
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        FUZZ_CHECK(n > 0, "write(%s): %s", path.c_str(), strerror(errno));
        p += n;
        size -= static_cast<size_t>(n);
    }
    close(fd);
}

inline void makedir(const std::string &path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    FUZZ_CHECK(!ec, "mkdir(%s): %s", path.c_str(), ec.message().c_str());
}

// Queues a client's bytes on the client end without blocking (the socket
// buffer is grown to room first) and closes that side for writing; the
// bytes the socketpair took.
inline size_t clientsends(int fd, const uint8_t *data, size_t size, size_t room) {
    int bytes = static_cast<int>(room);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    size_t sent = 0;
    while (sent < size) {
        ssize_t n = send(fd, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    return sent;
}

// Everything until the server end is closed; aborts after ten seconds of
// silence, since the server has then failed to end the connection.  libFuzzer's
// timeout alarm interrupts the calls now and then: they are repeated.
inline std::string receiveall(int fd) {
    std::string got;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        int ready = poll(&p, 1, 10000);
        if (ready < 0 && errno == EINTR) continue;
        FUZZ_CHECK(ready > 0, "the server end stayed open");
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// Starts fn(arg) on a thread with the stack the server gives its connection
// threads, so that a target's reader or connection thread has no more room
// than the server's own; the thread, for pthread_join when fn returns.
inline pthread_t startthread(void *(*fn)(void *), void *arg) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, VELMORAND_THREAD_STACK);
    pthread_t thread;
    FUZZ_CHECK(pthread_create(&thread, &attr, fn, arg) == 0, "pthread_create");
    pthread_attr_destroy(&attr);
    return thread;
}

// Waits until a detached connection thread has released its slot: the socket
// field reads 0, which the server stores last.  Aborts after ten seconds.
inline void waitreleased(CONNECTION &c) {
    for (int i = 0; std::atomic_ref<short>(c.socket).load(std::memory_order_acquire) != 0; ++i) {
        FUZZ_CHECK(i < 10000, "the slot was not released");
        usleep(1000);
    }
}

// Runs one input under each HTTP mode in turn: run(false) under the classic
// mode, then run(true) under the standard one with the combined access log
// (the targets log nothing at level -1, but what that log keeps of each
// request and response is made all the same).  The mode is set between
// inputs, while no thread serves, as config_read sets it before the start;
// the classic mode is left in force.
template <class RUN>
void undereachmode(RUN &&run) {
    servermode = modeof("classic", "classic");
    run(false);
    servermode = modeof("standard", "combined");
    run(true);
    servermode = modeof("classic", "classic");
}

// The status line's text after the protocol for code under the standard
// mode: the codes a client can get from a target's sandbox.
inline std::string standardstatus(int code) {
    static const struct {
        int code;
        const char *reason;
    } reasons[] = {{200, "OK"},
                   {206, "Partial Content"},
                   {301, "Moved Permanently"},
                   {304, "Not Modified"},
                   {400, "Bad Request"},
                   {403, "Forbidden"},
                   {404, "Not Found"},
                   {413, "Content Too Large"},
                   {416, "Range Not Satisfiable"},
                   {501, "Not Implemented"}};
    for (const auto &r : reasons)
        if (r.code == code) return std::to_string(code) + " " + r.reason;
    return std::to_string(code) + " ?";
}

// The error log takes a line for some inputs; every 4096th input removes it
// so that long runs stay small.
inline void trimlog() {
    static unsigned runs = 0;
    if (++runs % 4096 == 0) unlink((std::string(config.server_etc_dir) + "/error.log").c_str());
}

}  // namespace velmorand::fuzzing
