// Shared by the fuzz targets: the invariant check, private temporary trees
// and the field-termination test.  Everything here is header-only so that a
// target builds from its own file alone, with libFuzzer or with runner.cpp.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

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

}  // namespace velmorand::fuzzing
