// The host program: runs the server in its working directory, whose parent
// holds the tree (bin, cgi-bin, etc, htdocs).
#include <cstdio>
#include <cstring>

#include "velmorand.h"

static void usage(FILE *to) {
    fprintf(to,
            "Usage: velmorand [--daemon]\n"
            "Serves the tree above the working directory (run it from the tree's bin/).\n"
            "  --daemon   detach from the terminal once the server listens\n"
            "  --help     show this text\n"
            "  --version  show the version\n");
}

int main(int argc, char **argv) {
    bool detach = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--daemon") == 0) {
            detach = true;
        } else if (strcmp(argv[i], "--help") == 0) {
            usage(stdout);
            return 0;
        } else if (strcmp(argv[i], "--version") == 0) {
            printf("%s\n", velmorand::SERVER_STRING);
            return 0;
        } else {
            usage(stderr);
            return 2;
        }
    }
    snprintf(velmorand::program_name, sizeof velmorand::program_name, "%s", argv[0]);
    velmorand::init();  // start-up failures end the process here, on the terminal
    if (detach && velmorand::daemon(0, 0) != 0) {
        perror("daemon");
        return 1;
    }
    velmorand::accept_loop(nullptr);
    return 0;
}
