// Velmorand: a small HTTP/1.0 and HTTP/1.1 server delivered as a shared library.
//
// The host process calls init() once from the working directory that decides
// the server's tree, then accept_loop(); SIGINT, SIGTERM or a direct call of
// server_shutdown() makes accept_loop() return.
//
// This header is installed for embedders and holds two blocks:
//   1. The interface: the records, the globals and the functions a host and
//      the server's own subsystems share.  Stable.
//   2. Host support: what a host needs beyond it to check a configuration
//      before it starts a server and to stop one cleanly.  Stable.
// Everything declared here is defined and exported by the library, so an
// embedder links whatever it calls.  What the library's sources share beyond
// it is in core.h, which is not installed: a block of it exported for the
// subsystems and the tests, none of it an interface.
#pragma once

#include <netinet/in.h>
#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <ctime>

#define VELMORAND_API __attribute__((visibility("default")))

// closeconnect(sid, 1) and printerror end the calling thread's connection by
// unwinding its stack like an exception: destructors run, so descriptors and
// blocks owned by frames on the way are released.  In the server's own
// connection threads the unwinding ends at the thread's loop, which takes the
// next connection; in any other thread it is pthread_exit and ends the
// thread.  A build without exceptions would skip those destructors silently,
// so it is refused.
#if !defined(__cpp_exceptions) && !defined(__EXCEPTIONS)
#error "Velmorand needs exceptions: its connections end by unwinding (an exception, or pthread_exit)"
#endif

namespace velmorand {

// ==== 1. The interface =============================================================

// The server string: banner, Server header, error pages, CGI variables, log lines.
inline constexpr char SERVER_STRING[] = "Velmorand 0.5.1";

// Most connection slots a configuration may ask for: server_maxconn is held to
// 1..MAXSLOTS, and the core's private per-slot state is sized by it.
inline constexpr int MAXSLOTS = 1000;

// The configuration, filled once by config_read() during init() and read-only
// afterwards.  Every text field is NUL-terminated: writers never touch its last byte.
struct CONFIG {
    char config_filename[255];    // path of the file that was opened or created
    char server_base_dir[255];    // base of the tree: the working directory cut at its last "/"
    char server_bin_dir[255];     // base + "/bin"
    char server_cgi_dir[255];     // base + "/cgi-bin": CGI programs
    char server_etc_dir[255];     // base + "/etc": httpd.cfg, access.log, error.log
    char server_htdocs_dir[255];  // base + "/htdocs": the document root
    char server_hostname[64];     // address to listen on; "any" (any case) = every address
    short server_port;            // TCP port, its 16 bits taken unsigned when binding
    short server_loglevel;        // highest access-log level written
    short server_maxconn;         // connection slots; 1..MAXSLOTS once a file was read
    short server_maxidle;         // seconds a connection may wait for its client (<= 0: no limit)
};

// The request record: a heap block owned by its slot, zero-filled for every
// request (the slot keeps the block for its next request and connection).
// in_ fields describe the request, out_ fields the response.
// clang-format off
struct CONNDATA {
    char in_Connection[16];
    int in_ContentLength;         // 0 when absent or negative
    char in_ContentType[128];     // never filled: always empty
    char in_Cookie[1024];
    char in_Host[64];
    char in_IfModifiedSince[64];
    char in_PathInfo[128];        // unused
    char in_Protocol[16];         // third word of the request line, as sent
    char in_QueryString[1024];    // text after the URI's first "?"
    char in_Referer[128];         // unused
    char in_RemoteAddr[16];       // dotted quad of the peer
    int in_RemotePort;            // unused
    char in_RequestMethod[8];     // upper-cased
    char in_RequestURI[1024];     // as received, query part included
    char in_ScriptName[128];      // unused
    char in_UserAgent[128];
    unsigned char in_ConnectionOptions;  // the options every Connection line named (below)
    char in_IfNoneMatch[2048];    // the entity tags of every If-None-Match line, joined by ", "
    char in_IfRange[128];
    char in_Range[128];           // empty unless exactly one Range came and fitted whole
    short out_status;             // 0: no head prepared
    char out_CacheControl[16];
    char out_Connection[16];      // "Keep-Alive" or "Close" (standard: "keep-alive", "close"): decides the loop
    int out_ContentLength;        // -1 until known
    char out_Date[64];
    char out_Expires[64];
    char out_LastModified[64];
    char out_Pragma[16];
    char out_Protocol[16];        // "HTTP/1.1" or "HTTP/1.0"
    char out_Server[128];         // unused: the Server header carries SERVER_STRING
    char out_ContentType[128];
    char out_ReplyData[65536];    // the reply buffer: NUL-terminated text not yet sent
    short out_headdone;           // head sent, or settled that the flush sends none
    short out_bodydone;           // body complete: head carries Content-Length
    short out_flushed;            // some body text already sent
    char envbuf[8192];            // unused
};
// clang-format on

// The options of in_ConnectionOptions: "close" and "keep-alive" (any case)
// among the comma-separated options of any Connection line.
inline constexpr unsigned char CONNECTION_CLOSE = 1;
inline constexpr unsigned char CONNECTION_KEEPALIVE = 2;

// One connection slot.  Free exactly when socket is 0.  A connection thread
// that accepted a client takes the lowest free slot for it and serves it;
// that thread alone writes the slot until it releases it, clearing socket
// last.  socket and id are read across threads (the slot lookup, and the
// accept loop freeing a slot when all are taken), always through
// std::atomic_ref.
// clang-format off
struct CONNECTION {
    pthread_t handle;             // the thread that took the slot; zero while free
    unsigned long id;             // 0 free, 1 taken, then the serving thread's pthread_self()
    short socket;                 // accepted descriptor; 0 marks a free slot
    sockaddr_in ClientAddr;       // peer address as accept delivered it
    time_t ctime;                 // creation of the current request record
    time_t atime;                 // last activity
    char *PostData;               // POST body, NUL-terminated after in_ContentLength bytes
    CONNDATA *dat;                // current request record, or null
};
// clang-format on

// The two ends of a CGI runner's pipes, as one side sees them.
struct pipe_fd {
    int in;
    int out;
};

// Three mutexes initialised by init() for the host; the server never locks them.
struct LOCKS {
    pthread_mutex_t Crypt;
    pthread_mutex_t Global;
    pthread_mutex_t SQL;
};

// clang-format off
extern VELMORAND_API CONFIG config;          // the configuration
extern VELMORAND_API CONNECTION *conn;       // the connection table, server_maxconn entries
extern VELMORAND_API LOCKS Lock;             // initialised, never locked by the server
extern VELMORAND_API char program_name[255]; // the host may put its name here
// clang-format on

// clang-format off
// ---- Server core: start-up, listener, shutdown --------------------------------

VELMORAND_API void init();                       // returns once the server listens; failures end the process
VELMORAND_API int sockinit();                    // binds, listens, installs signals; 0
VELMORAND_API void setsigs();
VELMORAND_API void server_shutdown(int signum = 0);  // stop line, stop flag, listening socket closed; signal-safe
VELMORAND_API int daemon(int nochdir, int noclose);  // the server's own, not the C library's

// ---- Server core: slots, accept loop, connection threads -----------------------

VELMORAND_API int velmorand_getsid();            // the caller's slot, or -1
VELMORAND_API void accept_loop(void *x);         // returns once the stop flag is seen
// Serves slot (intptr_t)x, already holding an accepted socket, on the calling
// thread until its connection ends, then ends the thread; never returns.  The
// server's own connection threads serve their slots without it.
VELMORAND_API unsigned int htloop(void *x);
// exitflag != 0: releases the slot and ends the connection by unwinding, never
// returning: to the thread's loop in the server's own connection threads, by
// pthread_exit elsewhere.  Every frame between the thread's entry and this
// call must allow unwinding: a noexcept frame on the way aborts the process, a
// catch (...) must rethrow, and no destructor or deleter may call it.
// exitflag 0: sends what is left, closes the socket and returns 0; the slot
// stays the caller's, its socket -1 and its client gone, so that nothing
// sent or received on it afterwards reaches a descriptor that reuses the
// number.  closeconnect(sid, 1) then releases it.
VELMORAND_API int closeconnect(int sid, int exitflag);
// The next line from the calling thread's own connection, into buffer (fd
// is not used): at most max bytes, the line's LF included, then a NUL, so
// buffer holds max + 1.  Returns the line's length; once the client has ended
// the stream, minus the length of what came before the end (0: nothing); 0
// when max is 0 or less; -1 when the thread has no slot.  A failed receive,
// or a head not complete within the idle limit, ends the connection as
// closeconnect(sid, 1) does: sgets then does not return.
VELMORAND_API int sgets(char *buffer, int max, int fd);

// ---- Server core: reply buffer and head flushing -------------------------------

VELMORAND_API int prints(const char *format, ...) __attribute__((format(printf, 1, 2)));
VELMORAND_API void flushbuffer(int sid);
VELMORAND_API void flushheader(int sid);

// ---- Server core: logs ----------------------------------------------------------

VELMORAND_API void logaccess(int loglevel, const char *format, ...) __attribute__((format(printf, 2, 3)));
VELMORAND_API void logerror(const char *format, ...) __attribute__((format(printf, 1, 2)));

// ---- Request dispatch -------------------------------------------------------------

VELMORAND_API void dorequest(int sid);

// ---- HTTP protocol ----------------------------------------------------------------

VELMORAND_API int read_header(int sid);          // 0; every refusal ends the connection inside
VELMORAND_API void ReadPOSTData(int sid);
VELMORAND_API void send_header(int sid, int cacheable, int status, const char *title,
                               const char *extra_header, const char *mime_type, int length,
                               time_t mod);
// length is 64-bit so that files of 2 GiB and more carry their true length.
VELMORAND_API void send_fileheader(int sid, int cacheable, int status, const char *title,
                                   const char *extra_header, const char *mime_type,
                                   long long length, time_t mod);
// Sends the error page and ends the connection through closeconnect(sid, 1)
// (unwinding to the thread's loop in the server's own connection threads, by
// pthread_exit elsewhere): the same unwinding rule holds for every caller.
[[noreturn]] VELMORAND_API void printerror(int sid, int status, const char *title, const char *text);
VELMORAND_API const char *get_mime_type(const char *name);

// ---- File serving -------------------------------------------------------------------

VELMORAND_API int sendfile(int sid, char *file);          // decodes and slash-fixes file, then serves it
VELMORAND_API int sendfile_decoded(int sid, char *file);  // 0 sent, -1 refused with nothing sent
VELMORAND_API int dirlist(int sid);                       // 0 answered, -1 refused with nothing sent

// ---- CGI gateway ----------------------------------------------------------------------

VELMORAND_API int cgi_makeargs(int sid, char **args);              // 0, or -1 when a block could not be had
VELMORAND_API int cgi_makeenv(int sid, char **env, char **args);   // 0, or -1 when a block could not be had
VELMORAND_API int cgi_main();                                      // -1 when no process could be made; 0 when its connection persists

// ---- Configuration ----------------------------------------------------------------------

VELMORAND_API int config_read();                 // 0 ready, -1 failure

// ---- Text utilities ------------------------------------------------------------------------

VELMORAND_API void decodeurl(char *pEncoded);
VELMORAND_API int hex2int(const char *pChars);
VELMORAND_API void swapchar(char *string, char oldchar, char newchar);
VELMORAND_API void fixslashes(char *pOriginal);
VELMORAND_API void striprn(char *string);
VELMORAND_API char *strcasestr(const char *src, const char *query);  // bounded: 8191-char text, 63-char pattern
VELMORAND_API int printht(const char *format, ...) __attribute__((format(printf, 1, 2)));
VELMORAND_API int printhex(const char *format, ...) __attribute__((format(printf, 1, 2)));
VELMORAND_API char *strcatf(char *dest, const char *format, ...) __attribute__((format(printf, 2, 3)));
// clang-format on

// ==== 2. Host support ==============================================================

// clang-format off
// What the reader made of one line of httpd.cfg, for the configuration check.
enum CONFIG_VERDICT : int {
    CONFIG_BLANK = 0,       // empty, or a "#" comment
    CONFIG_SET,             // a known key took the value
    CONFIG_NOT_LETTER,      // ignored: does not begin with a letter (leading blank, tab, ...)
    CONFIG_NO_EQUALS,       // ignored: no "="
    CONFIG_UNKNOWN_KEY,     // ignored: the name before "=" is no key (letter case, a tab, a typo)
};

struct CONFIG_LINE {
    int number;             // line of the file, from 1
    int verdict;            // a CONFIG_VERDICT
    const char *text;       // the line as read, CR and LF removed
    const char *key;        // CONFIG_SET, CONFIG_UNKNOWN_KEY: the name before "="
    const char *value;      // CONFIG_SET, CONFIG_UNKNOWN_KEY: the value, spaces and quotes trimmed
    int quoted;             // the value began with a double quote
    const char *problem;    // CONFIG_SET: what the value turns into when that is not what it says, or null
    int error;              // non-zero: the problem makes the configuration wrong, not merely odd
    int unpaired;           // CONFIG_SET: a double quote stands at one end of the value only
    int trailing;           // CONFIG_SET: text follows the closing double quote, and is part of the value
    int refuses;            // CONFIG_SET: the server does not start while this line is in force
    int overrides;          // CONFIG_SET: the earlier line of the same key whose value this one replaces, or 0
};
using config_visit = void (*)(const CONFIG_LINE &line, void *ctx);

// What one reading of the configuration gives: the record config_read()
// fills, the key kept outside it, and what the start makes of them.
struct CONFIG_SETTINGS {
    CONFIG config;
    char mimetypes[255];    // SERVER_MIMETYPES: a mime.types file, or ""
    char httpmode[16];      // SERVER_HTTP_MODE: "classic" (also when unset) or "standard"
    char logformat[16];     // SERVER_LOGFORMAT: "classic" (also when unset) or "combined"
    int httpmodeline;       // the SERVER_HTTP_MODE line in force when it names neither, or 0
    int logformatline;      // the same for SERVER_LOGFORMAT
    int refusedline;        // the SERVER_PORT line in force when the start refuses it, or 0
    char refusedvalue[64];  // its value
    int hostnameline;       // the SERVER_HOSTNAME line in force, or 0 (the default)
    int ignored;            // lines ignored
    int firstignored;       // the first of them
};

// Reads the configuration as config_read() does (same places, same rules,
// the same judgement of each line) into a record of its own, and shows visit
// every line, but never writes a file and leaves config alone, so that a
// running server may check a file.  The pointers in a line live until visit
// returns.  0 a file was read, 1 none was found (the defaults are in
// force), -1 failure.
VELMORAND_API int config_walk(config_visit visit, void *ctx, CONFIG_SETTINGS &into);
// The refusals of the configuration read last: 0 the server may start, or -1
// after saying on standard error (and in the error log) which file, line and
// value stand in the way.  Ignored lines only give a warning on standard error.
VELMORAND_API int config_verify();
// SERVER_MIMETYPES of the configuration read last: a mime.types file, or "".
VELMORAND_API const char *config_mimetypes();
// Reads a mime.types file whose entries extend the built-in table for the
// extensions it does not answer; replaces what an earlier call read.  Called
// by init() before any thread serves.  0, or -1 (errno set) when unreadable.
VELMORAND_API int mimetypes_load(const char *path);
// 0 when the log called name ("access.log", "error.log") in the etc directory
// of k can be appended to (or created), else the errno that stands in the way.
VELMORAND_API int logfile_problem(const CONFIG &k, const char *name);

// Descriptors one connection may hold at once: its socket, a file or a
// directory, the access log its thread holds and an error-log line, a CGI
// program's three pipes (both ends of each until the program has started)
// and the program's pidfd.  No connection is accepted while fewer are free.
inline constexpr int CONNECTION_DESCRIPTORS = 1 + 1 + 2 + 6 + 1;
// Descriptors the server holds whatever its connections do (standard input,
// output and error, the listening socket, the accept loop's two counters,
// the logs' directory and the descriptor kept back for log lines), with
// room for a host's own.
inline constexpr int SERVER_DESCRIPTORS = 16;
// The descriptor limit under which every one of maxconn slots can serve at once.
constexpr long descriptorsneeded(int maxconn) {
    return SERVER_DESCRIPTORS + static_cast<long>(maxconn) * CONNECTION_DESCRIPTORS;
}

// Hands over a listening socket (IPv4, TCP, listening; a service manager's
// passed one) for init to serve on instead of binding SERVER_HOSTNAME and
// SERVER_PORT: called before init.  The socket is made non-blocking, and a
// stop leaves it listening, its queued clients untouched for the next server.
VELMORAND_API void server_uselistener(int fd);
// Called once accept_loop has returned: waits at most seconds (0: not at all)
// while connections are in the middle of a response; those that are not
// (waiting for their client's next request) are not waited for, and the
// stopped server ends every response it sends with the connection.  Each
// response still unfinished then is made to end with a reset when its socket
// closes, as it does when the process exits.  Returns how many were.
VELMORAND_API int server_drain(int seconds);
// Ends the CGI programs still running when the server stops (the host calls
// it once accept_loop has returned): SIGTERM to each program's process group,
// SIGKILL after 3 seconds to what is left; returns once that is done.  A
// program started afterwards is killed as it starts.
VELMORAND_API void cgi_endall();
// clang-format on

}  // namespace velmorand
