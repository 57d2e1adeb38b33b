"""Exact replies and log lines for a fixed table of requests, compared with
fixtures recorded from the server itself: under the classic HTTP mode
(tests/e2e/golden/wire.json, today's bytes) and the same table under
SERVER_HTTP_MODE "standard" (tests/e2e/golden/wire-standard.json).

The table covers what the connection thread, the reply buffer, the file
sender, the index page and the CGI runner produce: small and large files,
binary bytes, keep-alive and pipelined requests, index pages with odd names
and sizes around the unit switch, the not-found page, CGI output, a program
that cannot start, POST bodies and the error pages.  Any change in how these
are produced (gathered sends, reused records or threads, another way to start
a program) must leave every byte the same.

Only what differs from run to run is masked: the current date in Date and
Expires, the log time stamps, thread ids and descriptor numbers in log lines,
the temporary tree's path, and (standard) a file's entity tag, made from its
inode.  Under standard a connection the client does not end persists, so the
client ends its side once the table's bytes are sent.  File times are fixed and the server runs with
TZ=UTC, so Last-Modified and the index page dates are compared as they are.
Rows of an index page come in the order the file system lists them, so they
are compared as a sorted list; everything else on the page in place.

VELMORAND_RECORD_GOLDEN=1 rewrites the fixture files from the build under test.
"""

import hashlib
import json
import os
import pathlib
import re
import socket
import unittest

from harness import HTTP_DATE, LOG_STAMP, Site, recv_until_close, wait_until

GOLDEN = pathlib.Path(__file__).resolve().parent / "golden"
RECORD = os.environ.get("VELMORAND_RECORD_GOLDEN") == "1"

MTIME = 1262304000 + 3 * 86400 + 7 * 3600 + 11 * 60 + 13  # Jan 04 2010 07:11:13 UTC
MSIE = b"User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)"
KA = MSIE + b"\r\nConnection: Keep-Alive\r\n"

CAT_PROGRAM = ("#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
               "printf 'method=%s query=%s length=%s\\n' \"$REQUEST_METHOD\" \"$QUERY_STRING\" "
               "\"$CONTENT_LENGTH\"\ncat\n")
HELLO_PROGRAM = "#!/bin/sh\nprintf 'Content-Type: text/html\\r\\n\\r\\n<P>hello</P>\\n'\n"
NOHEAD_PROGRAM = "#!/bin/sh\nprintf 'raw bytes without a head\\n'\n"


def tree(site):
    """The fixed site tree; every entry gets the same modification time."""
    files = {
        "htdocs/hello.txt": b"hello, world\n",
        "htdocs/page.html": b"<HTML><BODY>" + b"x" * 3000 + b"</BODY></HTML>\n",
        "htdocs/zeros.bin": bytes(range(256)) * 4 + b"\0\0\0",
        "htdocs/trail0.dat": b"ends in a NUL\0",
        "htdocs/empty.txt": b"",
        "htdocs/mid.bin": bytes((i * 7) % 251 for i in range(40000)),
        "htdocs/big.bin": bytes((i * 13) % 253 for i in range(300000)),
        "htdocs/withindex/index.html": b"<P>the index</P>\n",
        "htdocs/withindex/other.txt": b"other\n",
        "htdocs/list/a b.txt": b"a" * 1023,
        "htdocs/list/<tag>&amp;.txt": b"b" * 1024,
        "htdocs/list/pct%41.txt": b"c" * 1025,
        "htdocs/list/q?x#y.txt": b"",
        "htdocs/list/\u00fcn\u00efc\u00f6de.txt": b"d" * 5000,
        "htdocs/list/quote\"'.txt": b"e",
        "htdocs/list/sub/inner.txt": b"inner\n",
        "cgi-bin/cat.sh": CAT_PROGRAM.encode(),
        "cgi-bin/hello.sh": HELLO_PROGRAM.encode(),
        "cgi-bin/nohead.sh": NOHEAD_PROGRAM.encode(),
        "cgi-bin/noshebang": b"echo no interpreter line\n",
        "cgi-bin/notexec.sh": HELLO_PROGRAM.encode(),
    }
    for rel, content in files.items():
        executable = rel.startswith("cgi-bin/") and rel != "cgi-bin/notexec.sh"
        site.write(rel, content, mode=0o755 if executable else 0o644)
    # Sizes around the K/M switch and far above it, without writing them out.
    for name, size in (("list/exactly1m.bin", 1048576), ("list/above1m.bin", 1048577),
                       ("list/huge.bin", 5 * 1048576 + 123457), ("list/giant.bin", 3 * 2 ** 31 + 5)):
        with open(site.path("htdocs/" + name), "wb") as f:
            f.truncate(size)
    # An index page longer than the reply buffer: it leaves in several flushes.
    for i in range(600):
        site.write("htdocs/many/entry-%04d-%s.txt" % (i, "n" * (i % 40)), b"z" * (i * 37))
    for path in sorted(site.path("htdocs").rglob("*"), reverse=True):
        os.utime(path, (MTIME, MTIME), follow_symlinks=False)


def get(uri, extra=b"", protocol=b"HTTP/1.1"):
    return b"GET " + uri + b" " + protocol + b"\r\n" + extra + b"\r\n"


def post(uri, body, extra=b""):
    return (b"POST " + uri + b" HTTP/1.1\r\nContent-Length: " + str(len(body)).encode() +
            b"\r\n" + extra + b"\r\n" + body)


# name -> the bytes sent on one connection (the reply is read until close).
CASES = [
    ("file_http10", get(b"/hello.txt", protocol=b"HTTP/1.0")),
    ("file_http11", get(b"/hello.txt")),
    ("file_encoded_name", get(b"/%68ello.txt")),
    ("file_html_mid", get(b"/page.html")),
    ("file_binary_nuls", get(b"/zeros.bin")),
    ("file_trailing_nul", get(b"/trail0.dat")),
    ("file_empty", get(b"/empty.txt")),
    ("file_40k", get(b"/mid.bin")),
    ("file_300k", get(b"/big.bin")),
    ("file_query", get(b"/hello.txt?a=b")),
    ("keepalive_three", get(b"/hello.txt", KA) + get(b"/zeros.bin", KA) + get(b"/page.html", MSIE + b"\r\n")),
    ("keepalive_page_then_file", get(b"/missing.html", KA) + get(b"/hello.txt")),
    ("keepalive_listing", get(b"/list/", KA) + get(b"/empty.txt", KA) + get(b"/big.bin")),
    ("keepalive_not_msie", get(b"/hello.txt", b"Connection: Keep-Alive\r\n") + get(b"/page.html")),
    ("listing", get(b"/list/")),
    ("listing_subdir", get(b"/list/sub/")),
    ("listing_long", get(b"/many/")),
    ("keepalive_long_listing", get(b"/many/", KA) + get(b"/hello.txt")),
    ("listing_no_slash", get(b"/list")),
    ("directory_index", get(b"/withindex/")),
    ("directory_index_file", get(b"/withindex/index.html")),
    ("not_found", get(b"/no/such/file.html")),
    ("not_found_markup", get(b"/<b>x</b>&y")),
    ("dotdot", get(b"/list/../hello.txt")),
    ("cgi_get", get(b"/cgi-bin/cat.sh?x=1&y=%20")),
    ("cgi_http10", get(b"/cgi-bin/hello.sh", protocol=b"HTTP/1.0")),
    ("cgi_no_head", get(b"/cgi-bin/nohead.sh")),
    ("cgi_post", post(b"/cgi-bin/cat.sh?q", b"name=value&other=\x00\xff\r\n" * 50)),
    ("cgi_missing", get(b"/cgi-bin/missing.sh")),
    ("cgi_no_interpreter_line", get(b"/cgi-bin/noshebang")),
    ("cgi_not_executable", post(b"/cgi-bin/notexec.sh", b"body for nobody")),
    ("cgi_directory", get(b"/cgi-bin/")),
    ("cgi_keepalive_asked", get(b"/cgi-bin/hello.sh", KA) + get(b"/hello.txt")),
    ("post_static", post(b"/hello.txt", b"ignored body")),
    ("post_then_get", post(b"/hello.txt", b"12345", KA) + get(b"/empty.txt")),
    ("error_501", b"BREW /pot HTTP/1.1\r\n\r\n"),
    ("error_400_parse", b"GET\r\n\r\n"),
    ("error_400_filename", get(b"nofile")),
    ("error_413", b"POST /x HTTP/1.1\r\nContent-Length: 40000000\r\n\r\n"),
    ("error_uri_too_long", get(b"/" + b"a" * 1100)),
]

# Cases whose program cannot be executed: its error line may come after the reply.
FAILING_PROGRAMS = {"cgi_missing", "cgi_no_interpreter_line", "cgi_not_executable", "cgi_directory"}

DATE_LINE = re.compile(rb"^(Date|Expires): " + HTTP_DATE.encode() + rb"\r$", re.M)
ETAG_LINE = re.compile(rb'^(ETag): (W/)?"[^"\r]*"\r$', re.M)
ROW = re.compile(rb"<TR BGCOLOR=#F0F0F0><TD ALIGN=left NOWRAP>.*?</TD></TR>\n", re.S)
LOG_IDS = re.compile(r"\[\d+\]\[\d+\]")


def masked_reply(data):
    data = DATE_LINE.sub(rb"\1: <date>\r", data)
    data = ETAG_LINE.sub(rb'\1: \2"<tag>"\r', data)
    # Index rows in a sorted order: the file system decides the order on the wire.
    rows = ROW.findall(data)
    if rows:
        first = data.index(rows[0])
        last = data.rindex(rows[-1]) + len(rows[-1])
        data = data[:first] + b"<rows>\n" + b"".join(sorted(rows)) + b"</rows>\n" + data[last:]
    if len(data) > 6000:  # large bodies by digest, the head and the ends as text
        return {"length": len(data), "sha256": hashlib.sha256(data).hexdigest(),
                "start": data[:1500].decode("latin-1"), "end": data[-200:].decode("latin-1")}
    return data.decode("latin-1")


def masked_log(text, root):
    text = text.replace(str(root), "<root>")
    text = re.sub(LOG_STAMP, "<stamp>", text)
    return LOG_IDS.sub("[<id>][<fd>]", text).splitlines()


class WireGolden(unittest.TestCase):
    http_mode = "classic"
    fixture = GOLDEN / "wire.json"

    @classmethod
    def setUpClass(cls):
        # Every error line is compared with the fixture, case by case.
        cls.site = Site(loglevel=4, maxidle=10, http_mode=cls.http_mode).expect_error(r"").open()
        tree(cls.site)
        env = dict(os.environ)
        env["TZ"] = "UTC"
        cls.site.start(env=env)
        cls.recorded = {}
        cls.expected = {} if RECORD else json.loads(cls.fixture.read_text())

    @classmethod
    def tearDownClass(cls):
        cls.site.close()
        cls.site.check_sanitizers()
        if RECORD:
            cls.fixture.parent.mkdir(exist_ok=True)
            cls.fixture.write_text(json.dumps(cls.recorded, indent=1, sort_keys=True, ensure_ascii=True) + "\n")

    def exchange(self, raw):
        """Reply bytes and the access and error lines this request added."""
        access_before = len(self.site.access_log())
        error_before = len(self.site.error_log())
        with self.site.connect(10) as s:
            s.sendall(raw)
            if self.http_mode == "standard":
                s.shutdown(socket.SHUT_WR)  # the end of the client's requests: nothing more comes
            data, closed = recv_until_close(s, 10)
        self.assertTrue(closed, "the server kept the connection open")
        return data, access_before, error_before

    def logs_since(self, access_before, error_before, error_lines):
        """The lines added since; waits for the closing line (written after the
        last byte went out) and for error_lines error lines (a program that
        cannot start reports from its own process, perhaps after the reply)."""
        def complete():
            added = self.site.access_log()[access_before:]
            errors = self.site.error_log()[error_before:]
            return "] Closing [" in added and errors.count("\n") >= error_lines
        self.assertTrue(wait_until(complete, 5), "log lines missing")
        root = self.site.root
        return (masked_log(self.site.access_log()[access_before:], root),
                masked_log(self.site.error_log()[error_before:], root))

    def test_replies_and_log_lines(self):
        for name, raw in CASES:
            with self.subTest(case=name):
                data, a0, e0 = self.exchange(raw)
                want = self.expected.get(name)
                error_lines = len(want["error"]) if want else (1 if name in FAILING_PROGRAMS else 0)
                access, errors = self.logs_since(a0, e0, error_lines)
                got = {"reply": masked_reply(data), "access": access, "error": errors}
                self.recorded[name] = got
                if not RECORD:
                    self.assertIsNotNone(want, "no fixture for this case")
                    self.assertEqual(got["reply"], want["reply"])
                    self.assertEqual(got["access"], want["access"])
                    self.assertEqual(got["error"], want["error"])


class WireGoldenStandard(WireGolden):
    """The same table under the standard mode."""

    http_mode = "standard"
    fixture = GOLDEN / "wire-standard.json"


if __name__ == "__main__":
    unittest.main()
