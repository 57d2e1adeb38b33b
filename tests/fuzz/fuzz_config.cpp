// Fuzz target: the configuration reader and its line grammar.  The input
// becomes etc/httpd.cfg of a private tree and config_read() runs with the
// working directory in that tree's bin/, as the host starts, so the real
// search for the file and the real line parser see it.
//
// Checks: the read succeeds and names the file it read; every text field
// keeps its NUL; server_maxconn ends within 1..1000; an input without "="
// leaves every default; a SERVER_PORT line appended after the input wins and
// changes nothing else; a comment line put before the input changes nothing.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "velmorand.h"

namespace velmorand::fuzzing {
namespace {

struct TREE {
    std::string bin;   // working directory of every read
    std::string file;  // etc/httpd.cfg, rewritten for each read
    int home = -1;     // the process's own working directory, returned to after each read
};

const TREE &tree() {
    static TREE t = [] {
        TREE made;
        made.bin = sandbox() + "/bin";
        made.file = sandbox() + "/etc/httpd.cfg";
        makedir(made.bin);
        makedir(sandbox() + "/etc");
        made.home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        FUZZ_CHECK(made.home >= 0, "open(.): %s", strerror(errno));
        return made;
    }();
    return t;
}

// The configuration config_read() makes of text.  The working directory is
// back where it was afterwards, so that libFuzzer's crash files land there.
CONFIG readwith(const std::string &text) {
    const TREE &t = tree();
    writefile(t.file, text.data(), text.size());
    FUZZ_CHECK(chdir(t.bin.c_str()) == 0, "chdir(%s): %s", t.bin.c_str(), strerror(errno));
    int rc = config_read();
    FUZZ_CHECK(fchdir(t.home) == 0, "fchdir: %s", strerror(errno));
    FUZZ_CHECK(rc == 0, "config_read() returned %d", rc);
    return config;
}

const CONFIG &defaults() {
    static const CONFIG d = readwith("");
    return d;
}

void checkfields(const CONFIG &c) {
    FUZZ_CHECK(strcmp(c.config_filename, "../etc/httpd.cfg") == 0, "read \"%.254s\"", c.config_filename);
    FUZZ_CHECK(terminated(c.server_base_dir), "server_base_dir lost its NUL");
    FUZZ_CHECK(terminated(c.server_bin_dir), "server_bin_dir lost its NUL");
    FUZZ_CHECK(terminated(c.server_cgi_dir), "server_cgi_dir lost its NUL");
    FUZZ_CHECK(terminated(c.server_etc_dir), "server_etc_dir lost its NUL");
    FUZZ_CHECK(terminated(c.server_htdocs_dir), "server_htdocs_dir lost its NUL");
    FUZZ_CHECK(terminated(c.server_hostname), "server_hostname lost its NUL");
    FUZZ_CHECK(c.server_maxconn >= 1 && c.server_maxconn <= 1000, "server_maxconn %d", c.server_maxconn);
}

bool same(const CONFIG &a, const CONFIG &b) { return memcmp(&a, &b, sizeof a) == 0; }

}  // namespace
}  // namespace velmorand::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace velmorand::fuzzing;
    using velmorand::CONFIG;
    const CONFIG &base = defaults();
    std::string text(reinterpret_cast<const char *>(data), size);

    CONFIG got = readwith(text);
    checkfields(got);
    if (text.find('=') == std::string::npos)
        FUZZ_CHECK(same(got, base), "an input without \"=\" changed the defaults");

    CONFIG appended = readwith(text + "\nSERVER_PORT = \"8081\"\n");
    FUZZ_CHECK(appended.server_port == 8081, "the last SERVER_PORT line gave %d", appended.server_port);
    appended.server_port = got.server_port;
    FUZZ_CHECK(same(appended, got), "a SERVER_PORT line at the end changed another field");

    CONFIG prefixed = readwith("# comment\n" + text);
    FUZZ_CHECK(same(prefixed, got), "a comment line before the input changed the result");
    return 0;
}
