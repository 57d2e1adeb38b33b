// CGI gateway: the argument vector and the environment a program gets, built
// from the request record, the configuration and the server's own PATH.  One
// base request (a GET of /cgi-bin/env.cgi without headers) and per-row
// changes to it; each row says what differs from the base's arguments and
// environment, and the entries must come in their fixed order.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "slot_fixture.h"
#include "velmorand.h"

namespace velmorand {
namespace {

using testing_support::SlotTest;

// Runs the CGI argument builder and then the environment builder on slot 0 of the socketpair
// fixture, and compares their output with expected lists. Each table row resets the slot, the
// configuration and PATH, applies its own change, calls cgi_makeargs, then hands the same argument
// array to cgi_makeenv. The expected environment is the base map with the row's differences merged
// in, laid out in the order of ENV_ORDER. A separate test covers a URI that yields neither
// arguments nor environment.
constexpr const char *SERVER_PATH = "/usr/local/bin:/usr/bin:/bin";
constexpr const char *CGI_DIR = "/srv/site/cgi-bin";

// The order in which the environment's names appear, each at most once.
const char *const ENV_ORDER[] = {
    "CONTENT_LENGTH",    "CONTENT_TYPE",    "DOCUMENT_ROOT",
    "GATEWAY_INTERFACE", "HTTP_CONNECTION", "HTTP_COOKIE",
    "HTTP_HOST",         "HTTP_USER_AGENT", "PATH",
    "PATH_INFO",         "QUERY_STRING",    "REMOTE_ADDR",
    "REMOTE_PORT",       "REQUEST_METHOD",  "REQUEST_URI",
    "SCRIPT_FILENAME",   "SCRIPT_NAME",     "SERVER_NAME",
    "SERVER_PORT",       "SERVER_PROTOCOL", "SERVER_SIGNATURE",
    "SERVER_SOFTWARE",
};

// The base request's environment, by name.
std::map<std::string, std::string> baseenv() {
    // CONTENT_LENGTH, CONTENT_TYPE and PATH_INFO are left out, so a row that expects them must add
    // them. The HTTP_ entries are present but empty, because a header the client did not send
    // still gets its entry.
    return {
        {"DOCUMENT_ROOT", "/srv/site/htdocs"},
        {"GATEWAY_INTERFACE", "CGI/1.1"},
        {"HTTP_CONNECTION", ""},
        {"HTTP_COOKIE", ""},
        {"HTTP_HOST", ""},
        {"HTTP_USER_AGENT", ""},
        {"PATH", SERVER_PATH},
        {"QUERY_STRING", ""},
        {"REMOTE_ADDR", "127.0.0.1"},
        {"REMOTE_PORT", "40000"},
        {"REQUEST_METHOD", "GET"},
        {"REQUEST_URI", "/cgi-bin/env.cgi"},
        {"SCRIPT_FILENAME", std::string(CGI_DIR) + "/env.cgi"},
        {"SCRIPT_NAME", "/cgi-bin/env.cgi"},
        {"SERVER_NAME", "127.0.0.1"},
        {"SERVER_PORT", "8080"},
        {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"SERVER_SIGNATURE", "<ADDRESS>Velmorand 0.5.1</ADDRESS>"},
        {"SERVER_SOFTWARE", "Velmorand 0.5.1"},
    };
}

using ENTRY = std::pair<std::string, std::optional<std::string>>;  // nullopt: the entry is absent

// One case of the table, stated as a difference from the base request, so that a row lists just
// what its change affects.
struct Row {
    const char *what;
    // A std::function rather than a plain function pointer, since some rows capture the long
    // strings of the test body by reference.
    std::function<void(CONNECTION &)> change;      // applied to the base request and configuration
    // Must hold exactly three entries, program path, query and path info; nullopt stands for a
    // null pointer, which is not the same as an empty string.
    std::vector<std::optional<std::string>> args;  // args[0..2] after cgi_makeargs
    std::vector<ENTRY> env;                        // entries that differ from the base's
    bool nopath = false;                           // the server runs without PATH
};

// Adds the base request and control over PATH to the slot fixture, which restores the
// configuration and the slot table but not the process environment.
class CgiBuilders : public SlotTest {
protected:
    // Puts PATH back if serverpath ever changed it, then must call the fixture's own TearDown,
    // which this override would otherwise replace.
    void TearDown() override {
        if (saved_path_) setenv("PATH", saved_path_->c_str(), 1);
        SlotTest::TearDown();
    }

    // The base request in slot 0 and the base configuration.
    void base() {
        // Rows share one slot, so whatever an earlier row wrote has to be wiped here. The record
        // is zeroed whole, but of the configuration and the peer address just the fields assigned
        // below are reset; a row that changes another one would leak into the rows after it.
        CONNDATA &d = dat();
        memset(&d, 0, sizeof d);
        d.out_ContentLength = -1;
        copyfield(d.in_RequestMethod, "GET");
        copyfield(d.in_RequestURI, "/cgi-bin/env.cgi");
        copyfield(d.in_Protocol, "HTTP/1.1");
        copyfield(d.in_RemoteAddr, "127.0.0.1");
        conn[0].ClientAddr.sin_port = htons(40000);
        copyfield(config.server_cgi_dir, CGI_DIR);
        copyfield(config.server_htdocs_dir, "/srv/site/htdocs");
        copyfield(config.server_hostname, "127.0.0.1");
        config.server_port = 8080;
    }

    // Sets PATH to the fixed SERVER_PATH, so that the expected entry does not depend on the
    // machine, or removes it.
    void serverpath(bool present) {
        // Saves on the first call alone: by the second row PATH already holds the test's own
        // value, and saving again would lose the real one.
        if (!saved_path_) {
            const char *path = getenv("PATH");
            saved_path_ = path != nullptr ? path : "";
        }
        if (present) setenv("PATH", SERVER_PATH, 1);
        else unsetenv("PATH");
    }

private:
    std::optional<std::string> saved_path_;
};

// Merges the row's differences into the base map: a value adds or replaces an entry, nullopt
// removes it, as the row without PATH does.
std::vector<std::string> expectedenv(const Row &row) {
    std::map<std::string, std::string> values = baseenv();
    for (const ENTRY &entry : row.env) {
        if (entry.second) values[entry.first] = *entry.second;
        else values.erase(entry.first);
    }
    // The map sorts by name, so the order is taken from ENV_ORDER instead. Each name is erased
    // once handled, and what remains is a name the list lacks.
    std::vector<std::string> env;
    for (const char *name : ENV_ORDER) {
        auto it = values.find(name);
        if (it != values.end()) env.push_back(it->first + "=" + it->second);
        values.erase(name);
    }
    // The message calls begin() on the map, which is fine because GoogleTest evaluates it just on
    // failure, when the map is not empty.
    EXPECT_TRUE(values.empty()) << "an expected name missing from ENV_ORDER: " << values.begin()->first;
    return env;
}

// Turns a C string into an optional, so that null and "" compare as different and a null pointer
// never reaches std::string.
std::optional<std::string> text(const char *p) {
    return p != nullptr ? std::optional<std::string>(p) : std::nullopt;
}

TEST_F(CgiBuilders, ArgumentsAndEnvironmentFromTheRequest) {
    const std::string program = std::string(CGI_DIR) + "/env.cgi";
    // Long enough to pass the 253-character limit: "/srv/site/cgi-bin/" takes 18 characters, so
    // 235 of the 300 remain in the program path, while REQUEST_URI and SCRIPT_NAME keep them all.
    const std::string longname(300, 'n');
    // With the URI "/cgi-bin/e?" the name and its "?" use 2 of the 253 characters, which leaves
    // 251 of the 400 for the query.
    const std::string longquery(400, 'q');
    // "HTTP_COOKIE=" takes 12 of an entry's 1022 characters, so 1010 of these are expected to
    // survive.
    const std::string cookie(1023, 'c');
    const std::nullopt_t none = std::nullopt;
    const Row rows[] = {
        {"the base request: a GET without headers", [](CONNECTION &) {}, {program, none, none}, {}},
        {"every header, path info and a query; the Host port is cut",
         [](CONNECTION &c) {
             // The escape %20 is expected to stay undecoded, and path info to end at the "?",
             // although the query holds a slash too.
             copyfield(c.dat->in_RequestURI, "/cgi-bin/env.cgi/a%20b/c?x=1&y=/2");
             copyfield(c.dat->in_Host, "example.org:8080");
             copyfield(c.dat->in_Cookie, "k=v; k2=v2");
             copyfield(c.dat->in_UserAgent, "TestAgent/1.0");
             copyfield(c.dat->in_Connection, "Keep-Alive");
         },
         {program, "x=1&y=/2", "/a%20b/c"},
         {{"HTTP_CONNECTION", "Keep-Alive"},
          {"HTTP_COOKIE", "k=v; k2=v2"},
          {"HTTP_HOST", "example.org"},
          {"HTTP_USER_AGENT", "TestAgent/1.0"},
          {"PATH_INFO", "/a%20b/c"},
          {"QUERY_STRING", "x=1&y=/2"},
          {"REQUEST_URI", "/cgi-bin/env.cgi/a%20b/c?x=1&y=/2"}}},
        {"POST: length and type first; a slash in the query is no path info",
         [](CONNECTION &c) {
             copyfield(c.dat->in_RequestMethod, "POST");
             copyfield(c.dat->in_RequestURI, "/cgi-bin/env.cgi?a/b");
             copyfield(c.dat->in_Host, "127.0.0.1");
             c.dat->in_ContentLength = 5;
         },
         {program, "a/b", none},
         // The request reader keeps no Content-Type: the entry is there, empty.
         {{"CONTENT_LENGTH", "5"},
          {"CONTENT_TYPE", ""},
          {"HTTP_HOST", "127.0.0.1"},
          {"QUERY_STRING", "a/b"},
          {"REQUEST_METHOD", "POST"},
          {"REQUEST_URI", "/cgi-bin/env.cgi?a/b"}}},
        {"path info without a query",
         [](CONNECTION &c) { copyfield(c.dat->in_RequestURI, "/cgi-bin/env.cgi/x/y"); },
         {program, none, "/x/y"},
         {{"PATH_INFO", "/x/y"}, {"REQUEST_URI", "/cgi-bin/env.cgi/x/y"}}},
        {"only the first ':' of Host cuts",
         [](CONNECTION &c) { copyfield(c.dat->in_Host, "a:b:c"); },
         {program, none, none},
         {{"HTTP_HOST", "a"}}},
        {"a 1023-character cookie is cut to the 1022 characters of an entry",
         [&](CONNECTION &c) { copyfield(c.dat->in_Cookie, cookie.c_str()); },
         {program, none, none},
         {{"HTTP_COOKIE", cookie.substr(0, 1022 - strlen("HTTP_COOKIE="))}}},
        {"a port above 32767 reads as a positive number",
         [](CONNECTION &) { config.server_port = static_cast<short>(40000 - 65536); },
         {program, none, none},
         {{"SERVER_PORT", "40000"}}},
        {"the peer's port in host order",
         [](CONNECTION &c) { c.ClientAddr.sin_port = htons(1); },
         {program, none, none},
         {{"REMOTE_PORT", "1"}}},
        {"backslashes of the cgi directory become slashes in the program path",
         [](CONNECTION &) { copyfield(config.server_cgi_dir, "C:\\site\\cgi-bin"); },
         {"C:/site/cgi-bin/env.cgi", none, none},
         {{"SCRIPT_FILENAME", "C:/site/cgi-bin/env.cgi"}}},
        {"a program name of 300 characters: the program path keeps 253 characters in all",
         [&](CONNECTION &c) { copyfield(c.dat->in_RequestURI, ("/cgi-bin/" + longname).c_str()); },
         {(std::string(CGI_DIR) + "/" + longname).substr(0, 253), none, none},
         {{"REQUEST_URI", "/cgi-bin/" + longname},
          {"SCRIPT_FILENAME", (std::string(CGI_DIR) + "/" + longname).substr(0, 253)},
          {"SCRIPT_NAME", "/cgi-bin/" + longname}}},
        {"a query of 400 characters: the argument and QUERY_STRING keep 253 minus the name",
         [&](CONNECTION &c) { copyfield(c.dat->in_RequestURI, ("/cgi-bin/e?" + longquery).c_str()); },
         {std::string(CGI_DIR) + "/e", longquery.substr(0, 253 - 2), none},
         {{"QUERY_STRING", longquery.substr(0, 253 - 2)},
          {"REQUEST_URI", "/cgi-bin/e?" + longquery},
          {"SCRIPT_FILENAME", std::string(CGI_DIR) + "/e"},
          {"SCRIPT_NAME", "/cgi-bin/e"}}},
        {"the cgi directory itself",
         [](CONNECTION &c) { copyfield(c.dat->in_RequestURI, "/cgi-bin/"); },
         {std::string(CGI_DIR) + "/", none, none},
         {{"REQUEST_URI", "/cgi-bin/"},
          {"SCRIPT_FILENAME", std::string(CGI_DIR) + "/"},
          {"SCRIPT_NAME", "/cgi-bin/"}}},
        {"without PATH in the server's environment the entry is absent",
         [](CONNECTION &) {},
         {program, none, none},
         {{"PATH", none}},
         true},
    };
    // The order matters: the base first, the row's change last, so that the change overrides the
    // base.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        base();
        serverpath(!row.nopath);
        row.change(conn[0]);

        // Zeroed because unused places must be null: the loop over env stops at the first null,
        // and the frees at the end pass over the rest.
        char *args[10] = {};
        char *env[50] = {};
        ASSERT_EQ(cgi_makeargs(0, args), 0);
        ASSERT_EQ(row.args.size(), 3u);
        // Compared before cgi_makeenv runs, since the query and path info are gone afterwards.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(text(args[i]), row.args[i]) << "args[" << i << "]";
        ASSERT_EQ(cgi_makeenv(0, env, args), 0);
        std::vector<std::string> got;
        for (char **e = env; *e != nullptr; ++e) got.push_back(*e);
        // Comparing whole vectors also catches a wrong order, a duplicate or an extra entry.
        EXPECT_EQ(got, expectedenv(row));

        // The environment builder frees the query and path info, and leaves
        // the program path to the caller.
        EXPECT_EQ(args[1], nullptr);
        EXPECT_EQ(args[2], nullptr);
        EXPECT_EQ(text(args[0]), row.args[0]);
        // Frees the full arrays, as free(nullptr) does nothing; the query and path info were
        // checked to be null above, so they are not freed twice.
        for (char *e : env) free(e);
        for (char *a : args) free(a);
    }
}

// Both builders report success with 0 yet leave their arrays untouched, unlike "/cgi-bin/" with
// its slash, which the table expects to yield the directory as program path. With each pointer
// expected to be null, there is nothing to free.
TEST_F(CgiBuilders, AUriOutsideTheCgiDirectoryGetsNothing) {
    base();
    copyfield(dat().in_RequestURI, "/cgi-bin");  // no slash after the directory name
    char *args[10] = {};
    char *env[50] = {};
    EXPECT_EQ(cgi_makeargs(0, args), 0);
    EXPECT_EQ(cgi_makeenv(0, env, args), 0);
    for (char *a : args) EXPECT_EQ(a, nullptr);
    for (char *e : env) EXPECT_EQ(e, nullptr);
}

}  // namespace
}  // namespace velmorand
