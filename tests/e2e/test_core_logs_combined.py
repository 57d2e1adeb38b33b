"""The combined access log (SERVER_LOGFORMAT = "combined"): one line per
response in the layout log analysers read, with the client's bytes escaped,
under either HTTP mode; the classic log's other lines go to error.log.

A response's STATUS and BYTES are checked against what the client got on the
wire (the status line's code, the bytes after the head), so the same table
holds under both HTTP modes; a few classic lines are pinned to the byte.
"""

import datetime
import json
import os
import pathlib
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import (COMBINED_LINE_RE, SERVER_STRING, SharedSiteCase, Site, recv_response, recv_until_close,
                     wait_until)

# A time zone half an hour off a whole one, east of UTC (POSIX counts west).
ZONE = "VLT-05:30"
ZONE_OFFSET = datetime.timedelta(hours=5, minutes=30)

HELLO_CGI = "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nhello from cgi\\n'\n"

LONG_REFERER = "http://example.org/" + "r" * 600
LONG_URI = "/" + "u" * 1500
LONG_LINE = b"GET /" + b"L" * 3000 + b" HTTP/1.0"

# (request bytes, the request field, the Referer field, the User-Agent field as logged).
# Each request ends its connection under either HTTP mode.
TABLE = [
    (b"GET /a.txt HTTP/1.0\r\n\r\n", "GET /a.txt HTTP/1.0", "-", "-"),
    (b"GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: close\r\nReferer: http://example.org/p?q=1&r=2\r\n"
     b"User-Agent: Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0\r\n\r\n",
     "GET /a.txt HTTP/1.1", "http://example.org/p?q=1&r=2", "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0"),
    (b"GET /nope HTTP/1.0\r\nUser-Agent: curl/8.5.0\r\n\r\n", "GET /nope HTTP/1.0", "-", "curl/8.5.0"),
    (b"GET /dir/ HTTP/1.0\r\n\r\n", "GET /dir/ HTTP/1.0", "-", "-"),
    (b"HEAD /a.txt HTTP/1.0\r\n\r\n", "HEAD /a.txt HTTP/1.0", "-", "-"),
    (b"GET /cgi-bin/hello.cgi?x=1 HTTP/1.0\r\n\r\n", "GET /cgi-bin/hello.cgi?x=1 HTTP/1.0", "-", "-"),
    (b"POST /cgi-bin/hello.cgi HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc",
     "POST /cgi-bin/hello.cgi HTTP/1.0", "-", "-"),
    (b"DELETE /a.txt HTTP/1.0\r\n\r\n", "DELETE /a.txt HTTP/1.0", "-", "-"),
    (b"BAD\r\n\r\n", "BAD", "-", "-"),
    (b"get /a.txt http/1.0\r\n\r\n", "get /a.txt http/1.0", "-", "-"),
    # Header names in any case, blanks around the colon; an empty value is "".
    (b"GET /a.txt HTTP/1.0\r\nreferer :  http://a/\r\nUSER-AGENT:\r\n\r\n", "GET /a.txt HTTP/1.0", "http://a/", ""),
    # The last of repeated lines counts, as it does for the server's own reading.
    (b"GET /a.txt HTTP/1.0\r\nUser-Agent: first\r\nUser-Agent: second\r\n\r\n", "GET /a.txt HTTP/1.0", "-",
     "second"),
    # Bounded: a Referer is cut to 511 bytes, the request line to the 2047 the reader keeps.
    (b"GET /a.txt HTTP/1.0\r\nReferer: " + LONG_REFERER.encode() + b"\r\n\r\n", "GET /a.txt HTTP/1.0",
     LONG_REFERER[:511], "-"),
    (b"GET " + LONG_URI.encode() + b" HTTP/1.0\r\n\r\n", "GET " + LONG_URI + " HTTP/1.0", "-", "-"),
    (LONG_LINE + b"\r\n\r\n", LONG_LINE[:2047].decode(), "-", "-"),
]

# Hostile bytes in each quoted field: escaped as the other log lines escape
# client text, with '"' as \x22, so that no field can end early or forge one.
HOSTILE = [
    (b"GET /q\"uote\\back HTTP/1.0\r\n\r\n", r"GET /q\x22uote\\back HTTP/1.0", "-", "-"),
    (b"GET /esc\x1b[2J\x07 HTTP/1.0\r\n\r\n", r"GET /esc\x1B[2J\x07 HTTP/1.0", "-", "-"),
    (b"GET /cr\rfake HTTP/1.0\r\n\r\n", r"GET /cr\x0Dfake HTTP/1.0", "-", "-"),
    (b"GET /caf\xc3\xa9\xff\xe2\x80\x8b HTTP/1.0\r\n\r\n", "GET /caf\u00e9\\xFF\\xE2\\x80\\x8B HTTP/1.0", "-", "-"),
    # A Referer that tries to end its field and write the rest of a line.
    (b"GET /a.txt HTTP/1.0\r\nReferer: x\" 200 1 \"-\" \"forged\r\n\r\n", "GET /a.txt HTTP/1.0",
     r"x\x22 200 1 \x22-\x22 \x22forged", "-"),
    (b"GET /a.txt HTTP/1.0\r\nUser-Agent: ua\\\r\n\r\n", "GET /a.txt HTTP/1.0", "-", "ua\\\\"),
    (b"GET /a.txt HTTP/1.0\r\nUser-Agent: a\rb\x1b]0;t\x07\xc2\x9b\xe2\x80\xae\r\n\r\n", "GET /a.txt HTTP/1.0",
     "-", r"a\x0Db\x1B]0;t\x07\xC2\x9B\xE2\x80\xAE"),
]


def wire_counts(response):
    """(status, bytes) of a response as the client got it: the status line's
    code and the bytes after the head ("-" for none)."""
    head, sep, body = response.partition(b"\r\n\r\n")
    assert sep, response[:300]
    status = head.split(b"\r\n")[0].split(b" ")[1].decode()
    return status, str(len(body)) if body else "-"


def combined_line(request, status, size, referer, agent, stamp):
    return '127.0.0.1 - - [%s] "%s" %s %s "%s" "%s"' % (stamp, request, status, size, referer, agent)


def goaccess_counts(log_text):
    """goaccess's (total, valid, failed) requests and its requested paths for a combined log."""
    work = pathlib.Path(tempfile.mkdtemp(prefix="velmorand-goaccess-"))
    try:
        (work / "access.log").write_text(log_text)
        r = subprocess.run(["goaccess", "access.log", "--log-format=COMBINED", "--no-global-config",
                            "-o", "report.json"], cwd=work, capture_output=True, text=True, timeout=60,
                           stdin=subprocess.DEVNULL)
        assert r.returncode == 0, r.stdout + r.stderr
        report = json.loads((work / "report.json").read_text())
    finally:
        shutil.rmtree(work, ignore_errors=True)
    general = report["general"]
    # Paths of files it counts as static (by extension) have a panel of their
    # own, and so do those answered 404 (the standard mode's not-found page).
    paths = {row["data"] for panel in ("requests", "static_requests", "not_found")
             for row in report.get(panel, {"data": []})["data"]}
    return (general["total_requests"], general["valid_requests"], general["failed_requests"]), paths


class CombinedTable(SharedSiteCase):
    """The table's requests, each on its own connection, under classic."""

    http_mode = "classic"
    expected_errors = (r"Incorrect function call ",)

    @classmethod
    def make_site(cls):
        return Site(http_mode=cls.http_mode, logformat="combined")

    @classmethod
    def prepare_site(cls, site):
        site.write("htdocs/a.txt", "hello\n")
        site.write("htdocs/dir/b.txt", "b\n")
        site.write("cgi-bin/hello.cgi", HELLO_CGI, 0o755)

    @classmethod
    def setUpClass(cls):
        # The zone must be the server's from its start: the site starts in
        # SharedSiteCase.setUpClass, so the environment is the test process's.
        cls._zone = os.environ.get("TZ")
        os.environ["TZ"] = ZONE
        try:
            super().setUpClass()
        finally:
            if cls._zone is None:
                os.environ.pop("TZ", None)
            else:
                os.environ["TZ"] = cls._zone

    def run_rows(self, rows):
        """Sends each row on its own connection; the log's new lines must be
        exactly one per row, as the row and the wire say."""
        before = len(self.site.combined_entries())
        expected = []
        start = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        for raw, request, referer, agent in rows:
            with self.site.connect() as s:
                s.sendall(raw)
                response, closed = recv_until_close(s)
            self.assertTrue(closed, raw[:80])
            status, size = wire_counts(response)
            expected.append((request, status, size, referer, agent))
        end = datetime.datetime.now(datetime.timezone.utc)
        self.assertTrue(wait_until(lambda: len(self.site.combined_entries()) >= before + len(rows)))
        lines = self.site.access_log().splitlines()[before:]
        self.assertEqual(len(lines), len(rows))
        for line, (request, status, size, referer, agent) in zip(lines, expected):
            with self.subTest(request=request[:80]):
                stamp = COMBINED_LINE_RE.fullmatch(line).group(2)
                when = datetime.datetime.strptime(stamp, "%d/%b/%Y:%H:%M:%S %z")
                self.assertEqual(when.utcoffset(), ZONE_OFFSET)
                self.assertTrue(start <= when <= end, (stamp, start, end))
                self.assertEqual(line, combined_line(request, status, size, referer, agent, stamp))
        return lines

    def test_table(self):
        self.run_rows(TABLE)

    def test_hostile_bytes(self):
        self.run_rows(HOSTILE)

    def test_goaccess_reads_every_line(self):
        if shutil.which("goaccess") is None:
            self.skipTest("goaccess is not installed")
        self.run_rows(TABLE + HOSTILE)
        log = self.site.access_log()
        total = len(log.splitlines())
        (counted, valid, failed), paths = goaccess_counts(log)
        self.assertEqual((counted, valid, failed), (total, total, 0))
        self.assertTrue({"/a.txt", "/nope", "/dir/", "/cgi-bin/hello.cgi"} <= paths, paths)

    def test_keep_alive_gives_a_line_per_response(self):
        # Kept under classic by the MSIE User-Agent, under standard by HTTP/1.1.
        agent = b"Mozilla/4.0 (compatible; MSIE 6.0)"
        first = b"GET /a.txt HTTP/1.1\r\nHost: x\r\nConnection: Keep-Alive\r\nUser-Agent: " + agent + b"\r\n\r\n"
        second = b"GET /nope HTTP/1.1\r\nHost: x\r\nConnection: close\r\nReferer: http://x/a.txt\r\n\r\n"
        before = len(self.site.combined_entries())
        with self.site.connect() as s:
            s.sendall(first)
            one = recv_response(s)
            s.sendall(second)
            two, closed = recv_until_close(s)
        self.assertTrue(closed)
        one += two[:len(two) - len(two.lstrip(b"\r\n"))]  # classic's CR LF CR LF after the file
        two = two.lstrip(b"\r\n")
        self.assertTrue(wait_until(lambda: len(self.site.combined_entries()) == before + 2))
        got = [e[2:] for e in self.site.combined_entries()[before:]]
        self.assertEqual(got, [("GET /a.txt HTTP/1.1",) + wire_counts(one) + ("-", agent.decode()),
                               ("GET /nope HTTP/1.1",) + wire_counts(two) + ("http://x/a.txt", "-")])


class CombinedTableStandard(CombinedTable):
    """The same table under the standard HTTP mode."""

    http_mode = "standard"


class CombinedClassicBytes(unittest.TestCase):
    def test_classic_lines_to_the_byte(self):
        with Site(http_mode="classic", logformat="combined").expect_not_found() as site:
            site.write("htdocs/a.txt", "hello\n")
            site.start()
            site.request(b"GET /a.txt HTTP/1.0\r\nUser-Agent: t\r\n\r\n")
            site.request(b"GET /nope HTTP/1.0\r\n\r\n")
            site.request(b"HEAD /a.txt HTTP/1.0\r\n\r\n")
            site.request(b"BAD\r\n\r\n")
            self.assertTrue(wait_until(lambda: len(site.combined_entries()) == 4))
            # The file's 6 bytes and the CR LF CR LF that follows them under
            # classic; the not-found page; HEAD's 501 page and the 400 page,
            # each with status 200 as the classic status line says.
            self.assertEqual([e[2:] for e in site.combined_entries()],
                             [("GET /a.txt HTTP/1.0", "200", "10", "-", "t"),
                              ("GET /nope HTTP/1.0", "200", "74", "-", "-"),
                              ("HEAD /a.txt HTTP/1.0", "200", "247", "-", "-"),
                              ("BAD", "200", "228", "-", "-")])


class CombinedOtherLines(unittest.TestCase):
    """Under the combined format access.log holds the responses' lines alone;
    the classic log's other lines go to error.log, as SERVER_LOGLEVEL says."""

    def serve(self, loglevel):
        site = Site(logformat="combined", loglevel=loglevel)
        self.enterContext(site)
        site.write("htdocs/a.txt", "hello\n")
        site.write("cgi-bin/hello.cgi", HELLO_CGI, 0o755)
        site.start()
        site.request(b"GET /a.txt HTTP/1.0\r\n\r\n")
        site.request(b"GET /cgi-bin/hello.cgi HTTP/1.0\r\n\r\n")
        if loglevel >= 4:
            self.assertTrue(wait_until(lambda: site.error_log().count("Closing [") == 2))
        self.assertEqual(site.stop(), 0)
        return site

    def test_levels(self):
        for level in (1, 2, 4):
            with self.subTest(loglevel=level):
                site = self.serve(level)
                self.assertEqual([e[2] for e in site.combined_entries()],
                                 ["GET /a.txt HTTP/1.0", "GET /cgi-bin/hello.cgi HTTP/1.0"])
                errors = site.error_entries()
                program = "Executing CGI [%s/hello.cgi (null)]" % site.cgi_bin
                moved = [m for m in errors if not m.startswith(("New client [", "Closing ["))]
                self.assertEqual(moved, ["Starting " + SERVER_STRING, program, "Stopping " + SERVER_STRING])
                connections = [m for m in errors if m.startswith(("New client [", "Closing ["))]
                self.assertEqual(len(connections), 4 if level >= 4 else 0, errors)
                # The request line of level 2 is not repeated anywhere.
                self.assertNotIn("HTTP Request", site.access_log() + site.error_log())

    def test_negative_level_writes_nothing(self):
        site = self.serve(-1)
        self.assertEqual(site.access_log(), "")
        self.assertEqual(site.error_log(), "")


if __name__ == "__main__":
    unittest.main()
