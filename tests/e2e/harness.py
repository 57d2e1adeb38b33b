"""Shared end-to-end harness: a throw-away site tree around the real host.

Every test starts the host executable (env VELMORAND_BIN) with its working
directory in the bin/ folder of a fresh temporary tree, so the server derives
its whole tree (etc/, htdocs/, cgi-bin/) from there, exactly as a user's start
does.  Everything the server prints is captured; the process is killed by its
PID when the site closes, whatever the test did, and the tree is removed unless
VELMORAND_KEEP_TREES=1.

Wire helpers speak raw bytes over loopback sockets: a test sends exactly the
bytes it means and compares exactly the bytes it gets.

Closing a site checks what the server left behind: a sanitizer report on its
standard error, or an error-log line the test did not declare with
Site.expect_error(regex), fails the test.  SharedSiteCase is the base class
for tests that share one running site per class.
"""

import atexit
import ctypes
import fcntl
import grp
import os
import pathlib
import pwd
import random
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import weakref

SERVER_STRING = "Velmorand 0.5.1"
HOST = "127.0.0.1"
KEEP_TREES = os.environ.get("VELMORAND_KEEP_TREES") == "1"
# VELMORAND_TEST_HTTP_MODE=standard starts every Site that names no http_mode
# (and has no raw_cfg) under SERVER_HTTP_MODE = "standard", so a whole test
# file runs under that setting; unset, sites run under the default.
TEST_HTTP_MODE = os.environ.get("VELMORAND_TEST_HTTP_MODE") or None

# "%a, %d %b %Y %H:%M:%S GMT" as the server formats every HTTP date.
HTTP_DATE = r"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT"
HTTP_DATE_RE = re.compile(HTTP_DATE)
# Log time stamp "%b %d %H:%M:%S" (local time), then the two line layouts.
LOG_STAMP = r"(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d\d \d\d:\d\d:\d\d"
ACCESS_LINE_RE = re.compile(r"(" + LOG_STAMP + r") - \[(-?\d+)\] (.*)")
ERROR_LINE_RE = re.compile(r"(" + LOG_STAMP + r") - (.*)")

# One line of the combined access log:
#   ADDRESS - - [dd/Mon/yyyy:HH:MM:SS +zzzz] "REQUEST" STATUS BYTES "REFERER" "USER-AGENT"
# where the quoted fields hold no '"' (the server writes it as \x22).
COMBINED_STAMP = r"\d\d/(?:Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}"
COMBINED_LINE_RE = re.compile(r'(\d+\.\d+\.\d+\.\d+) - - \[(' + COMBINED_STAMP +
                              r')\] "([^"]*)" (\d{3}) (\d+|-) "([^"]*)" "([^"]*)"')
# The classic access-log lines other than the requests', which the combined
# format writes to error.log instead.
MOVED_BY_COMBINED = (r"^Starting Velmorand ", r"^Stopping Velmorand ", r"^Creating configuration file\.\.\.$",
                     r"^Executing CGI \[", r"^New client \[", r"^Closing \[")

CLONE_NEWNET = 0x40000000

# The error line every not-found page writes: "<address> - Incorrect function call '<uri>'"
# (a long URI is cut with the line, closing quote included).
NOT_FOUND_ERROR = r"^\d+\.\d+\.\d+\.\d+ - Incorrect function call '"

_live_sites = set()


def host_binary():
    """Path of the host executable: VELMORAND_BIN, else <source>/build/velmorand."""
    path = os.environ.get("VELMORAND_BIN")
    if not path:
        source = os.environ.get("VELMORAND_SOURCE") or str(pathlib.Path(__file__).resolve().parents[2])
        path = os.path.join(source, "build", "velmorand")
    return os.path.abspath(path)


def host_uses_address_sanitizer():
    """Whether the host was built with AddressSanitizer, whose own allocations
    fail first under a tight address-space limit."""
    out = subprocess.run(["readelf", "-d", host_binary()], capture_output=True, check=True).stdout
    return b"libasan" in out


# Ports handed out by any test process on this machine, each held by a lock
# on its own file until the process ends: ctest runs many test files side by
# side, and a port one of them stopped listening on must not become another's.
_PORT_LOCKS = pathlib.Path(tempfile.gettempdir()) / "velmorand-e2e-ports"
_held_ports = []


def _reserve(port):
    _PORT_LOCKS.mkdir(exist_ok=True)
    fd = os.open(_PORT_LOCKS / str(port), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(fd)
        return False
    _held_ports.append(fd)
    return True


def free_port(low=20000, high=32767):
    """A loopback TCP port that is free right now and given to no other test.

    The default range lies below the kernel's ephemeral ports, so the many
    client sockets of other tests never hold a server's port.
    """
    for _ in range(500):
        port = random.randint(low, high)
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            try:
                s.bind((HOST, port))
            except OSError:
                continue
        if _reserve(port):
            return port
    raise RuntimeError("no free port in %d..%d" % (low, high))


def signed16(port):
    """The port as the server prints it: the port itself, its 16 bits unsigned."""
    return port


def by_mode(classic, standard, mode=TEST_HTTP_MODE):
    """What a test expects where the HTTP modes differ by design (status
    lines, keep-alive, framing, a program's head): classic's value under the
    classic mode, standard's under the standard one; the mode is the sites'
    default (VELMORAND_TEST_HTTP_MODE) unless given.  Everything else a test
    checks holds under both."""
    return standard if mode == "standard" else classic


# What follows a body beyond its length: CR LF CR LF under classic (after a
# file, outside its Content-Length; inside a page's), nothing under standard.
TRAILER = by_mode(b"\r\n\r\n", b"")


def get(uri, *headers, protocol=b"HTTP/1.0"):
    """The bytes of a GET request for `uri` with the given header lines (bytes, no CR LF)."""
    return b"GET " + uri + b" " + protocol + b"\r\n" + b"".join(h + b"\r\n" for h in headers) + b"\r\n"


def not_found_body(escaped_uri):
    """The not-found page's body for a URI, as the page shows it (HTML-escaped)."""
    return (b"<BR><CENTER>The file or function '" + escaped_uri +
            b"' could not be found.</CENTER>\n\r\n\r\n")


def error_page(status, title, text):
    """The body of an error page: the status and title in the heading, then the text."""
    return (b"<HTML><HEAD><TITLE>%d %s</TITLE></HEAD>\n"
            b"<BODY BGCOLOR=#F0F0F0 TEXT=#000000 LINK=#0000FF ALINK=#0000FF VLINK=#0000FF>\n"
            b"<H1>%d %s</H1>\n%s\n<HR>\n<ADDRESS>" + SERVER_STRING.encode() + b"</ADDRESS>\n</BODY></HTML>\n"
            ) % (status, title, status, title, text)


# Bytes read from a socket beyond the response a test asked for: the next
# pipelined response may arrive in the same receive.  Kept per socket for the
# next read; the entry goes when the socket does.
_leftover = weakref.WeakKeyDictionary()


def _take_leftover(sock):
    return _leftover.pop(sock, b"")


def recv_until_close(sock, timeout=5.0):
    """Read until the peer closes or `timeout` seconds pass: (bytes, closed).

    A reset counts as a close; the bytes that arrived before it are kept.
    Bytes an earlier recv_response read ahead on this socket come first.
    """
    data, how = recv_until_end(sock, timeout)
    return data, how != "open"


def recv_until_end(sock, timeout=5.0):
    """Read until the connection ends or `timeout` seconds pass: (bytes, how),
    how being "eof" for a clean close, "reset" for a reset (a response the
    server cut), "open" when it is still open.  Bytes an earlier
    recv_response read ahead on this socket come first."""
    deadline = time.monotonic() + timeout
    chunks = [_take_leftover(sock)]
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return b"".join(chunks), "open"
        sock.settimeout(left)
        try:
            data = sock.recv(65536)
        except socket.timeout:
            return b"".join(chunks), "open"
        except (ConnectionResetError, BrokenPipeError):
            return b"".join(chunks), "reset"
        if not data:
            return b"".join(chunks), "eof"
        chunks.append(data)


def recv_response(sock, timeout=5.0):
    """Read exactly one response from a connection that may stay open.

    The head is read up to its empty line; a Content-Length body is then read
    to its length, a chunked one to its last chunk, otherwise the body runs
    until the peer closes (a 204 or 304 response has none).  Returns the
    raw bytes of the response (head and body).  Bytes beyond it (the start of
    the next pipelined response) stay with the socket for the next read.
    """
    deadline = time.monotonic() + timeout
    data = _take_leftover(sock)
    while b"\r\n\r\n" not in data:
        chunk = _recv_some(sock, deadline)
        if not chunk:
            raise AssertionError("connection ended inside a response head: %r" % data)
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")[1:]
    length = header(lines, "Content-Length")
    if head.split(b" ", 2)[1:2] in ([b"204"], [b"304"]):
        length = b"0"  # no body, whatever length its head names
    if (header(lines, "Transfer-Encoding") or b"").lower() == b"chunked":
        while True:
            try:
                want = len(head) + 4 + chunked_length(body)
                break
            except _Incomplete:
                chunk = _recv_some(sock, deadline)
                if not chunk:
                    raise AssertionError("connection ended inside a chunked body: %r" % data[-200:])
                data += chunk
                body = data[len(head) + 4:]
    elif length is None:
        rest, _ = recv_until_close(sock, max(0.0, deadline - time.monotonic()))
        return data + rest
    else:
        want = len(head) + 4 + int(length)
    while len(data) < want:
        chunk = _recv_some(sock, deadline)
        if not chunk:
            raise AssertionError("connection ended inside a body: %r" % data)
        data += chunk
    if len(data) > want:
        _leftover[sock] = data[want:]
    return data[:want]


class _Incomplete(Exception):
    """A chunked body that has not arrived whole yet."""


def _chunks(body):
    """The chunks of a chunked body, strictly framed (hexadecimal sizes
    without extensions, CR LF after each, the last chunk without trailer
    fields): (list of data, bytes the framing took).  Raises _Incomplete
    when more bytes are needed, AssertionError when the framing is wrong."""
    pos, pieces = 0, []
    while True:
        end = body.find(b"\r\n", pos)
        if end < 0:
            if len(body) - pos > 18:
                raise AssertionError("a chunk size line that does not end: %r" % body[pos:pos + 40])
            raise _Incomplete()
        size = body[pos:end]
        if not re.fullmatch(rb"[0-9a-f]{1,16}", size):
            raise AssertionError("a chunk size that is not lower-case hexadecimal: %r" % size)
        n = int(size, 16)
        start = end + 2
        if n == 0:
            if len(body) < start + 2:
                raise _Incomplete()
            if body[start:start + 2] != b"\r\n":
                raise AssertionError("the last chunk is not followed by CR LF: %r" % body[start:start + 40])
            return pieces, start + 2
        if len(body) < start + n + 2:
            raise _Incomplete()
        if body[start + n:start + n + 2] != b"\r\n":
            raise AssertionError("a chunk's data is not followed by CR LF: %r" % body[start + n:start + n + 40])
        pieces.append(body[start:start + n])
        pos = start + n + 2


def chunked_length(body):
    """Bytes a whole chunked body takes at the start of `body`, its last chunk included."""
    return _chunks(body)[1]


def dechunk(body):
    """The data of a chunked body that must be exactly `body`: nothing may follow its last chunk."""
    try:
        pieces, used = _chunks(body)
    except _Incomplete:
        raise AssertionError("a chunked body without its last chunk: %r" % body[-200:]) from None
    if used != len(body):
        raise AssertionError("bytes after the last chunk: %r" % body[used:used + 40])
    return b"".join(pieces)


def recv_file_reply(sock, timeout=5.0):
    """Read one file response and the CR LF CR LF that the connection loop
    sends after a file's bytes (outside its Content-Length), from a
    connection that may stay open: the raw bytes of both.  Bytes beyond them
    stay with the socket for the next read."""
    deadline = time.monotonic() + timeout
    reply = recv_response(sock, timeout)
    data = _take_leftover(sock)
    while len(data) < 4:
        chunk = _recv_some(sock, deadline)
        if not chunk:
            raise AssertionError("connection ended before the end of a file response: %r" % reply)
        data += chunk
    if data[:4] != b"\r\n\r\n":
        raise AssertionError("a file response not followed by CR LF CR LF: %r" % data[:20])
    if len(data) > 4:
        _leftover[sock] = data[4:]
    return reply + data[:4]


def _recv_some(sock, deadline):
    left = deadline - time.monotonic()
    if left <= 0:
        raise AssertionError("timed out waiting for the server")
    sock.settimeout(left)
    try:
        return sock.recv(65536)
    except socket.timeout:
        raise AssertionError("timed out waiting for the server") from None
    except ConnectionResetError:
        return b""


def split_response(data):
    """(status line, [header lines in order], body), all bytes, CR LF removed."""
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        raise AssertionError("no complete response head in %r" % data[:2000])
    lines = head.split(b"\r\n")
    return lines[0], lines[1:], body


def header(lines, name):
    """Value of the first header line called `name` (any case), or None."""
    prefix = name.lower().encode() + b":"
    for line in lines:
        if line.lower().startswith(prefix):
            return line[len(prefix):].strip()
    return None


def wait_until(predicate, timeout=5.0, step=0.05):
    """Poll `predicate` until it is true or `timeout` passes; its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def run_host(args, cwd, timeout=10):
    """Run the host to completion (for options that do not serve)."""
    return subprocess.run([host_binary(), *args], cwd=cwd, stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout)


def listening_pid(port):
    """PID of the process that holds a listening socket on `port`, or None.

    Needed after --daemon, when the serving process is a child of the one
    the test started.
    """
    inodes = set()
    with open("/proc/net/tcp") as f:
        next(f)
        for row in f:
            fields = row.split()
            if fields[3] == "0A" and int(fields[1].split(":")[1], 16) == port:
                inodes.add(fields[9])
    if not inodes:
        return None
    targets = {"socket:[%s]" % i for i in inodes}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            for fd in os.listdir("/proc/%s/fd" % entry):
                if os.readlink("/proc/%s/fd/%s" % (entry, fd)) in targets:
                    return int(entry)
        except OSError:
            continue
    return None


def pid_alive(pid):
    """True while `pid` runs (a zombie counts as ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (FileNotFoundError, ProcessLookupError):  # gone before, or between open and read
        return False


# PIDFD_GET_INFO with its first record (64 bytes), the record's flag for the
# exit status, and pidfd_send_signal()'s flag for the process group scope.
_PIDFD_GET_INFO = 0xC040FF0B
_PIDFD_INFO_EXIT = 1 << 3
_PIDFD_SIGNAL_PROCESS_GROUP = 1 << 2
_kernel_has = {}


def _pidfd_probe(name, probe):
    """probe(child, pidfd) on a pidfd of a child of ours that leads a process
    group of its own; False where the kernel has no pidfds.  Cached by name."""
    if name not in _kernel_has:
        child = subprocess.Popen(["/bin/sleep", "10"], start_new_session=True)
        pidfd = None
        try:
            pidfd = os.pidfd_open(child.pid)
            _kernel_has[name] = bool(probe(child, pidfd))
        except OSError:
            _kernel_has[name] = False
        finally:
            child.kill()
            child.wait()
            if pidfd is not None:
                os.close(pidfd)
    return _kernel_has[name]


def kernel_tells_ends():
    """True when the kernel keeps an ended process's wait status for its
    pidfd (PIDFD_GET_INFO, Linux 6.15 and later), which the server reads to
    tell how a program's leader ended.  Without it a killed program's reply
    is not cut, and no status or signal is logged."""
    def probe(child, pidfd):
        child.kill()
        child.wait()
        info = bytearray(64)
        info[:8] = _PIDFD_INFO_EXIT.to_bytes(8, sys.byteorder)
        fcntl.ioctl(pidfd, _PIDFD_GET_INFO, info)
        return int.from_bytes(info[:8], sys.byteorder) & _PIDFD_INFO_EXIT
    return _pidfd_probe("ends", probe)


def kernel_signals_groups():
    """True when a pidfd can signal its process's group (the process group
    scope of pidfd_send_signal, Linux 6.9 and later), which the server needs
    to end what a program left running once the program itself has ended."""
    return _pidfd_probe("groups", lambda child, pidfd: signal.pidfd_send_signal(
        pidfd, 0, None, _PIDFD_SIGNAL_PROCESS_GROUP) is None)


KERNEL_TELLS_NO_ENDS = "the kernel keeps no exit status for a pidfd (PIDFD_GET_INFO, Linux 6.15 and later)"
KERNEL_SIGNALS_NO_GROUPS = "a pidfd cannot signal a process group here (Linux 6.9 and later)"


def cpu_seconds(pid):
    """User plus system CPU time the process has used so far, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def resident_bytes(pid):
    """The process's resident memory now, in bytes."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def _enter_new_netns():
    # Runs in the child before exec: a private network namespace, so a tree
    # without httpd.cfg may bind its default port 80 on every address without
    # touching the machine's own network.
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWNET)")


class NoNetns(Exception):
    """The machine does not let the harness create a network namespace."""



def kill_session(sid):
    """SIGKILL every process left in the session the host led (sid is its
    PID: it starts in a session of its own).  Its CGI programs run in process
    groups of their own but stay in its session, and one that ignores SIGTERM
    outlives a host killed before its grace time ran out: it would go on
    running, and spinning on its failed writes, after the test."""
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if len(fields) > 3 and int(fields[3]) == sid and int(entry.name) != sid:
            try:
                os.kill(int(entry.name), signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass

class Site:
    """A temporary site tree and (once started) the host serving it.

    cfg: dict of extra httpd.cfg keys (e.g. {"SERVER_MAXCONN": 1}); loglevel,
    maxconn, maxidle, http_mode, logformat: shortcuts for SERVER_LOGLEVEL,
    SERVER_MAXCONN, SERVER_MAXIDLE, SERVER_HTTP_MODE and SERVER_LOGFORMAT;
    raw_cfg: the exact text of etc/httpd.cfg instead.  A site that names no
    http_mode takes VELMORAND_TEST_HTTP_MODE's; http_mode="classic" writes the
    key, so such a site stays classic whatever the environment says.
    """

    def __init__(self, cfg=None, loglevel=None, maxconn=None, maxidle=None, raw_cfg=None,
                 port=None, http_mode=None, logformat=None):
        self.port = port if port is not None else free_port()
        self._cfg = {"SERVER_HOSTNAME": HOST, "SERVER_PORT": self.port}
        if http_mode is None and not (cfg and "SERVER_HTTP_MODE" in cfg):
            http_mode = TEST_HTTP_MODE
        for key, value in (("SERVER_LOGLEVEL", loglevel), ("SERVER_MAXCONN", maxconn),
                           ("SERVER_MAXIDLE", maxidle), ("SERVER_HTTP_MODE", http_mode),
                           ("SERVER_LOGFORMAT", logformat)):
            if value is not None:
                self._cfg[key] = value
        self._cfg.update(cfg or {})
        self._raw_cfg = raw_cfg
        self.http_mode = "classic" if raw_cfg is not None else (
            self._cfg.get("SERVER_HTTP_MODE") or "classic")
        self.proc = None
        self._out = bytearray()
        self._err = bytearray()
        self._cond = threading.Condition()
        self._readers = []
        self._expected_errors = []
        self._checked = False
        self.root = None
        self.logformat = "classic" if raw_cfg is not None else (
            self._cfg.get("SERVER_LOGFORMAT") or "classic")
        if self.logformat == "combined":
            for pattern in MOVED_BY_COMBINED:
                self.expect_error(pattern)

    def by_mode(self, classic, standard):
        """by_mode() for this site's HTTP mode."""
        return by_mode(classic, standard, self.http_mode)

    # ---- tree ---------------------------------------------------------------

    def __enter__(self):
        self.open()
        return self

    def __exit__(self, exc_type, *exc):
        # After a failure the cleanup must not hide it behind a second error.
        self.close(check=exc_type is None)
        return False

    def open(self):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="velmorand-e2e-")).resolve()
        self.bin = self.root / "bin"
        self.cgi_bin = self.root / "cgi-bin"
        self.etc = self.root / "etc"
        self.htdocs = self.root / "htdocs"
        for d in (self.bin, self.cgi_bin, self.etc, self.htdocs):
            d.mkdir()
        if self._raw_cfg is not None:
            self.write("etc/httpd.cfg", self._raw_cfg)
        else:
            self.write("etc/httpd.cfg", "".join(
                '%-15s = "%s"\n' % (k, v) for k, v in self._cfg.items()))
        _live_sites.add(self)
        return self

    def close(self, check=True):
        """Kill the host if it still runs (by PID) and remove the tree.

        With check (the default) it then fails, once, when the server's
        stderr holds a sanitizer report or its error log a line that no
        expect_error pattern allows; the tree is removed either way.
        """
        self.kill()
        _live_sites.discard(self)
        problem = None
        if check and not self._checked:
            self._checked = True
            try:
                self.check_sanitizers()
                self.check_error_log()
            except Exception as e:  # re-raised below, once the tree is gone
                problem = e
        if self.root is not None:
            if KEEP_TREES:
                sys.stderr.write("\nkept site tree: %s\n" % self.root)
            else:
                shutil.rmtree(self.root, ignore_errors=True)
        if problem is not None:
            raise problem

    def expect_error(self, pattern):
        """Allow error-log lines whose message (the text after the time stamp)
        matches the regular expression `pattern` (re.search); returns self."""
        self._expected_errors.append(re.compile(pattern))
        return self

    def expect_not_found(self):
        """Allow the error line of the not-found page; returns self."""
        return self.expect_error(NOT_FOUND_ERROR)

    def unexpected_errors(self):
        """Error-log messages no expect_error pattern allows."""
        return [m for m in self.error_entries()
                if not any(p.search(m) for p in self._expected_errors)]

    def check_error_log(self):
        """Fail when the error log holds a line the test did not expect."""
        if self.root is None:
            return
        unexpected = self.unexpected_errors()
        if unexpected:
            raise AssertionError("unexpected error log lines (declare them with expect_error): %r"
                                 % unexpected[:20])

    def check_sanitizers(self):
        """Fail when the host reported a sanitizer finding on its stderr."""
        err = self.stderr
        for marker in (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer", b"runtime error:",
                       b"WARNING: ThreadSanitizer"):
            if marker in err:
                raise AssertionError("sanitizer report from the server:\n" +
                                     err.decode("utf-8", "replace")[-4000:])

    def path(self, relpath):
        return self.root / relpath

    def write(self, relpath, content, mode=None):
        """Create a file under the tree root (parents too); bytes or str."""
        p = self.root / relpath
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(content if isinstance(content, bytes) else content.encode())
        if mode is not None:
            p.chmod(mode)
        return p

    def remove(self, relpath):
        """Remove a file or a whole folder of the tree."""
        p = self.root / relpath
        if p.is_dir() and not p.is_symlink():
            shutil.rmtree(p)
        elif p.exists() or p.is_symlink():
            p.unlink()

    # ---- process ------------------------------------------------------------

    def start(self, args=(), wait=True, timeout=10, std_closed=False, netns=False,
              nofile=None, fsize=None, env=None, as_nobody=False, listener=None):
        """Start the host in bin/ and (wait=True) wait for "OK.\\r\\n" on stdout.

        std_closed: the host starts with descriptors 0, 1 and 2 closed (then
        readiness is the port accepting connections).  netns: the host runs in
        a private network namespace (raises NoNetns if that is not allowed).
        nofile: limit on open descriptors for the host, soft and hard (so
        that the host cannot raise it), or a (soft, hard) pair.  fsize: soft limit on the size of a
        file the host writes (the host ignores SIGXFSZ itself, so a write past
        it comes out short).  as_nobody: when the tests run as root, the host
        runs as nobody (group nogroup, no other groups) through setpriv, the
        way a service user runs it, so that file permissions bind it; etc/
        becomes nobody's for the logs.  Otherwise it runs as the tests' user,
        whom permissions bind already.  listener: a socket passed to the host
        as a service manager passes one (descriptor 3, LISTEN_FDS=1 and
        LISTEN_PID naming the host), or an int: that descriptor of this
        process; the test keeps it open.
        """
        if self.proc is not None:
            if self.proc.poll() is None:
                raise RuntimeError("site already started")
            for t in self._readers:
                t.join(2)
            self._readers = []
            with self._cond:
                self._out.clear()
                self._err.clear()
        cmd = [host_binary(), *args]
        if as_nobody and os.geteuid() == 0:
            cmd = self._as_nobody(cmd)
        if std_closed:
            cmd = ["/bin/sh", "-c", 'exec "$0" "$@" <&- >&- 2>&-', *cmd]
        passed = None
        if listener is not None:
            passed = listener if isinstance(listener, int) else listener.fileno()
            cmd = ["/bin/sh", "-c", 'LISTEN_PID=$$ LISTEN_FDS=1; export LISTEN_PID LISTEN_FDS; exec "$0" "$@"',
                   *cmd]

        def preexec():
            if passed is not None:  # the descriptors Python made are not inherited, this one is
                if passed != 3:
                    os.dup2(passed, 3)
                os.set_inheritable(3, True)
            if netns:
                _enter_new_netns()
            if nofile is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE,
                                   nofile if isinstance(nofile, tuple) else (nofile, nofile))
            if fsize is not None:
                hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
                resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, hard))

        try:
            self.proc = subprocess.Popen(
                cmd, cwd=self.bin, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, env=env if env is not None else dict(os.environ),
                preexec_fn=preexec if (netns or nofile is not None or fsize is not None or
                                       passed is not None) else None,
                start_new_session=True, close_fds=passed is None)
        except subprocess.SubprocessError as e:
            if netns:
                raise NoNetns(str(e)) from e
            raise
        for stream, sink in ((self.proc.stdout, self._out), (self.proc.stderr, self._err)):
            t = threading.Thread(target=self._pump, args=(stream, sink), daemon=True)
            t.start()
            self._readers.append(t)
        if wait:
            if std_closed:
                ok = self.wait_listening(timeout)
            else:
                ok = self.wait_stdout(b"OK.\r\n", timeout)
            if not ok:
                rc = self.proc.poll()
                self.kill()
                raise AssertionError(
                    "server did not come up (exit status %r)\nstdout: %r\nstderr: %r"
                    % (rc, self.stdout, self.stderr))
        return self

    def _as_nobody(self, cmd):
        user, group = pwd.getpwnam("nobody").pw_uid, grp.getgrnam("nogroup").gr_gid
        self.root.chmod(0o755)
        os.chown(self.etc, user, group)
        return ["setpriv", "--reuid=%d" % user, "--regid=%d" % group, "--clear-groups", *cmd]

    def _pump(self, stream, sink):
        while True:
            data = stream.read1(65536) if hasattr(stream, "read1") else stream.read(65536)
            if not data:
                break
            with self._cond:
                sink.extend(data)
                self._cond.notify_all()
        stream.close()
        with self._cond:
            self._cond.notify_all()

    @property
    def pid(self):
        return self.proc.pid

    @property
    def stdout(self):
        with self._cond:
            return bytes(self._out)

    @property
    def stderr(self):
        with self._cond:
            return bytes(self._err)

    def wait_stdout(self, needle, timeout=10):
        """Wait until stdout holds `needle`; False if the host exits or time runs out."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while needle not in self._out:
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and
                                 not any(t.is_alive() for t in self._readers)):
                    return needle in self._out
                self._cond.wait(min(left, 0.1))
            return True

    def wait_listening(self, timeout=10):
        """Wait until the port accepts a connection (the probe sends nothing)."""
        def probe():
            if self.proc.poll() is not None:
                return True
            try:
                with socket.create_connection((HOST, self.port), timeout=1):
                    return True
            except OSError:
                return False
        return wait_until(probe, timeout) and self.proc.poll() is None

    def wait_exit(self, timeout=10):
        """Exit status once the host has ended, or None if it is still running."""
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        for t in self._readers:
            t.join(2)
        return rc

    def stop(self, sig=signal.SIGTERM, timeout=10):
        """Send `sig` (SIGTERM) to the host and return its exit status."""
        self.proc.send_signal(sig)
        rc = self.wait_exit(timeout)
        if rc is None:
            self.kill()
            raise AssertionError("server did not exit within %ss of signal %d" % (timeout, sig))
        return rc

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            try:
                os.kill(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait(10)
        if self.proc is not None:
            kill_session(self.proc.pid)
        for t in self._readers:
            t.join(2)

    # ---- wire ---------------------------------------------------------------

    def connect(self, timeout=5.0, rcvbuf=None, source=None, mss=None):
        """A socket connected to the server (rcvbuf: receive buffer size;
        mss: the largest segment the server may send it, as on the Internet
        rather than loopback; both set first; source: the loopback address
        to connect from, such as "127.0.0.2", for a client of another
        address)."""
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf is not None:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        if mss is not None:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, mss)
        s.settimeout(timeout)
        try:
            if source is not None:
                s.bind((source, 0))
            s.connect((HOST, self.port))
        except BaseException:
            s.close()
            raise
        return s

    def exchange(self, raw, timeout=5.0):
        """Send `raw`, read until the server closes: (bytes, closed-in-time)."""
        with self.connect(timeout) as s:
            try:
                s.sendall(raw)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the server stopped reading early; take what it sent
            return recv_until_close(s, timeout)

    def request(self, raw, timeout=5.0):
        """Send `raw` and return everything the server sends until it closes."""
        return self.exchange(raw, timeout)[0]

    def get(self, uri, *headers, protocol=b"HTTP/1.0", timeout=5.0):
        """GET `uri` on a new connection: everything the server sends until it closes."""
        return self.request(get(uri, *headers, protocol=protocol), timeout)

    # ---- logs ---------------------------------------------------------------

    def _read(self, name):
        try:
            return (self.etc / name).read_bytes().decode("utf-8", "replace")
        except FileNotFoundError:
            return ""

    def access_log(self):
        return self._read("access.log")

    def error_log(self):
        return self._read("error.log")

    def access_entries(self):
        """[(level, message)] of the access log; every line must be well formed."""
        return [(int(m.group(2)), m.group(3))
                for m in _parse_lines(self.access_log(), ACCESS_LINE_RE, "access.log")]

    def combined_entries(self):
        """[(address, stamp, request, status, bytes, referer, user agent)] of
        a combined access log; every line must be well formed."""
        return [m.groups() for m in _parse_lines(self.access_log(), COMBINED_LINE_RE, "access.log")]

    def error_entries(self):
        """[message] of the error log; every line must be well formed."""
        return [m.group(2) for m in _parse_lines(self.error_log(), ERROR_LINE_RE, "error.log")]

    def wait_access(self, message, timeout=5.0):
        """Wait until the access log holds a line with exactly `message`."""
        return wait_until(lambda: any(m == message for _, m in self.access_entries()), timeout)

    def wait_error(self, message, timeout=5.0):
        """Wait until the error log holds a line with exactly `message`."""
        return wait_until(lambda: message in self.error_entries(), timeout)


def _parse_lines(text, pattern, name):
    if text and not text.endswith("\n"):
        raise AssertionError("%s does not end with a line end: %r" % (name, text[-200:]))
    matches = []
    for line in text.splitlines():
        m = pattern.fullmatch(line)
        if m is None:
            raise AssertionError("malformed %s line: %r" % (name, line))
        matches.append(m)
    return matches


class SharedSiteCase(unittest.TestCase):
    """One running site for all tests of a class.

    site_options: keyword arguments for Site (or make_site() makes it);
    prepare_site(site) fills the
    tree before the start; expected_errors: patterns of the error-log lines
    the class's tests cause (tests may add more with self.site.expect_error).
    The site is checked and removed after the last test of the class.
    """

    site = None
    site_options = {}
    expected_errors = ()

    @classmethod
    def make_site(cls):
        """The class's Site, not yet open; override to choose options at run time."""
        return Site(**cls.site_options)

    @classmethod
    def prepare_site(cls, site):
        pass

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.site = cls.make_site().open()
        for pattern in cls.expected_errors:
            cls.site.expect_error(pattern)
        try:
            cls.prepare_site(cls.site)
            cls.site.start()
        except BaseException:
            cls.site.close(check=False)
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.site.close()
        finally:
            super().tearDownClass()


@atexit.register
def _kill_leftovers():
    for site in list(_live_sites):
        site.close(check=False)


# ---- haproxy in front of the server ---------------------------------------------


def haproxy_binary():
    """Path of haproxy, or None when it is not installed."""
    return shutil.which("haproxy") or next(
        (p for p in ("/usr/sbin/haproxy", "/sbin/haproxy") if os.access(p, os.X_OK)), None)


def edit_haproxy_config(text, edits):
    """deploy/haproxy.cfg's text with each (pattern, replacement, count) edit
    applied; fails when a pattern does not match exactly count times, so a
    change of the shipped file cannot leave a test on the wrong addresses."""
    for pattern, replacement, count in edits:
        text, n = re.subn(pattern, replacement, text)
        if n != count:
            raise AssertionError("deploy/haproxy.cfg: %r matched %d times, expected %d"
                                 % (pattern, n, count))
    return text
