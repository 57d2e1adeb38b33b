"""Persistent connections and exact framing with SERVER_HTTP_MODE "standard":
an HTTP/1.1 connection persists unless its client names "close", an HTTP/1.0
one only when it names "keep-alive"; a page whose length is not known when
its head goes out is chunked to an HTTP/1.1 client and ended by the close for
an HTTP/1.0 one; nothing follows a body beyond its length.  Real clients
(python3-requests, curl, h11) reuse one connection."""

import shutil
import subprocess
import threading
import unittest

try:
    import h11
except ImportError:  # python3-h11 is optional: its test skips itself
    h11 = None
try:
    import requests
except ImportError:  # python3-requests is optional: its test skips itself
    requests = None

from harness import (NOT_FOUND_ERROR, SharedSiteCase, Site, chunked_length, dechunk, get, header,
                     recv_response, recv_until_close, recv_until_end, split_response, wait_until)

HELLO = b"hello, world\n"
MSIE = b"User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)"
LONG_ENTRIES = 400  # names of 150 characters: an index page far longer than the reply buffer


def take_response(data):
    """The first whole response at the start of a stream of responses, framed
    as its head says (Content-Length or chunked), and the bytes after it."""
    head, sep, body = data.partition(b"\r\n\r\n")
    if not sep:
        raise AssertionError("no response head in %r" % data[:200])
    lines = head.split(b"\r\n")[1:]
    start = len(head) + 4
    if header(lines, "Transfer-Encoding") == b"chunked":
        end = start + chunked_length(body)
    else:
        end = start + int(header(lines, "Content-Length"))
    return data[:end], data[end:]


def framing(response):
    """What frames a response: status line, Connection, Content-Length,
    Transfer-Encoding, and the body (decoded when chunked)."""
    line, lines, body = split_response(response)
    encoding = header(lines, "Transfer-Encoding")
    return (line, header(lines, "Connection"), header(lines, "Content-Length"), encoding,
            dechunk(body) if encoding == b"chunked" else body)


class StandardPersistence(SharedSiteCase):
    site_options = dict(http_mode="standard", loglevel=4)
    expected_errors = (NOT_FOUND_ERROR,)

    @classmethod
    def prepare_site(cls, site):
        site.write("htdocs/hello.txt", HELLO)
        site.write("htdocs/short/a.txt", b"a")
        for i in range(LONG_ENTRIES):
            site.write("htdocs/long/%03d-%s.txt" % (i, "x" * 150), b"")

    def settled(self):
        """The connections begun so far, once each has logged its end."""
        def count(kind):
            return sum(1 for _, m in self.site.access_entries() if m.startswith(kind))
        self.assertTrue(wait_until(lambda: count("New client") == count("Closing")),
                        "a connection never logged its end")
        return count("New client")

    def test_who_keeps_the_connection(self):
        cases = [  # protocol, header lines, Connection announced, whether the connection goes on
            (b"HTTP/1.1", [], b"keep-alive", True),
            (b"HTTP/1.1", [b"Connection: close"], b"close", False),
            (b"HTTP/1.1", [b"Connection: Keep-Alive, CLOSE"], b"close", False),
            (b"HTTP/1.1", [b"Connection: TE", b"Connection:close"], b"close", False),
            (b"HTTP/1.1", [b"Connection: closed"], b"keep-alive", True),
            (b"HTTP/1.1", [MSIE, b"Connection: Keep-Alive"], b"keep-alive", True),
            (b"HTTP/1.0", [b"Connection: keep-alive"], b"keep-alive", True),
            (b"HTTP/1.0", [b"Connection: TE,\tKEEP-ALIVE "], b"keep-alive", True),
            (b"HTTP/1.0", [], b"close", False),
            (b"HTTP/1.0", [b"Connection: keep-alives"], b"close", False),
            (b"HTTP/1.0", [b"Connection: keep-alive, close"], b"close", False),
        ]
        for protocol, headers, announced, persists in cases:
            with self.subTest(protocol=protocol, headers=headers), self.site.connect() as s:
                s.sendall(get(b"/hello.txt", *headers, protocol=protocol))
                first = recv_response(s)
                self.assertEqual(framing(first), (protocol + b" 200 OK", announced, b"13", None, HELLO))
                if not persists:
                    self.assertEqual(recv_until_close(s), (b"", True))
                    continue
                s.sendall(get(b"/hello.txt", b"Connection: close", protocol=b"HTTP/1.1"))
                second, closed = recv_until_close(s)
                self.assertTrue(closed)
                self.assertEqual(framing(second), (b"HTTP/1.1 200 OK", b"close", b"13", None, HELLO))

    def test_pipelined_requests_in_one_send_answered_in_order_with_nothing_between(self):
        # The bodies are exactly their lengths: each response starts right
        # where the one before it ends, and nothing follows the last.
        requests_ = (get(b"/hello.txt", protocol=b"HTTP/1.1") +
                     get(b"/short/", b"Connection: keep-alive") +
                     get(b"/nothing-here", protocol=b"HTTP/1.1") +
                     get(b"/hello.txt", b"Connection: close", protocol=b"HTTP/1.1"))
        with self.site.connect() as s:
            s.sendall(requests_)
            data, how = recv_until_end(s)
        self.assertEqual(how, "eof")
        replies = []
        while data:
            reply, data = take_response(data)
            replies.append(framing(reply))
        self.assertEqual(len(replies), 4, replies)
        self.assertEqual(replies[0], (b"HTTP/1.1 200 OK", b"keep-alive", b"13", None, HELLO))
        self.assertEqual(replies[1][:4], (b"HTTP/1.0 200 OK", b"keep-alive", b"%d" % len(replies[1][4]), None))
        self.assertIn(b"a.txt", replies[1][4])
        self.assertTrue(replies[1][4].lower().endswith(b"</body></html>\n"), replies[1][4][-40:])
        self.assertEqual(replies[2][1:4], (b"keep-alive", b"%d" % len(replies[2][4]), None))
        self.assertIn(b"'/nothing-here' could not be found", replies[2][4])
        self.assertTrue(replies[2][4].endswith(b"</CENTER>\n"), replies[2][4][-40:])
        self.assertEqual(replies[3], (b"HTTP/1.1 200 OK", b"close", b"13", None, HELLO))

    def test_a_request_body_is_never_read_as_the_next_request(self):
        smuggled = get(b"/smuggled", protocol=b"HTTP/1.1")
        cases = [  # the request carrying the body, and the responses its connection gives
            (b"POST /hello.txt HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % len(smuggled), 2),
            # A GET's body is never read, so its connection ends after the response.
            (b"GET /hello.txt HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % len(smuggled), 1),
        ]
        for request, count in cases:
            with self.subTest(request=request), self.site.connect() as s:
                s.sendall(request + smuggled + get(b"/hello.txt", b"Connection: close", protocol=b"HTTP/1.1"))
                data, how = recv_until_end(s)
            replies = []
            while data:
                reply, data = take_response(data)
                replies.append(framing(reply))
            self.assertEqual([r[4] for r in replies], [HELLO] * count)
            self.assertEqual(replies[-1][1], b"close")
        self.assertFalse(any("/smuggled" in m for _, m in self.site.access_entries()))

    def test_a_long_index_page_is_chunked_for_http11_and_endedfor_http10(self):
        with self.site.connect() as s:
            s.sendall(get(b"/long/", protocol=b"HTTP/1.1"))
            chunked = recv_response(s)
            # Its connection persists: the next request is answered on it.
            s.sendall(get(b"/hello.txt", b"Connection: close", protocol=b"HTTP/1.1"))
            after, closed = recv_until_close(s)
        self.assertTrue(closed)
        self.assertEqual(framing(after), (b"HTTP/1.1 200 OK", b"close", b"13", None, HELLO))
        line, connection, length, encoding, page = framing(chunked)
        self.assertEqual((line, connection, length, encoding), (b"HTTP/1.1 200 OK", b"keep-alive", None, b"chunked"))
        self.assertGreater(len(split_response(chunked)[2].split(b"\r\n")), 5, "more than one chunk")
        self.assertTrue(page.lower().endswith(b"</body></html>\n"), page[-40:])
        self.assertTrue(all(b"%03d-" % i + b"x" * 150 in page for i in range(LONG_ENTRIES)))

        # The same page to HTTP/1.0, even one asking to keep its connection, ends with the close.
        with self.site.connect() as s:
            s.sendall(get(b"/long/", b"Connection: keep-alive"))
            plain, how = recv_until_end(s)
        self.assertEqual(how, "eof")
        line, lines, body = split_response(plain)
        self.assertEqual((line, header(lines, "Connection"), header(lines, "Content-Length"),
                          header(lines, "Transfer-Encoding")), (b"HTTP/1.0 200 OK", b"close", None, None))
        self.assertEqual(body, page)

    def test_an_error_page_says_close_and_closes(self):
        for protocol, headers in ((b"HTTP/1.1", []), (b"HTTP/1.0", [b"Connection: keep-alive"])):
            with self.subTest(protocol=protocol), self.site.connect() as s:
                s.sendall(b"GET nothing-absolute " + protocol + b"\r\n" +
                          b"".join(h + b"\r\n" for h in headers) + b"\r\n")
                data, how = recv_until_end(s)
            self.assertEqual(how, "eof")
            line, lines, body = split_response(data)
            self.assertEqual(header(lines, "Connection"), b"close")
            self.assertEqual(header(lines, "Content-Length"), b"%d" % len(body))
            self.assertIn(b"Bad filename.", body)

    def test_a_chunked_request_body_is_still_refused(self):
        data, closed = self.site.exchange(b"POST /hello.txt HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                          b"5\r\nhello\r\n0\r\n\r\n")
        self.assertTrue(closed)
        line, lines, body = split_response(data)
        self.assertEqual(header(lines, "Connection"), b"close")
        self.assertIn(b"501 Not Implemented", body)

    @unittest.skipUnless(requests, "python3-requests is not installed")
    def test_requests_session_makes_ten_requests_over_one_connection(self):
        self.settled()  # no connection of an earlier test logs its start among these
        logged = len(self.site.access_entries())
        base = "http://127.0.0.1:%d/" % self.site.port
        with requests.Session() as session:
            for i in range(10):
                r = session.get(base + ("long/" if i % 3 == 0 else "hello.txt"), timeout=10)
                r.raise_for_status()
                if i % 3 == 0:
                    self.assertEqual(r.headers.get("Transfer-Encoding"), "chunked")
                    self.assertTrue(r.content.lower().endswith(b"</body></html>\n"))
                else:
                    self.assertEqual(r.content, HELLO)
        # Every request is logged before its response goes out.
        entries = self.site.access_entries()[logged:]
        self.assertEqual(sum(1 for _, m in entries if "HTTP Request: GET /" in m), 10, entries)
        self.assertEqual(sum(1 for _, m in entries if m.startswith("New client")), 1, entries)

    @unittest.skipUnless(shutil.which("curl"), "curl is not installed")
    def test_curl_reuses_its_connection_and_finds_no_excess(self):
        base = "http://127.0.0.1:%d" % self.site.port
        urls = [base + "/hello.txt", base + "/long/", base + "/short/", base + "/nothing", base + "/hello.txt"]
        run = subprocess.run(["curl", "-sv", "--max-time", "20"] + urls, capture_output=True, timeout=30)
        self.assertEqual(run.returncode, 0, run.stderr[-2000:])
        err = run.stderr.decode("utf-8", "replace")
        self.assertEqual(err.count("Re-using existing connection"), len(urls) - 1, err[-3000:])
        self.assertNotIn("Excess found", err)
        self.assertNotIn("Connection died", err)
        self.assertTrue(run.stdout.startswith(HELLO) and run.stdout.endswith(HELLO))

    @unittest.skipUnless(h11, "python3-h11 is not installed")
    def test_h11_reads_every_response_of_one_connection_strictly(self):
        # h11 refuses a body longer or shorter than its framing, and any byte
        # after a response that is not the start of the next one.
        conn = h11.Connection(our_role=h11.CLIENT)
        bodies = {}
        with self.site.connect(timeout=10) as s:
            for target in (b"/hello.txt", b"/long/", b"/nothing", b"/short/", b"/hello.txt"):
                s.sendall(conn.send(h11.Request(method="GET", target=target, headers=[("Host", "x")])) +
                          conn.send(h11.EndOfMessage()))
                body = b""
                while True:
                    event = conn.next_event()
                    if event is h11.NEED_DATA:
                        conn.receive_data(s.recv(65536))
                    elif isinstance(event, h11.Data):
                        body += event.data
                    elif isinstance(event, h11.EndOfMessage):
                        break
                bodies[target] = body
                self.assertIs(conn.their_state, h11.DONE)
                conn.start_next_cycle()
        self.assertEqual(bodies[b"/hello.txt"], HELLO)
        self.assertTrue(all(b"%03d-" % i + b"x" * 150 in bodies[b"/long/"] for i in range(LONG_ENTRIES)))
        self.assertIn(b"'/nothing' could not be found", bodies[b"/nothing"])
        self.assertIn(b"a.txt", bodies[b"/short/"])


class IdleLimit(unittest.TestCase):
    def test_a_persistent_connection_ends_once_idle_past_the_limit(self):
        with Site(http_mode="standard", maxidle=1) as site:
            site.write("htdocs/hello.txt", HELLO)
            site.start()
            with site.connect(timeout=30) as s:
                s.sendall(get(b"/hello.txt", protocol=b"HTTP/1.1"))
                self.assertEqual(framing(recv_response(s)), (b"HTTP/1.1 200 OK", b"keep-alive", b"13", None, HELLO))
                # Nothing more comes before the close: no byte after the body.
                self.assertEqual(recv_until_end(s, 20), (b"", "eof"))


class SlotsUnderPressure(unittest.TestCase):
    def test_an_idle_http11_connection_gives_its_slot_to_a_waiting_client(self):
        with Site(http_mode="standard", maxconn=2, maxidle=60) as site:
            site.write("htdocs/hello.txt", HELLO)
            site.start()
            idle = [site.connect(timeout=30) for _ in range(2)]
            try:
                for s in idle:
                    s.sendall(get(b"/hello.txt", protocol=b"HTTP/1.1"))
                    self.assertEqual(framing(recv_response(s))[1], b"keep-alive")
                with site.connect(timeout=30) as late:
                    late.sendall(get(b"/hello.txt", b"Connection: close", protocol=b"HTTP/1.1"))
                    data, how = recv_until_end(late, 20)
                self.assertEqual(how, "eof")
                self.assertEqual(framing(data), (b"HTTP/1.1 200 OK", b"close", b"13", None, HELLO))
                ends = [recv_until_end(s, 3) for s in idle]
            finally:
                for s in idle:
                    s.close()
            # The slot given up was an idle one's, which ended cleanly with nothing more sent.
            self.assertIn((b"", "eof"), ends)

    def test_busy_http11_connections_turn_their_slots_over_for_a_waiting_client(self):
        # Two clients send request after request on their connections, never
        # idle; a third in the backlog is served once a response says close.
        with Site(http_mode="standard", maxconn=2, maxidle=60) as site:
            site.write("htdocs/hello.txt", HELLO)
            site.start()
            halt = threading.Event()
            seen = [[], []]

            def busy(replies):
                while not halt.is_set():
                    with site.connect(timeout=30) as s:
                        while not halt.is_set():
                            s.sendall(get(b"/hello.txt", protocol=b"HTTP/1.1"))
                            replies.append(framing(recv_response(s, 20)))
                            if replies[-1][1] == b"close":
                                replies.append(recv_until_end(s, 20))
                                break

            threads = [threading.Thread(target=busy, args=(r,), daemon=True) for r in seen]
            for t in threads:
                t.start()
            try:
                self.assertTrue(wait_until(lambda: min(map(len, seen)) >= 5, 20), "the busy clients were not served")
                data, ended = site.exchange(get(b"/hello.txt"), timeout=30)
            finally:
                halt.set()
                for t in threads:
                    t.join(30)
            self.assertTrue(ended)
            self.assertEqual(framing(data), (b"HTTP/1.0 200 OK", b"close", b"13", None, HELLO))
            replies = seen[0] + seen[1]
            kept = (b"HTTP/1.1 200 OK", b"keep-alive", b"13", None, HELLO)
            closed = (b"HTTP/1.1 200 OK", b"close", b"13", None, HELLO)
            self.assertIn(closed, replies, "no slot turned over")
            # Each close ended its connection with nothing after the response.
            for i, r in enumerate(replies):
                if r == closed and i + 1 < len(replies):
                    self.assertEqual(replies[i + 1], (b"", "eof"))
            self.assertEqual([r for r in replies if r not in (kept, closed, (b"", "eof"))], [])


if __name__ == "__main__":
    unittest.main()
