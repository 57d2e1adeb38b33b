"""Where one request ends and the next begins, as a hostile client probes it.

The bytes after a request's head are its body or nothing, never another
request: a header line longer than the line buffer keeps its head and loses
its tail (which must not pose as a header of its own), a body whose length is
in doubt refuses the request, and a body the server does not read closes the
connection.  Each fixture below carries a second request ("/secret-...") where
a server that mis-frames would find one; it must never be answered or logged.
A path that does not fit dispatch's buffer is not cut into another file's
name.  The framing cases run directly and through haproxy as deploy/ ships it,
with a front-end rule that denies /secret.
"""

import os
import pathlib
import re
import resource
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest

import harness
from harness import Site, by_mode

SOURCE = pathlib.Path(os.environ.get("VELMORAND_SOURCE")
                      or pathlib.Path(__file__).resolve().parents[2]).resolve()
HELLO = b"hello\n"
SECRET = b"the secret\n"
LINE = 2047  # bytes of one line the server's line reader keeps

MSIE = b"User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)\r\n"
KEEP = MSIE + b"Connection: Keep-Alive\r\n"
# The Connection header of a response that keeps, and of one that ends, its
# connection; and of a refusal's page, which ends it whatever it says.
KEPT = by_mode(b"Keep-Alive", b"keep-alive")
ENDED = by_mode(b"Close", b"close")
REFUSED = by_mode(b"Keep-Alive", b"close")
# What follows every response under classic (a page's Content-Length covers it).
TRAILER = by_mode(b"\r\n\r\n", b"")
# Ends a connection that is expected to persist: answered with "Close".
FOLLOW = b"GET /hello.txt HTTP/1.0\r\n\r\n"


def smuggled(name):
    """The request a mis-framing server would find in the bytes after a head."""
    return b"GET /secret-%s.txt HTTP/1.0\r\n\r\n" % name.encode()


BODY_LENGTH = b"%d" % len(smuggled("a"))  # as a body, the smuggled request is this long


def padded(name, tail):
    """A header line whose first LINE bytes are `name: aaa...`, then `tail`."""
    head = name + b": "
    return head + b"a" * (LINE - len(head)) + tail + b"\r\n"


def error_page(status, title, text):
    return (b"<HTML><HEAD><TITLE>%d %s</TITLE></HEAD>\n"
            b"<BODY BGCOLOR=#F0F0F0 TEXT=#000000 LINK=#0000FF ALINK=#0000FF VLINK=#0000FF>\n"
            b"<H1>%d %s</H1>\n%s\n<HR>\n<ADDRESS>Velmorand 0.5.1</ADDRESS>\n</BODY></HTML>\n"
            % (status, title, status, title, text))


def not_found(uri):
    return b"<BR><CENTER>The file or function '" + uri + b"' could not be found.</CENTER>\n" + TRAILER


CANT_PARSE = error_page(400, b"Bad Request", b"Can't Parse Request.")
NOT_IMPLEMENTED = error_page(501, b"Not Implemented", b"That method is not implemented.")


def responses(data):
    """[(Connection value, body)] of the responses in one connection's bytes.

    A body is as long as its Content-Length; the CR LF CR LF that follows a
    file's bytes belongs to no response and is skipped.
    """
    found = []
    while data:
        status, sep, rest = data.partition(b"\r\n\r\n")
        if not sep or not status.startswith(b"HTTP/1."):
            raise AssertionError("not a response: %r" % data[:300])
        lines = status.split(b"\r\n")[1:]
        length = harness.header(lines, "Content-Length")
        if length is None:
            raise AssertionError("a response without Content-Length: %r" % data[:300])
        body, data = rest[:int(length)], rest[int(length):]
        found.append((harness.header(lines, "Connection"), body))
        if data.startswith(b"\r\n\r\n"):
            data = data[4:]
    return found


# name, raw request, [(Connection, body)] the client must get before the close.
LONG_LINES = [
    # A header's tail that reads "Content-Length: 0" would leave the real body
    # unread, to be answered as the next request.
    ("tail-as-content-length",
     b"POST /hello.txt HTTP/1.0\r\n" + KEEP + b"Content-Length: " + BODY_LENGTH + b"\r\n" +
     padded(b"X-Pad", b"Content-Length: 0") + b"\r\n" + smuggled("a") + FOLLOW,
     [(KEPT, HELLO), (ENDED, HELLO)]),
    # The client never asked to keep the connection.
    ("tail-as-connection",
     b"GET /hello.txt HTTP/1.0\r\n" + MSIE + padded(b"X-Pad", b"Connection: Keep-Alive") +
     b"\r\n" + smuggled("b"),
     [(ENDED, HELLO)]),
    # A line that fills the buffer exactly: its CR LF does not end the head.
    ("line-filling-the-buffer",
     b"GET /hello.txt HTTP/1.0\r\n" + KEEP + padded(b"X-Pad", b"") +
     b"GET /secret-c.txt HTTP/1.0\r\n\r\n" + FOLLOW,
     [(KEPT, HELLO), (ENDED, HELLO)]),
    # The request line's tail is no header line either.
    ("request-line-tail",
     b"GET /hello.txt HTTP/1.0" + b" " * (LINE - 23) + b"Connection: Keep-Alive\r\n" + MSIE +
     b"\r\n" + smuggled("d"),
     [(ENDED, HELLO)]),
    # Long cookies from real browsers keep working, connection and all.
    ("long-cookie",
     b"GET /hello.txt HTTP/1.0\r\n" + KEEP + b"Cookie: " +
     b"; ".join(b"session%d=%s" % (i, b"c" * 90) for i in range(40)) + b"\r\n\r\n" + FOLLOW,
     [(KEPT, HELLO), (ENDED, HELLO)]),
]

BODY = smuggled("e")
BODY_FRAMING = [
    ("transfer-encoding",
     b"POST /hello.txt HTTP/1.1\r\n" + KEEP + b"Transfer-Encoding: chunked\r\n\r\n" +
     b"%x\r\n" % len(BODY) + BODY + b"\r\n0\r\n\r\n",
     [(REFUSED, NOT_IMPLEMENTED)]),
    ("transfer-encoding-on-get",
     b"GET /hello.txt HTTP/1.0\r\n" + KEEP + b"transfer-encoding:identity\r\n\r\n" + smuggled("f"),
     [(REFUSED, NOT_IMPLEMENTED)]),
    ("two-lengths-that-differ",
     b"POST /hello.txt HTTP/1.0\r\n" + KEEP + b"Content-Length: " + BODY_LENGTH + b"\r\nContent-Length: 0\r\n\r\n" +
     smuggled("g"),
     [(REFUSED, CANT_PARSE)]),
    # The same length twice is one length.
    ("two-lengths-that-agree",
     b"POST /hello.txt HTTP/1.0\r\n" + KEEP + b"Content-Length: " + BODY_LENGTH + b"\r\nContent-Length: 0" + BODY_LENGTH + b"\r\n\r\n" +
     smuggled("h") + FOLLOW,
     [(KEPT, HELLO), (ENDED, HELLO)]),
    # Without the blank after the colon it is still the body's length.
    ("length-without-blank",
     b"POST /hello.txt HTTP/1.0\r\n" + KEEP + b"Content-Length:" + BODY_LENGTH + b"\r\n\r\n" + smuggled("i") + FOLLOW,
     [(KEPT, HELLO), (ENDED, HELLO)]),
    # A body the server does not read ends the connection after the response.
    ("get-with-body",
     b"GET /hello.txt HTTP/1.0\r\n" + KEEP + b"Content-Length: " + BODY_LENGTH + b"\r\n\r\n" + smuggled("j"),
     [(ENDED, HELLO)]),
    ("get-with-body-not-found",
     b"GET /nothing HTTP/1.0\r\n" + KEEP + b"Content-Length: " + BODY_LENGTH + b"\r\n\r\n" + smuggled("k"),
     [(ENDED, not_found(b"/nothing"))]),
    ("get-with-empty-body",
     b"GET /hello.txt HTTP/1.0\r\n" + KEEP + b"Content-Length: 0\r\n\r\n" + FOLLOW,
     [(KEPT, HELLO), (ENDED, HELLO)]),
    # A negative length is refused where the connection could carry the
    # bytes after the head as a request; where it closes anyway the length
    # counts as 0, as always.  Connection: Keep-Alive alone keeps an HTTP/1.0
    # connection under standard, but not under classic, which asks for MSIE.
    ("negative-length-on-keep-alive",
     b"POST /hello.txt HTTP/1.0\r\n" + KEEP + b"Content-Length: -5\r\n\r\n" + smuggled("q"),
     [(REFUSED, CANT_PARSE)]),
    ("negative-length-before-the-keep-alive-headers",
     b"POST /hello.txt HTTP/1.0\r\nContent-Length: -5\r\n" + KEEP + b"\r\n" + smuggled("q"),
     [(REFUSED, CANT_PARSE)]),
    ("negative-length-closing-anyway",
     b"POST /hello.txt HTTP/1.0\r\nConnection: Keep-Alive\r\nContent-Length: -5\r\n\r\n" + smuggled("q"),
     by_mode([(ENDED, HELLO)], [(REFUSED, CANT_PARSE)])),
    # A length with a plus sign likewise: a front end may read it as no
    # length at all, and so frame the bytes after the head as a request.
    ("plus-sign-on-keep-alive",
     b"POST /hello.txt HTTP/1.0\r\n" + KEEP + b"Content-Length: +" + BODY_LENGTH + b"\r\n\r\n" + smuggled("r"),
     [(REFUSED, CANT_PARSE)]),
    ("plus-sign-before-the-keep-alive-headers",
     b"POST /hello.txt HTTP/1.0\r\nContent-Length: +" + BODY_LENGTH + b"\r\n" + KEEP + b"\r\n" + smuggled("s"),
     [(REFUSED, CANT_PARSE)]),
    ("plus-sign-on-a-length-of-0",
     b"GET /hello.txt HTTP/1.0\r\n" + KEEP + b"Content-Length: +0\r\n\r\n" + FOLLOW,
     [(REFUSED, CANT_PARSE)]),
    ("plus-sign-closing-anyway",
     b"POST /hello.txt HTTP/1.0\r\nConnection: Keep-Alive\r\nContent-Length: +" + BODY_LENGTH + b"\r\n\r\n" +
     smuggled("t"),
     by_mode([(ENDED, HELLO)], [(REFUSED, CANT_PARSE)])),
]
# Content-Length values that are no plain decimal number: each gets the 400 page.
NOT_A_NUMBER = [b"0x1d", b"29abc", b"29, 29", b"", b"2 9", b"1e3", b"- 5"]


class Direct(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = Site(loglevel=2).open()
        cls.site.expect_error(r"^127\.0\.0\.1 - Incorrect function call '/nothing'$")
        cls.site.expect_error(r"^ERROR: negative Content-Length of -5 provided by client\.$")
        cls.site.write("htdocs/hello.txt", HELLO)
        for name in "abcdefghijklmnqrst":
            cls.site.write("htdocs/secret-%s.txt" % name, SECRET)
        cls.site.write("htdocs/secret.txt", SECRET)
        cls.site.write("htdocs/x/index.html", b"<P>x</P>\n")
        cls.site.write("cgi-bin/length.cgi", "#!/bin/sh\necho 'Content-Type: text/plain'\necho\n"
                       "echo \"$CONTENT_LENGTH\"\nexec /bin/cat\n", mode=0o755)
        cls.site.start()

    @classmethod
    def tearDownClass(cls):
        cls.site.close()
        cls.site.check_sanitizers()

    def requested(self):
        return [m for lvl, m in self.site.access_entries() if lvl == 2]

    def assert_exchange(self, raw, expected):
        data, closed = self.site.exchange(raw, timeout=10)
        self.assertTrue(closed, "the connection stayed open: %r" % data[-300:])
        self.assertNotIn(SECRET, data)
        self.assertEqual(responses(data), expected)

    def test_cases(self):
        cases = LONG_LINES + BODY_FRAMING + [
            ("not-a-number %r" % value,
             b"POST /hello.txt HTTP/1.0\r\n" + KEEP + b"Content-Length: " + value + b"\r\n\r\n" +
             smuggled("l"),
             [(REFUSED, CANT_PARSE)])
            for value in NOT_A_NUMBER]
        for name, raw, expected in cases:
            with self.subTest(name):
                self.assert_exchange(raw, expected)
        self.assertEqual([m for m in self.requested() if "/secret-" in m], [])

    def test_signed_length_where_the_connection_closes_anyway(self):
        # Where nothing can follow the request, a signed length is read as
        # it always was: its number, a negative one as 0.
        body = smuggled("u")
        for value, length, stdin in ((b"+" + BODY_LENGTH, BODY_LENGTH, body), (b"-5", b"0", b"")):
            with self.subTest(value=value):
                data, closed = self.site.exchange(b"POST /cgi-bin/length.cgi HTTP/1.0\r\nContent-Length: " +
                                                  value + b"\r\n\r\n" + body, timeout=10)
                self.assertTrue(closed)
                # After the program's head: as the program wrote it, or ended by CR LF by the server.
                head_end = self.site.by_mode(b"\n\n", b"\r\n\r\n")
                self.assertEqual(data.partition(head_end)[2], length + b"\n" + stdin)

    def assert_not_found(self, uri):
        self.site.expect_error("^%s$" % re.escape("127.0.0.1 - Incorrect function call '%s'"
                                                  % uri.decode()))
        data, closed = self.site.exchange(b"GET " + uri + b" HTTP/1.0\r\n\r\n")
        self.assertTrue(closed)
        self.assertEqual(responses(data), [(ENDED, not_found(uri))])

    def test_path_longer_than_the_dispatch_buffer(self):
        # Dispatch joins the document root and the URI in 253 characters.  The
        # padding makes the text up to "hello.txt" exactly that long, so a cut
        # path would name hello.txt.
        room = 253 - len(str(self.site.htdocs)) - len(b"/hello.txt")
        self.assertGreater(room, 20, "the site tree's path is too long for this test")
        pad = b"./" * (room // 2) + b"/" * (room % 2)
        prefix = b"/" + pad + b"hello.txt"
        self.assertEqual(len(str(self.site.htdocs)) + len(prefix), 253)
        for suffix in (b"JUNK", b".bak", b"/x/../../secret.txt", b"%2e%2e/secret.txt"):
            with self.subTest(suffix=suffix):
                self.assert_not_found(prefix + suffix)
        # A path that really names a file is served however long it is.
        for uri in (prefix, b"/" + pad + pad + b"hello.txt", b"/" + pad + pad + b"x/"):
            with self.subTest(uri=uri):
                data, closed = self.site.exchange(b"GET " + uri + b" HTTP/1.0\r\n\r\n")
                self.assertTrue(closed)
                body = b"<P>x</P>\n" if uri.endswith(b"x/") else HELLO
                self.assertEqual(responses(data), [(ENDED, body)])


class ProgramThatCannotStart(unittest.TestCase):
    def test_declared_body_is_no_next_request(self):
        # A CGI program that cannot be started sends nothing, so nothing says
        # "Close"; the GET's declared body must still not be read as a request.
        # The running server's address space is capped once its connection
        # thread exists, so the program's process cannot get its stack.
        if harness.host_uses_address_sanitizer():
            self.skipTest("AddressSanitizer's own allocations fail before the server's")
        with Site(loglevel=2) as site:
            site.expect_error(r"^fork\(\) error$")
            site.write("cgi-bin/hello.cgi", "#!/bin/sh\necho 'Content-Type: text/plain'\necho\necho hi\n",
                       mode=0o755)
            site.write("htdocs/hello.txt", HELLO)
            site.write("htdocs/secret-o.txt", SECRET)
            site.start()
            with site.connect() as s:
                s.sendall(b"GET /hello.txt HTTP/1.0\r\n" + KEEP + b"\r\n")
                self.assertEqual(responses(harness.recv_response(s)), [(KEPT, HELLO)])
                with open("/proc/%d/status" % site.pid) as status:
                    held = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
                resource.prlimit(site.pid, resource.RLIMIT_AS, (held * 1024 + 4096, resource.RLIM_INFINITY))
                s.sendall(b"GET /cgi-bin/hello.cgi HTTP/1.0\r\n" + KEEP + b"Content-Length: " + BODY_LENGTH +
                          b"\r\n\r\n" + smuggled("o"))
                data, closed = harness.recv_until_close(s, 10)
            # The file's closing line ends, then the connection loop's own for
            # the program's empty answer; then the end of the connection.
            self.assertEqual((data, closed), (TRAILER * 2, True))
            self.assertEqual(site.error_entries(), ["fork() error"])
            self.assertEqual([m for lvl, m in site.access_entries() if "secret" in m], [])


def proxy_config(text, front_port, back_port):
    """deploy/haproxy.cfg with test addresses, every server on one instance,
    fast checks, no admin socket, and a rule that denies /secret."""
    edits = [
        (r"(?m)^(\s*bind\s+):80\s*$", r"\g<1>%s:%d" % (harness.HOST, front_port), 1),
        (r"(?m)^\s*stats socket .*\n", "", 1),
        (r"\binter 2s\b", "inter 500ms", 1),
        (r"(?m)^(\s*server\s+web\d\s+)127\.0\.0\.1:808\d\b", r"\g<1>%s:%d" % (harness.HOST, back_port), 3),
        (r"(?m)^(\s*)(default_backend velmorand)$", r"\1http-request deny if { path_beg /secret }\n\1\2", 1),
    ]
    return harness.edit_haproxy_config(text, edits)


class ThroughHaproxy(unittest.TestCase):
    """The same framing behind haproxy: what its rule denies never arrives."""

    def setUp(self):
        binary = harness.haproxy_binary()
        if binary is None:
            self.skipTest("haproxy is not installed (Debian package haproxy)")
        self.site = Site(loglevel=2).open()
        self.addCleanup(self.site.close)
        self.site.write("htdocs/hello.txt", HELLO)
        self.site.write("htdocs/health.txt", b"velmorand-ok\n")
        self.site.write("htdocs/secret.txt", SECRET)
        for name in "mnpq":
            self.site.write("htdocs/secret-%s.txt" % name, SECRET)
        self.site.start()

        folder = pathlib.Path(tempfile.mkdtemp(prefix="velmorand-framing-"))
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        self.port = harness.free_port()
        config = folder / "haproxy.cfg"
        config.write_text(proxy_config((SOURCE / "deploy" / "haproxy.cfg").read_text(),
                                       self.port, self.site.port))
        self.log = open(folder / "haproxy.log", "wb")
        self.addCleanup(self.log.close)
        self.proxy = subprocess.Popen([binary, "-db", "-f", str(config)], stdin=subprocess.DEVNULL,
                                      stdout=self.log, stderr=subprocess.STDOUT)
        self.addCleanup(self.stop_proxy)
        up = harness.wait_until(lambda: self.proxy.poll() is not None or
                                self.fetch(b"GET /hello.txt HTTP/1.0\r\n\r\n") == HELLO, 10)
        self.assertTrue(up and self.proxy.poll() is None, "haproxy did not come up")

    def stop_proxy(self):
        if self.proxy.poll() is None:
            self.proxy.send_signal(signal.SIGTERM)
            try:
                self.proxy.wait(5)
            except subprocess.TimeoutExpired:
                self.proxy.kill()
                self.proxy.wait(5)
        self.site.check_sanitizers()

    def fetch(self, raw):
        """One response's body through haproxy, or None when there is none."""
        try:
            with socket.create_connection((harness.HOST, self.port), timeout=5) as s:
                s.sendall(raw)
                return harness.split_response(harness.recv_response(s))[2]
        except (OSError, AssertionError):
            return None

    def secrets_requested(self):
        return [m for _, m in self.site.access_entries() if "/secret" in m]

    def test_denied_path_never_reaches_the_server(self):
        self.assertIn(b"403 Forbidden", self.fetch(b"GET /secret.txt HTTP/1.0\r\n\r\n") or b"")
        body = smuggled("m")
        cases = [
            ("tail-as-content-length over HTTP/1.1",
             b"POST /hello.txt HTTP/1.1\r\nHost: h\r\n" + MSIE +
             padded(b"X-Pad", b"Connection: Keep-Alive") + b"Content-Length: " + BODY_LENGTH + b"\r\n" +
             padded(b"X-Pad2", b"Content-Length: 0") + b"\r\n" + body, HELLO),
            ("tail-as-content-length over HTTP/1.0",
             b"POST /hello.txt HTTP/1.0\r\n" + KEEP + b"Content-Length: " + BODY_LENGTH + b"\r\n" +
             padded(b"X-Pad", b"Content-Length: 0") + b"\r\n" + smuggled("n"), HELLO),
            ("transfer-encoding",
             b"POST /hello.txt HTTP/1.1\r\nHost: h\r\n" + MSIE + b"Transfer-Encoding: chunked\r\n\r\n" +
             b"%x\r\n" % len(body) + smuggled("p") + b"\r\n0\r\n\r\n", NOT_IMPLEMENTED),
        ]
        for name, raw, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.fetch(raw), expected)
                # A request sent after the case is logged after anything the
                # case could have smuggled on its own server connection.
                # Not found under either mode (standard serves a file whatever its query).
                marker = by_mode(b"/hello.txt", b"/nothing") + b"?after-" + name.split()[0].encode()
                self.site.expect_error("^%s$" % re.escape("127.0.0.1 - Incorrect function call '%s'"
                                                          % marker.decode()))
                self.assertEqual(self.fetch(b"GET " + marker + b" HTTP/1.0\r\n\r\n"), not_found(marker))
                self.assertTrue(self.site.wait_access("127.0.0.1 - HTTP Request: GET " + marker.decode()))
                self.assertEqual(self.secrets_requested(), [])


if __name__ == "__main__":
    unittest.main()
