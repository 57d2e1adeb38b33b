// A host program of its own around the Velmorand library.
//
//     embed [SECONDS]
//
// Run it from the bin/ directory of a site tree: init() derives the tree
// (cgi-bin, etc, htdocs) from the working directory and reads etc/httpd.cfg.
// The server runs on a thread of this program; the main thread waits for
// SIGUSR1, or for SECONDS seconds when given (0 or none: no time limit), then
// stops the server itself with server_shutdown(), joins the thread and exits
// 0.  SIGINT and SIGTERM stop it too: the library's own handler stops the
// accept loop, and the thread wakes the main thread when it returns.
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "velmorand.h"

static std::atomic<bool> loop_returned{false};

// The server's thread: serves until the stop flag is seen, then wakes main.
static void serve(pthread_t main_thread) {
    velmorand::accept_loop(nullptr);
    loop_returned = true;
    pthread_kill(main_thread, SIGUSR1);
}

// Blocks until SIGUSR1 arrives or `seconds` pass (0: no limit).
static void wait_for_stop(const sigset_t &usr1, long seconds) {
    if (seconds <= 0) {
        int sig = 0;
        sigwait(&usr1, &sig);
        return;
    }
    timespec limit{seconds, 0};
    sigtimedwait(&usr1, nullptr, &limit);
}

int main(int argc, char **argv) {
    long seconds = argc > 1 ? strtol(argv[1], nullptr, 10) : 0;

    // Blocked before any thread exists, so every thread inherits it and the
    // signal waits for sigwait here.  (CGI programs inherit the mask too.)
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);

    snprintf(velmorand::program_name, sizeof velmorand::program_name, "%s", argv[0]);
    velmorand::init();  // returns once the server listens; failures end the process

    // The exported globals are the host's to read.
    printf("embed: serving %s on port %u, stop with SIGUSR1", velmorand::config.server_htdocs_dir,
           static_cast<unsigned short>(velmorand::config.server_port));
    if (seconds > 0) printf(" or after %ld s", seconds);
    printf("\n");
    fflush(stdout);

    std::thread server(serve, pthread_self());
    wait_for_stop(usr1, seconds);
    if (!loop_returned) velmorand::server_shutdown();  // not yet stopped by SIGINT/SIGTERM
    server.join();

    printf("embed: stopped\n");
    return 0;
}
