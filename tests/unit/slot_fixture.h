// A GoogleTest fixture around one connection slot wired to a socketpair (built
// as in ../support/socketpair_slot.h), for unit tests of everything that
// writes to a client: prints and its escaping variants, the head flush, the
// response heads, the file sender and the CGI builders.  The test thread owns slot 0 (its pthread_self() is
// the slot's id), the slot's socket is one end of the pair and the test reads the client's bytes from the
// other end.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "../support/socketpair_slot.h"
#include "velmorand.h"

namespace velmorand::testing_support {

class SlotTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_config_ = config;
        saved_conn_ = conn;
        // Logs go to a private directory, never to a path derived from "".
        char tmpl[] = "velmorand-slot-XXXXXX";
        std::string pattern = (std::filesystem::temp_directory_path() / tmpl).string();
        std::vector<char> path(pattern.begin(), pattern.end());
        path.push_back('\0');
        ASSERT_NE(mkdtemp(path.data()), nullptr) << strerror(errno);
        logdir_ = path.data();
        quietconfig(logdir_.c_str());
        conn = newslottable(1);
        ASSERT_NE(conn, nullptr);
        rewire();
    }

    void TearDown() override {
        if (conn != nullptr) {
            release();
            free(conn);
        }
        conn = saved_conn_;
        config = saved_config_;
        std::error_code ec;
        std::filesystem::remove_all(logdir_, ec);
    }

    // Slot 0 afresh on a new socketpair, owned by the test thread: for a row
    // of a table after a function that ended the previous connection.
    void rewire() {
        release();
        SLOTPAIR pair;
        ASSERT_TRUE(newslotpair(pair)) << strerror(errno);
        server_fd_ = pair.server;
        peer_ = pair.client;
        // Room for a whole reply buffer in flight, so single-threaded tests never block.
        int big = 4 << 20;
        if (setsockopt(server_fd_, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) != 0)
            setsockopt(server_fd_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
        ASSERT_TRUE(wireslot(conn[0], server_fd_));
        claimslot(conn[0]);
    }

    CONNDATA &dat() { return *conn[0].dat; }

    // Everything the client end has received so far, without waiting.
    std::string drain() {
        std::string got;
        char buf[65536];
        for (;;) {
            ssize_t n = recv(peer_, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

    // Everything until the server end is closed; gives up after timeout_ms of silence.
    std::string read_to_eof(int timeout_ms = 5000) {
        std::string got;
        char buf[65536];
        for (;;) {
            pollfd p{peer_, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0) {
                ADD_FAILURE() << "the server end was not closed within " << timeout_ms << " ms";
                break;
            }
            ssize_t n = recv(peer_, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }

    // Bytes a client would send: written into the server end's receive queue.
    void client_sends(const std::string &bytes) {
        ASSERT_EQ(send(peer_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }

    void client_closes() {
        close(peer_);
        peer_ = -1;
    }

    int server_fd_ = -1;
    int peer_ = -1;

private:
    // Frees slot 0's blocks and closes both ends, unless a function that
    // ended the connection closed the server end and zeroed the slot already.
    void release() {
        if (server_fd_ >= 0) {
            bool still_open = conn[0].socket == server_fd_;
            freeslot(conn[0]);
            if (still_open) close(server_fd_);
            server_fd_ = -1;
        }
        if (peer_ >= 0) close(peer_);
        peer_ = -1;
    }

    CONFIG saved_config_{};
    CONNECTION *saved_conn_ = nullptr;
    std::string logdir_;
};

// Seconds since the epoch of an HTTP date, or -1 if the text is not one.
inline time_t parse_http_date(const std::string &text) {
    tm parts{};
    const char *end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &parts);
    if (end == nullptr || *end != '\0') return -1;
    return timegm(&parts);
}

// Splits a head ending in an empty line into its lines (without CR LF).
inline std::vector<std::string> head_lines(const std::string &head) {
    std::vector<std::string> lines;
    size_t pos = 0;
    for (;;) {
        size_t eol = head.find("\r\n", pos);
        if (eol == std::string::npos || eol == pos) break;
        lines.push_back(head.substr(pos, eol - pos));
        pos = eol + 2;
    }
    return lines;
}

// Runs body on a thread of its own that takes slot 0 over, then ends the
// connection with closeconnect(0, 1), which releases the slot (a client
// counted as gone with it) and ends the thread.  body records what it saw
// for the test thread to check: a check inside would be cut short if body
// ended the thread itself.
template <typename BODY>
void onconnectionthread(BODY &body) {
    auto run = [](void *arg) -> void * {
        conn[0].id = static_cast<unsigned long>(pthread_self());
        (*static_cast<BODY *>(arg))();
        closeconnect(0, 1);
        return nullptr;
    };
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, run, &body), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

}  // namespace velmorand::testing_support
