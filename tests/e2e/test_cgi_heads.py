"""CGI heads under SERVER_HTTP_MODE "standard": the program's head is read
whole before the client sees a byte; its Status sets the status line, a
Location without one gives 302 Found, the server writes Date, Server and
Connection itself, and every other header line goes on as the program wrote
it, ended by CR LF.  A head that cannot be parsed gets the 500 page of a
silent program, and the error log says why.  Under "classic" the program's
head passes as text after the server's two lines.

Each program is a /bin/sh script in the tree's cgi-bin that writes its
output with printf, so the bytes it sends are exactly the ones in the table.
"""

import email.utils
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import time
import unittest

from harness import (SERVER_STRING, SharedSiteCase, Site, dechunk, error_page, header, pid_alive, recv_response,
                     recv_until_end, split_response, wait_until)

SILENT_PAGE = error_page(500, b"Internal Server Error", b"The program sent no response.")


def sh_printf(*pieces):
    """A /bin/sh program writing each piece with printf (a piece is a printf format)."""
    return "#!/bin/sh\n" + "".join("printf '%s'\n" % p for p in pieces)


def pad_lines(count, width=20):
    """count header lines "X-Pad-N: ..." of width characters each, LF-ended, as printf text."""
    return "".join(("X-Pad-%03d: " % i).ljust(width, "p") + "\\n" for i in range(count))


# Programs whose head is sound: (name, printf pieces, status line after the
# protocol, the program's lines as the client gets them, body).
SOUND = [
    ("plain.cgi", ["Content-Type: text/plain\\r\\n\\r\\nhello\\n"],
     b"200 OK", [b"Content-Type: text/plain"], b"hello\n"),
    ("notfound.cgi", ["Status: 404 Not Found\\r\\nContent-Type: text/plain\\r\\n\\r\\nnone here\\n"],
     b"404 Not Found", [b"Content-Type: text/plain"], b"none here\n"),
    # The reason goes on as the program wrote it.
    ("teapot.cgi", ["Status: 418 I'\"'\"'m a teapot, short and stout\\r\\nContent-Type: text/plain\\r\\n\\r\\n"],
     b"418 I'm a teapot, short and stout", [b"Content-Type: text/plain"], b""),
    ("away.cgi", ["Location: http://example.test/else?a=1\\r\\n\\r\\n"],
     b"302 Found", [b"Location: http://example.test/else?a=1"], b""),
    # A local path is answered the same way: 302 to it, not served in its place.
    ("local.cgi", ["Location: /docs/page.html\\r\\n\\r\\n"],
     b"302 Found", [b"Location: /docs/page.html"], b""),
    ("moved.cgi", ["Status: 301 Moved Permanently\\r\\nLocation: /new/\\r\\n",
                   "Content-Type: text/html\\r\\n\\r\\n<a href=/new/>moved</a>\\n"],
     b"301 Moved Permanently", [b"Location: /new/", b"Content-Type: text/html"], b"<a href=/new/>moved</a>\n"),
    # A redirect may carry a body without a type.
    ("awaybody.cgi", ["Location: /x\\r\\n\\r\\nsee /x\\n"],
     b"302 Found", [b"Location: /x"], b"see /x\n"),
    # What passes Content-Length is cut there.
    ("length.cgi", ["Content-Type: text/plain\\r\\nContent-Length: 5\\r\\n\\r\\nhelloEXTRA"],
     b"200 OK", [b"Content-Type: text/plain", b"Content-Length: 5"], b"hello"),
    ("empty.cgi", ["Status: 204 No Content\\r\\n\\r\\n"], b"204 No Content", [], b""),
    # What follows a head whose status has no body is not sent, and needs no type.
    ("nocontent.cgi", ["Status: 204 No Content\\r\\nX-A: a\\r\\n\\r\\nnot sent"],
     b"204 No Content", [b"X-A: a"], b""),
    ("notmodified.cgi", ["Status: 304 Not Modified\\r\\nETag: \"v1\"\\r\\nContent-Length: 8\\r\\n\\r\\nnot sent"],
     b"304 Not Modified", [b'ETag: "v1"', b"Content-Length: 8"], b""),
    ("zero.cgi", ["Content-Length: 0\\r\\n\\r\\n"], b"200 OK", [b"Content-Length: 0"], b""),
    # LF-only lines and CR LF lines in one head; what the program wrote
    # between name and end of line stays, spaces and case included.
    ("lfonly.cgi", ["Content-Type: text/plain\\nX-Spaced:   a  b  \\r\\nx-lower: v\\n\\nlf body\\n"],
     b"200 OK", [b"Content-Type: text/plain", b"X-Spaced:   a  b  ", b"x-lower: v"], b"lf body\n"),
    # The program's own Date, Server and Connection give way to the server's.
    ("ownlines.cgi", ["Date: Thu, 01 Jan 1970 00:00:00 GMT\\r\\nServer: other/1.0\\r\\n",
                      "Connection: keep-alive\\r\\nContent-Type: text/plain\\r\\n\\r\\nx"],
     b"200 OK", [b"Content-Type: text/plain"], b"x"),
    # Lines up to the blank line are the head; what follows is body, even
    # when it looks like a second response.
    ("smuggle.cgi", ["Content-Type: text/plain\\r\\nX-A: a\\r\\n\\r\\nHTTP/1.1 200 OK\\r\\nX-B: b\\r\\n\\r\\n"],
     b"200 OK", [b"Content-Type: text/plain", b"X-A: a"], b"HTTP/1.1 200 OK\r\nX-B: b\r\n\r\n"),
    # The bounds let an honest head through: 64 lines, and 8192 bytes.
    ("manylines.cgi", ["Content-Type: text/plain\\n" + pad_lines(63) + "\\nok"],
     b"200 OK", [b"Content-Type: text/plain"] + [("X-Pad-%03d: " % i).ljust(20, "p").encode() for i in range(63)],
     b"ok"),
    # 25 bytes of type line, 7 of "X-Big: ", the value and two LFs: 8192 in all.
    ("bigline.cgi", ["Content-Type: text/plain\\nX-Big: " + "b" * (8192 - 34) + "\\n\\nok"],
     b"200 OK", [b"Content-Type: text/plain", b"X-Big: " + b"b" * (8192 - 34)], b"ok"),
]

# Programs whose head cannot be parsed: (name, printf pieces, why, the line shown or None).
REFUSED = [
    ("notype.cgi", ["X-A: b\\r\\n\\r\\nbody\\n"], "a body without a Content-Type", None),
    ("notypelength.cgi", ["Content-Length: 4\\r\\n\\r\\nbody"], "a body without a Content-Type", None),
    ("nocolon.cgi", ["Content-Type: text/plain\\r\\nthis line has none\\r\\n\\r\\nx"],
     "a line without a colon", "this line has none"),
    ("noname.cgi", ["Content-Type: text/plain\\r\\n: v\\r\\n\\r\\nx"], "a line without a header name", ": v"),
    ("spacename.cgi", ["Content-Type: text/plain\\r\\nBad Name: v\\r\\n\\r\\nx"],
     "a header name that is not a token", "Bad Name: v"),
    ("folded.cgi", ["Content-Type: text/plain\\r\\nX-A: a\\r\\n  folded: b\\r\\n\\r\\nx"],
     "a header name that is not a token", "  folded: b"),
    # A bare CR would end the line for a client that reads it so: what
    # follows it would be a header line of the program's making.
    ("barecr.cgi", ["Content-Type: text/plain\\r\\nX-A: a\\rHTTP/1.1 200 OK\\r\\n\\r\\nx"],
     "a control byte in a header value", "X-A: a\\x0DHTTP/1.1 200 OK"),
    ("nul.cgi", ["Content-Type: text/plain\\r\\nX-A: a\\000b\\r\\n\\r\\nx"],
     "a control byte in a header value", "X-A: a"),
    ("twostatus.cgi", ["Status: 200 OK\\r\\nStatus: 404 Not Found\\r\\nContent-Type: text/plain\\r\\n\\r\\n"],
     "a second Status", "Status: 404 Not Found"),
    ("twolength.cgi", ["Content-Type: text/plain\\r\\nContent-Length: 1\\r\\nContent-Length: 1\\r\\n\\r\\nx"],
     "a second Content-Length", "Content-Length: 1"),
    ("badlength.cgi", ["Content-Type: text/plain\\r\\nContent-Length: 1x\\r\\n\\r\\nx"],
     "a Content-Length that is not a number", "Content-Length: 1x"),
    ("chunked.cgi", ["Content-Type: text/plain\\r\\nTransfer-Encoding: chunked\\r\\n\\r\\n1\\r\\nx\\r\\n0\\r\\n\\r\\n"],
     "a Transfer-Encoding, which the server sets", "Transfer-Encoding: chunked"),
    ("partial.cgi", ["Content-Type: text/plain\\r\\n"], "its output ended or fell silent inside its head", None),
    ("manylines65.cgi", ["Content-Type: text/plain\\n" + pad_lines(64) + "\\nok"],
     "more header lines than the bound", None),
    ("bigline1.cgi", ["Content-Type: text/plain\\nX-Big: " + "b" * (8192 - 33) + "\\n\\nok"],
     "no blank line within the bound", None),
    ("endless.cgi", ["Content-Type: text/plain\\r\\n"] + ["X-Pad: " + "p" * 990 + "\\r\\n"] * 12,
     "no blank line within the bound", None),
]

# Status values that are not three digits and a reason.
BAD_STATUS = ["404", "404 ", "40 Short", "4040 Long", "abc Not", "404Not", "100 Continue", "600 Beyond",
              "099 Low", " "]
for i, value in enumerate(BAD_STATUS):
    REFUSED.append(("status%d.cgi" % i, ["Status: %s\\r\\nContent-Type: text/plain\\r\\n\\r\\nx" % value],
                    "a Status that is not three digits and a reason", "Status: " + value))


def refusal_line(program, why, shown):
    """The error-log message for a refused head."""
    line = "CGI [%s] sent a head that cannot be parsed: %s" % (program, why)
    return line if shown is None else line + " [%s]" % shown


class StandardCgiHeadsTest(SharedSiteCase):
    site_options = {"loglevel": 1, "http_mode": "standard"}

    @classmethod
    def prepare_site(cls, site):
        site.write("cgi-bin/silent.cgi", "#!/bin/sh\nexit 0\n", 0o755)
        site.write("cgi-bin/echo.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\n\\n'\nexec cat\n", 0o755)
        site.write("cgi-bin/short.cgi", sh_printf("Content-Type: text/plain\\r\\nContent-Length: 10\\r\\n\\r\\n",
                                                  "hello"), 0o755)
        for name, pieces, *_ in SOUND + REFUSED:
            site.write("cgi-bin/" + name, sh_printf(*pieces), 0o755)
        site.expect_error(r"^CGI \[.*\] wrote no output$")
        site.expect_error(r"^CGI \[.*\] sent a head that cannot be parsed: ")
        site.expect_error(r"^CGI \[.*short\.cgi\] ended 5 bytes short of its Content-Length$")

    def program(self, name):
        return str(self.site.cgi_bin / name)

    def fetch(self, name, protocol=b"HTTP/1.0", headers=b""):
        """The whole answer to a GET of the program, and how the connection ended."""
        with self.site.connect(10) as s:
            s.sendall(b"GET /cgi-bin/" + name.encode() + b" " + protocol + b"\r\n" + headers + b"\r\n")
            return recv_until_end(s, 10)

    def server_lines(self, lines, connection=b"close"):
        """The Date, Server and Connection lines the server writes, checked and taken off."""
        date = header(lines, "Date")
        self.assertIsNotNone(date, lines)
        self.assertLess(abs(email.utils.parsedate_to_datetime(date.decode()).timestamp() - time.time()), 300)
        self.assertEqual(lines[:3], [b"Date: " + date, b"Server: " + SERVER_STRING.encode(),
                                     b"Connection: " + connection])
        return lines[3:]

    def test_sound_heads_go_out_as_the_program_wrote_them(self):
        # Ended by the close: HTTP/1.0, and HTTP/1.1 that asks for it.
        for protocol, headers in ((b"HTTP/1.0", b""), (b"HTTP/1.1", b"Connection: close\r\n")):
            for name, _, status, lines, body in SOUND:
                with self.subTest(name, protocol=protocol):
                    data, how = self.fetch(name, protocol, headers)
                    self.assertEqual(how, "eof")
                    status_line, head_lines, got = split_response(data)
                    self.assertEqual(status_line, protocol + b" " + status)
                    self.assertEqual(self.server_lines(head_lines), lines)
                    self.assertEqual(got, body)

    def test_http11_gets_every_answer_on_one_connection(self):
        # Without a Content-Length the body goes in chunks; with one, or
        # with a status that has no body, as it is.  Whatever a program
        # writes past its length stays out of the next answer.
        with self.site.connect(10) as s:
            for name, _, status, lines, body in SOUND:
                with self.subTest(name):
                    s.sendall(b"GET /cgi-bin/" + name.encode() + b" HTTP/1.1\r\nHost: t\r\n\r\n")
                    data = recv_response(s, 10)
                    if name == "plain.cgi":  # one answer whole, to the byte
                        self.assertEqual(undated(data), b"HTTP/1.1 200 OK\r\nDate: -\r\nServer: " +
                                         SERVER_STRING.encode() + b"\r\nConnection: keep-alive\r\n"
                                         b"Content-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
                                         b"6\r\nhello\n\r\n0\r\n\r\n")
                    status_line, head_lines, got = split_response(data)
                    self.assertEqual(status_line, b"HTTP/1.1 " + status)
                    framed = header(lines, "Content-Length") is not None or status[:3] in (b"204", b"304")
                    chunked = [] if framed else [b"Transfer-Encoding: chunked"]
                    self.assertEqual(self.server_lines(head_lines, b"keep-alive"), lines + chunked)
                    self.assertEqual(got if framed else dechunk(got), body)

    def test_posted_bodies_reach_their_program_and_the_connection_goes_on(self):
        # Each body goes to its program whole, none is read as a request.
        with self.site.connect(10) as s:
            for body in (b"first body", bytes(range(256)) * 400, b"GET / HTTP/1.1\r\n\r\n"):
                s.sendall(b"POST /cgi-bin/echo.cgi HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
                status_line, lines, got = split_response(recv_response(s, 10))
                self.assertEqual(status_line, b"HTTP/1.1 200 OK")
                self.assertEqual(self.server_lines(lines, b"keep-alive"),
                                 [b"Content-Type: text/plain", b"Transfer-Encoding: chunked"])
                self.assertEqual(dechunk(got), body)

    def test_http10_keeps_alive_only_with_a_length(self):
        cases = [("length.cgi", b"keep-alive", b"hello"), ("plain.cgi", b"close", b"hello\n")]
        for name, connection, body in cases:
            with self.subTest(name):
                with self.site.connect(10) as s:
                    s.sendall(b"GET /cgi-bin/" + name.encode() + b" HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
                    status_line, head_lines, got = split_response(recv_response(s, 10))
                    self.assertEqual(status_line, b"HTTP/1.0 200 OK")
                    self.assertEqual(self.server_lines(head_lines, connection)[-1:], [b"Content-Type: text/plain"]
                                     if connection == b"close" else [b"Content-Length: 5"])
                    self.assertEqual(got, body)
                    rest, how = recv_until_end(s, 0.5 if connection == b"keep-alive" else 10)
                    self.assertEqual((rest, how), (b"", "open" if connection == b"keep-alive" else "eof"))

    def test_a_large_output_in_chunks_and_a_killed_program_without_its_last_chunk(self):
        payload = bytes(i % 251 for i in range(100000))
        self.site.write("payload.bin", payload)
        self.site.write("cgi-bin/large.cgi", "#!/bin/sh\nprintf 'Content-Type: application/octet-stream\\n\\n'\n"
                        "exec /bin/cat '%s'\n" % self.site.path("payload.bin"), 0o755)
        # It dies once its client has its first chunk and says so (5 s at most).
        go = self.site.path("go")
        self.site.write("cgi-bin/dies.cgi", sh_printf("Content-Type: text/plain\\r\\n\\r\\npart of it") +
                        "i=0; while [ ! -e '%s' ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done\n"
                        "kill -9 $$\n" % go, 0o755)
        self.site.expect_error(r"^CGI \[.*dies\.cgi\] ended by signal 9 \(SIGKILL\)$")
        with self.site.connect(10) as s:
            s.sendall(b"GET /cgi-bin/large.cgi HTTP/1.1\r\n\r\n")
            _, _, got = split_response(recv_response(s, 20))
            self.assertEqual(dechunk(got), payload)
            s.sendall(b"GET /cgi-bin/dies.cgi HTTP/1.1\r\n\r\n")
            data = b""
            while not data.endswith(b"part of it\r\n"):
                chunk = s.recv(65536)
                self.assertTrue(chunk, data)
                data += chunk
            self.site.write("go", "")
            rest, how = recv_until_end(s, 10)
        self.assertEqual(how, "reset")
        head, _, body = (data + rest).partition(b"\r\n\r\n")
        self.assertIn(b"\r\nTransfer-Encoding: chunked", head)
        self.assertEqual(body, b"a\r\npart of it\r\n")

    def test_a_program_killed_inside_its_head_gets_the_500_page(self):
        self.site.write("cgi-bin/diesearly.cgi", sh_printf("Content-Type: text/plain\\r\\n") + "kill -9 $$\n", 0o755)
        self.site.expect_error(r"^CGI \[.*diesearly\.cgi\] ended by signal 9 \(SIGKILL\)$")
        data, how = self.fetch("diesearly.cgi", b"HTTP/1.1")
        self.assertEqual(how, "eof")
        self.assertEqual(undated(data), self.silent_answer().replace(b"HTTP/1.0", b"HTTP/1.1", 1))
        self.assertTrue(self.site.wait_error("CGI [%s] ended by signal 9 (SIGKILL)" % self.program("diesearly.cgi")))
        self.assertNotIn("CGI [%s] sent a head that cannot be parsed" % self.program("diesearly.cgi"),
                         "\n".join(self.site.error_entries()))

    def test_head_gets_the_heads_of_get_on_one_connection(self):
        # All sent at once, the last closing: each answer is its head alone
        # (with no chunked framing, as there is no body), the program's
        # body goes nowhere, and the next answer follows straight after.
        names = [row[0] for row in SOUND]
        with self.site.connect(10) as s:
            s.sendall(b"".join(b"HEAD /cgi-bin/" + name.encode() + b" HTTP/1.1\r\n" +
                               (b"Connection: close\r\n" if i == len(names) - 1 else b"") + b"\r\n"
                               for i, name in enumerate(names)))
            data, how = recv_until_end(s, 20)
        self.assertEqual(how, "eof")
        heads = data.split(b"\r\n\r\n")
        self.assertEqual(heads[-1], b"")
        self.assertEqual(len(heads) - 1, len(names), data[-300:])
        for (name, _, status, lines, _), head in zip(SOUND, heads):
            with self.subTest(name):
                status_line, *head_lines = head.split(b"\r\n")
                self.assertEqual(status_line, b"HTTP/1.1 " + status)
                last = name == names[-1]
                self.assertEqual(self.server_lines(head_lines, b"close" if last else b"keep-alive"), lines)

    def test_curl_reads_program_answers_on_one_connection(self):
        # Chunked, with a length, no content, a redirect it does not follow
        # and a status of the program's: one connection, no excess, exit 0.
        if shutil.which("curl") is None:
            self.skipTest("curl is not installed")
        names = ["plain.cgi", "length.cgi", "empty.cgi", "away.cgi", "notfound.cgi", "smuggle.cgi"]
        base = "http://127.0.0.1:%d/cgi-bin/" % self.site.port
        run = subprocess.run(["curl", "-sv", "--max-time", "20", "-w", "[%{http_code}]"] + [base + n for n in names],
                             capture_output=True, timeout=30)
        self.assertEqual(run.returncode, 0, run.stderr[-2000:])
        err = run.stderr.decode("utf-8", "replace")
        self.assertEqual(err.count("Re-using existing connection"), len(names) - 1, err[-3000:])
        self.assertNotIn("Excess found", err)
        rows = {row[0]: row for row in SOUND}
        self.assertEqual(run.stdout, b"".join(rows[n][4] + b"[" + rows[n][2][:3] + b"]" for n in names))

    def test_h11_reads_every_answer_strictly_on_one_connection(self):
        # A strict client: it refuses a head or a framing it cannot trust.
        try:
            import h11
        except ImportError:
            self.skipTest("python3-h11 is not installed")
        client = h11.Connection(h11.CLIENT)
        with self.site.connect(10) as s:
            for name, _, status, lines, body in SOUND:
                with self.subTest(name):
                    s.sendall(client.send(h11.Request(method="GET", target="/cgi-bin/" + name,
                                                      headers=[("Host", "t")])))
                    s.sendall(client.send(h11.EndOfMessage()))
                    events = []
                    while not events or not isinstance(events[-1], h11.EndOfMessage):
                        event = client.next_event()
                        if event is h11.NEED_DATA:
                            client.receive_data(s.recv(65536))
                        else:
                            events.append(event)
                    response = events[0]
                    self.assertIsInstance(response, h11.Response)
                    self.assertEqual(b"%d %s" % (response.status_code, response.reason), status)
                    self.assertEqual(b"".join(e.data for e in events if isinstance(e, h11.Data)), body)
                    self.assertEqual(client.our_state, h11.DONE)
                    self.assertEqual(client.their_state, h11.DONE)
                    client.start_next_cycle()

    def silent_answer(self):
        """The answer a program that writes nothing gets, its dates taken off."""
        data, how = self.fetch("silent.cgi")
        self.assertEqual(how, "eof")
        return undated(data)

    def test_heads_that_cannot_be_parsed_get_the_silent_programs_page(self):
        silent = self.silent_answer()
        self.assertTrue(silent.endswith(b"\r\n\r\n" + SILENT_PAGE), silent)
        for name, _, why, shown in REFUSED:
            with self.subTest(name):
                data, how = self.fetch(name)
                self.assertEqual(how, "eof")
                self.assertEqual(undated(data), silent)
                message = refusal_line(self.program(name), why, shown)
                self.assertTrue(self.site.wait_error(message), (message, self.site.error_entries()[-3:]))

    def test_a_body_short_of_its_content_length_is_cut(self):
        data, how = self.fetch("short.cgi")
        self.assertEqual(how, "reset")
        status_line, lines, body = split_response(data)
        self.assertEqual(status_line, b"HTTP/1.0 200 OK")
        self.assertEqual(self.server_lines(lines), [b"Content-Type: text/plain", b"Content-Length: 10"])
        self.assertEqual(body, b"hello")
        self.assertTrue(self.site.wait_error("CGI [%s] ended 5 bytes short of its Content-Length"
                                             % self.program("short.cgi")))


class StandardCgiLimitsTest(unittest.TestCase):
    """The limits of a program's run hold with its head read first and its
    connection kept: one slot per site, so a later request is answered only
    once the slot is free again."""

    def site(self, **options):
        site = Site(http_mode="standard", maxconn=1, **options).open()
        self.addCleanup(site.close)
        # Each program records its PID as <tree>/<name>.pid before it writes.
        record = "echo $$ > '%s/'\"$QUERY_STRING\".pid\n" % site.root
        site.write("cgi-bin/halfhead.cgi", "#!/bin/sh\n" + record +
                   "printf 'Content-Type: text/plain\\r\\n'\nexec sleep 60\n", 0o755)
        site.write("cgi-bin/writer.cgi", "#!/bin/sh\n" + record + "printf 'Content-Type: text/plain\\n\\n'\n"
                   "while :; do echo tick || exit 0; sleep 0.02; done\n", 0o755)
        site.write("cgi-bin/leaves.cgi", "#!/bin/sh\n" + record + "(echo $$ > /dev/null; exec sleep 60) 2>&1 &\n"
                   "echo $! > '%s/'\"$QUERY_STRING\".child\n" % site.root +
                   "printf 'Content-Type: text/plain\\nContent-Length: 5\\n\\ndone\\n'\n", 0o755)
        site.write("cgi-bin/quick.cgi", sh_printf("Content-Type: text/plain\\r\\n\\r\\nok\\n"), 0o755)
        site.start()
        return site

    def pid(self, site, name, suffix=".pid"):
        path = site.path(name + suffix)
        self.assertTrue(wait_until(lambda: path.exists() and path.read_text().strip() != "", 10))
        pid = int(path.read_text())
        self.addCleanup(lambda: pid_alive(pid) and os.kill(pid, signal.SIGKILL))
        return pid

    def quick(self, site):
        """The slot serves again: a quick program's answer, whole."""
        data, closed = site.exchange(b"GET /cgi-bin/quick.cgi HTTP/1.1\r\nConnection: close\r\n\r\n", 10)
        self.assertTrue(closed)
        self.assertTrue(data.endswith(b"Connection: close\r\nContent-Type: text/plain\r\n\r\nok\n"), data)

    def test_a_program_silent_inside_its_head_gets_the_500_page_at_the_idle_limit(self):
        site = self.site(maxidle=1)
        site.expect_error(r"^CGI \[.*halfhead\.cgi\] sent a head that cannot be parsed: ")
        data, closed = site.exchange(b"GET /cgi-bin/halfhead.cgi?half HTTP/1.1\r\n\r\n", 20)
        self.assertTrue(closed)
        self.assertTrue(data.endswith(b"\r\n\r\n" + SILENT_PAGE), data)
        shell = self.pid(site, "half")
        self.assertTrue(wait_until(lambda: not pid_alive(shell), 10), "program %d still runs" % shell)
        self.assertEqual(site.error_entries(), [refusal_line(site.cgi_bin / "halfhead.cgi",
                                                             "its output ended or fell silent inside its head", None)])

    def test_a_program_ends_when_its_client_leaves_a_chunked_body(self):
        site = self.site()
        with site.connect(10) as s:
            s.sendall(b"GET /cgi-bin/writer.cgi?writer HTTP/1.1\r\n\r\n")
            seen = b""
            while b"tick\n" not in seen:
                chunk = s.recv(4096)
                self.assertTrue(chunk, seen)
                seen += chunk
            self.assertIn(b"\r\nTransfer-Encoding: chunked\r\n\r\n", seen)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        shell = self.pid(site, "writer")
        self.quick(site)
        self.assertTrue(wait_until(lambda: not pid_alive(shell), 10), "program %d still runs" % shell)

    def test_what_a_program_left_running_ends_while_its_connection_goes_on(self):
        site = self.site(maxidle=60)
        with site.connect(10) as s:
            s.sendall(b"GET /cgi-bin/leaves.cgi?leaves HTTP/1.1\r\n\r\n")
            status_line, lines, body = split_response(recv_response(s, 10))
            self.assertEqual((status_line, header(lines, "Connection"), body), (b"HTTP/1.1 200 OK", b"keep-alive",
                                                                                b"done\n"))
            child = self.pid(site, "leaves", ".child")
            self.assertTrue(wait_until(lambda: not pid_alive(child), 10), "child %d still runs" % child)
            s.sendall(b"GET /cgi-bin/quick.cgi HTTP/1.1\r\nConnection: close\r\n\r\n")
            data, how = recv_until_end(s, 10)
        self.assertEqual(how, "eof")
        self.assertTrue(data.endswith(b"\r\n\r\nok\n"), data)


def undated(data):
    """The answer with the values of its Date and Expires lines blanked."""
    return re.sub(rb"(?m)^(Date|Expires): [^\r\n]*\r$", rb"\1: -\r", data)


class ClassicCgiHeadsTest(SharedSiteCase):
    """Without the setting the program's head is text after the server's two lines."""

    site_options = {"http_mode": "classic"}

    @classmethod
    def prepare_site(cls, site):
        for name, pieces, *_ in SOUND + REFUSED:
            site.write("cgi-bin/" + name, sh_printf(*pieces), 0o755)

    def test_the_programs_head_passes_unread(self):
        for name, pieces, *_ in SOUND + REFUSED:
            with self.subTest(name):
                with self.site.connect(10) as s:
                    s.sendall(b"GET /cgi-bin/" + name.encode() + b" HTTP/1.1\r\n\r\n")
                    data, how = recv_until_end(s, 10)
                self.assertEqual(how, "eof")
                expected = subprocess_output(self.site.cgi_bin / name)
                self.assertEqual(data, b"HTTP/1.1 200 OK\r\nConnection: Close\r\n" + expected)


def subprocess_output(program):
    """What the program writes when it runs by itself."""
    return subprocess.run([str(program)], stdout=subprocess.PIPE, check=True, timeout=10).stdout


if __name__ == "__main__":
    unittest.main()
