// Fuzz target: the CGI argument and environment builders, driven by what a
// client sends.  The input is a request as a client sends it; read_header()
// reads it on a thread of its own over slot 0, as on a connection thread,
// and an accepted request then goes through cgi_makeargs() and cgi_makeenv()
// exactly as the runner calls them (no program is started).
//
// Every input runs under the classic mode and again under the standard one.
// Checks on an accepted request under "/cgi-bin/": both builders succeed; the
// program path is the cgi directory, "/" and a name without "/" or "?"; the
// query argument is the URI's text after its first "?" and the path info
// starts with "/", both cut to 253 characters; the environment holds known
// names only, each once and in the fixed order, every entry within its
// 1022 characters; CONTENT_LENGTH is there exactly for POST; HTTP_HOST holds
// no ":"; every header value is text the client sent; the builders leave
// args[1] and args[2] freed and null.  A URI elsewhere gets nothing.
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../support/socketpair_slot.h"
#include "fuzz_support.h"
#include "velmorand.h"

namespace velmorand::fuzzing {
namespace {

constexpr size_t MAXINPUT = 1 << 14;
constexpr char CGI_DIR[] = "/srv/site/cgi-bin";
constexpr size_t ARGS = 10, ENVS = 50;  // the runner's vector sizes
constexpr size_t ENTRYMAX = 1022;       // characters of one "NAME=value" entry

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
constexpr size_t ENV_NAMES = sizeof ENV_ORDER / sizeof ENV_ORDER[0];

struct RUN {
    const char *input;
    size_t sent;
};

void maketable() {
    if (conn != nullptr) return;
    std::string etc = sandbox() + "/etc";
    makedir(etc);
    testing_support::quietconfig(etc.c_str());
    copyfield(config.server_cgi_dir, CGI_DIR);
    copyfield(config.server_htdocs_dir, "/srv/site/htdocs");
    copyfield(config.server_hostname, "127.0.0.1");
    config.server_port = 8080;
    conn = testing_support::newslottable(1);
    FUZZ_CHECK(conn != nullptr, "calloc of the slot");
}

bool sentbyclient(const RUN &run, const std::string &value) {
    return value.empty() || memmem(run.input, run.sent, value.data(), value.size()) != nullptr;
}

// The value of entry after "NAME=", checked against the order: next is the
// index in ENV_ORDER the name may take at the earliest.
std::string checkentry(const char *entry, size_t &next) {
    FUZZ_CHECK(strlen(entry) <= ENTRYMAX, "an entry of %zu characters", strlen(entry));
    const char *eq = strchr(entry, '=');
    FUZZ_CHECK(eq != nullptr, "an entry without \"=\": \"%.80s\"", entry);
    std::string name(entry, eq);
    while (next < ENV_NAMES && name != ENV_ORDER[next]) ++next;
    FUZZ_CHECK(next < ENV_NAMES, "\"%s\" unknown, repeated or out of order", name.c_str());
    ++next;
    return eq + 1;
}

void checkargs(const CONNDATA &d, char **args) {
    const char *uri = d.in_RequestURI;
    FUZZ_CHECK(args[0] != nullptr, "no program path for \"%s\"", uri);
    size_t dirlen = strlen(CGI_DIR);
    FUZZ_CHECK(strncmp(args[0], CGI_DIR, dirlen) == 0 && args[0][dirlen] == '/',
               "the program path \"%s\" is not in the cgi directory", args[0]);
    FUZZ_CHECK(strpbrk(args[0] + dirlen + 1, "/?") == nullptr, "the program path \"%s\"", args[0]);
    FUZZ_CHECK(strlen(args[0]) <= 253, "a program path of %zu characters", strlen(args[0]));
    const char *query = strchr(uri, '?');
    if (args[1] != nullptr) {
        FUZZ_CHECK(
            query != nullptr && strncmp(args[1], query + 1, strlen(args[1])) == 0 && strlen(args[1]) <= 253,
            "the query argument \"%s\" for \"%s\"", args[1], uri);
    }
    if (args[2] != nullptr) {
        FUZZ_CHECK(args[2][0] == '/' && strlen(args[2]) <= 253 && strstr(uri, args[2]) != nullptr,
                   "the path info \"%s\" for \"%s\"", args[2], uri);
    }
    for (size_t i = 3; i < ARGS; ++i) FUZZ_CHECK(args[i] == nullptr, "args[%zu] set", i);
}

void checkenv(const CONNDATA &d, const RUN &run, char **env) {
    size_t next = 0;
    bool length = false;
    size_t count = 0;
    for (; count < ENVS && env[count] != nullptr; ++count) {
        const char *entry = env[count];
        std::string value = checkentry(entry, next);
        const std::string name(entry, strchr(entry, '='));
        if (name == "CONTENT_LENGTH") {
            length = true;
            FUZZ_CHECK(value == std::to_string(d.in_ContentLength), "CONTENT_LENGTH=%s", value.c_str());
        }
        if (name == "HTTP_HOST")
            FUZZ_CHECK(value.find(':') == std::string::npos, "HTTP_HOST=%s", value.c_str());
        if (name.rfind("HTTP_", 0) == 0 || name == "REQUEST_URI")
            FUZZ_CHECK(sentbyclient(run, value), "%s holds text the client never sent", name.c_str());
        if (name == "SCRIPT_NAME")
            FUZZ_CHECK(value.rfind("/cgi-bin/", 0) == 0 && value.find_first_of("/?", 9) == std::string::npos,
                       "SCRIPT_NAME=%s", value.c_str());
    }
    FUZZ_CHECK(count <= ENV_NAMES, "%zu entries", count);
    FUZZ_CHECK(length == (strcmp(d.in_RequestMethod, "POST") == 0), "CONTENT_LENGTH for a %s",
               d.in_RequestMethod);
}

// The connection thread's part: read the request, build as the runner does,
// check, free, and close as a finished connection does.  Never returns.
void *reader(void *arg) {
    const RUN &run = *static_cast<const RUN *>(arg);
    testing_support::claimslot(conn[0]);
    read_header(0);
    const CONNDATA &d = *conn[0].dat;
    char *args[ARGS] = {};
    char *env[ENVS] = {};
    FUZZ_CHECK(cgi_makeargs(0, args) == 0, "cgi_makeargs failed");
    bool cgi = strncmp(d.in_RequestURI, "/cgi-bin/", 9) == 0;
    if (cgi) checkargs(d, args);
    else
        FUZZ_CHECK(args[0] == nullptr && args[1] == nullptr && args[2] == nullptr,
                   "arguments for a non-CGI URI");
    FUZZ_CHECK(cgi_makeenv(0, env, args) == 0, "cgi_makeenv failed");
    FUZZ_CHECK(args[1] == nullptr && args[2] == nullptr, "query or path info left behind");
    if (cgi) checkenv(d, run, env);
    else FUZZ_CHECK(env[0] == nullptr, "an environment for a non-CGI URI");
    for (char *e : env) free(e);
    for (char *a : args) free(a);
    closeconnect(0, 1);
    return nullptr;
}

}  // namespace
}  // namespace velmorand::fuzzing

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace velmorand::fuzzing;
    namespace support = velmorand::testing_support;
    using velmorand::conn;
    if (size > MAXINPUT) return 0;
    maketable();
    undereachmode([&](bool) {
        support::SLOTPAIR pair;
        FUZZ_CHECK(support::newslotpair(pair), "socketpair: %s", strerror(errno));
        FUZZ_CHECK(support::wireslot(conn[0], pair.server), "calloc of the request record");
        conn[0].ClientAddr.sin_port = htons(40000);
        RUN run{reinterpret_cast<const char *>(data), clientsends(pair.client, data, size, 4 * MAXINPUT)};

        pthread_t thread = startthread(reader, &run);
        receiveall(pair.client);  // a refusal's error page, or nothing
        pthread_join(thread, nullptr);
        close(pair.client);
        FUZZ_CHECK(conn[0].socket == 0 && conn[0].dat == nullptr, "the slot was not released");
    });
    trimlog();
    return 0;
}
