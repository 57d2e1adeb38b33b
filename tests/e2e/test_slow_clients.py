"""Clients too slow to be worth a slot: a head that trickles in past the idle
limit, a POST body slower than the minimum rate, and, when every slot is
taken and another client waits, the connection that has waited longest for
its own client giving way to it.

Times asserted are generous bounds on behaviour (a connection ends, a client
is served long before the idle limit would have freed a slot), never speeds.
"""

import os
import socket
import threading
import time
import unittest

from harness import TRAILER, Site, header, recv_response, recv_until_close, split_response

HELLO = b"hello, slow world\n"


def get(uri, *headers):
    return b"GET " + uri + b" HTTP/1.0\r\n" + b"".join(h + b"\r\n" for h in headers) + b"\r\n"


KEEP_ALIVE = (b"User-Agent: MSIE 5.5", b"Connection: Keep-Alive")


def read_keep_alive_file(sock, timeout=10):
    """A file response on a keep-alive connection and the TRAILER that
    follows the file's bytes; the file's bytes."""
    deadline = time.monotonic() + timeout
    data = b""
    while True:
        if b"\r\n\r\n" in data:
            head, _, rest = data.partition(b"\r\n\r\n")
            length = int(header(head.split(b"\r\n")[1:], "Content-Length"))
            if len(rest) >= length + len(TRAILER):
                assert rest[length:] == TRAILER, rest[length:]
                return rest[:length]
        sock.settimeout(max(0.1, deadline - time.monotonic()))
        piece = sock.recv(65536)
        assert piece and time.monotonic() < deadline, "response cut short: %r" % data
        data += piece


def trickle(sock, data, step, until):
    """Send `data` a byte every `step` seconds; stop early once the server
    ends the connection.  Returns (bytes received, ended, seconds taken)."""
    start = time.monotonic()
    for byte in data:
        try:
            sock.sendall(bytes([byte]))
        except OSError:
            return b"", True, time.monotonic() - start
        got, ended = recv_until_close(sock, step)
        if got or ended:
            return got, ended, time.monotonic() - start
        if time.monotonic() - start > until:
            break
    return b"", False, time.monotonic() - start


class Case(unittest.TestCase):
    def assert_served(self, site, timeout):
        """A fresh client gets hello.txt whole within `timeout` seconds."""
        data, closed = site.exchange(get(b"/hello.txt"), timeout)
        self.assertTrue(closed, "not served within %ss: %r" % (timeout, data[:200]))
        self.assertEqual(split_response(data)[2], HELLO + TRAILER)

    def assert_ended_silently(self, sock, timeout=10):
        data, closed = recv_until_close(sock, timeout)
        self.assertEqual(data, b"")
        self.assertTrue(closed, "connection still open")


class HeadDeadline(Case):
    # Each wait of a trickled head is far shorter than the idle limit; the
    # head as a whole must still arrive within it.
    def test_trickled_head_is_ended_with_nothing_sent(self):
        cases = [
            ("request line", b"", b"GET /hello.txt HTTP/1.0\r\n" + b"X" * 200),
            ("header lines", b"GET /hello.txt HTTP/1.0\r\n", b"X-Pad: " + b"x" * 200),
            ("next keep-alive request", get(b"/hello.txt", *KEEP_ALIVE), b"GET /hello.txt HTTP/1.0\r\n" + b"X" * 200),
        ]
        with Site(maxidle=3) as site:
            site.write("htdocs/hello.txt", HELLO)
            site.start()
            for name, first, slow in cases:
                with self.subTest(name), site.connect() as s:
                    if first:
                        s.sendall(first)
                        if first.endswith(b"\r\n\r\n"):
                            self.assertEqual(read_keep_alive_file(s), HELLO)
                    got, ended, took = trickle(s, slow, 0.3, until=30)
                    self.assertEqual(got, b"")
                    self.assertTrue(ended, "a head trickled for %.0f s was never cut" % took)
                    self.assertGreaterEqual(took, 1.0, "cut before the idle limit")

    def test_head_that_completes_in_time_is_served(self):
        with Site(maxidle=8) as site:
            site.write("htdocs/hello.txt", HELLO)
            site.start()
            with site.connect() as s:
                got, ended, _ = trickle(s, get(b"/hello.txt", b"X-A: b"), 0.05, until=30)
                self.assertEqual(split_response(got + recv_until_close(s)[0])[2], HELLO + TRAILER)

    def test_blank_lines_before_the_request_line_count_toward_the_head(self):
        # Blank lines begin no head, but their time counts: a request line
        # after them is served while the head's time lasts...
        with Site(maxidle=3) as site:
            site.write("htdocs/hello.txt", HELLO)
            site.start()
            with site.connect() as s:
                for _ in range(3):
                    s.sendall(b"\r\n")
                    self.assertEqual(recv_until_close(s, 0.5), (b"", False))
                s.sendall(get(b"/hello.txt"))
                self.assertEqual(split_response(recv_until_close(s)[0])[2], HELLO + TRAILER)
            # ...and one line end every 0.3 s cannot hold the connection past it.
            with site.connect() as s:
                got, ended, took = trickle(s, b"\r\n" * 100, 0.3, until=30)
                self.assertEqual(got, b"")
                self.assertTrue(ended, "blank lines held the connection for %.0f s" % took)
                self.assertLess(took, 15, "blank lines restarted the head's time")


COUNT_CGI = "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\nwc -c | tr -d ' '\n"


class BodyRate(Case):
    def post(self, length):
        return (b"POST /cgi-bin/count.cgi HTTP/1.0\r\nContent-Length: " + str(length).encode() +
                b"\r\n\r\n")

    def test_body_below_the_minimum_rate_is_ended_with_nothing_sent(self):
        with Site(maxidle=2) as site:
            site.write("cgi-bin/count.cgi", COUNT_CGI, mode=0o755)
            site.start()
            with site.connect() as s:
                s.sendall(self.post(100000))
                got, ended, took = trickle(s, b"x" * 400, 0.1, until=40)
                self.assertEqual(got, b"")
                self.assertTrue(ended, "a body at 10 bytes/s ran for %.0f s" % took)

    def test_body_well_above_the_minimum_rate_is_read_whole(self):
        # 6000 bytes a second for four seconds, twice the idle limit: twelve
        # times the minimum average the server asks for.
        length = 24000
        with Site(maxidle=2) as site:
            site.write("cgi-bin/count.cgi", COUNT_CGI, mode=0o755)
            site.start()
            with site.connect(timeout=20) as s:
                s.sendall(self.post(length))
                for _ in range(length // 600):
                    s.sendall(b"y" * 600)
                    time.sleep(0.1)
                data, closed = recv_until_close(s, 20)
            self.assertTrue(closed)
            self.assertEqual(split_response(data)[2], str(length).encode() + b"\n")


# Ways of holding a slot while waiting for the client.  Each takes the site and
# returns a connected socket that now holds a slot.
def hold_silent(site):
    return site.connect()


def hold_partial_head(site):
    s = site.connect()
    s.sendall(b"GET /hello.txt HTTP/1.0\r\nX-Slow: ")
    return s


def hold_partial_body(site):
    s = site.connect()
    s.sendall(b"POST /hello.txt HTTP/1.0\r\nContent-Length: 5000\r\n\r\nabc")
    return s


def hold_idle_keep_alive(site):
    s = site.connect()
    s.sendall(get(b"/hello.txt", *KEEP_ALIVE))
    read_keep_alive_file(s)
    return s


def hold_stalled_reader(site):
    s = site.connect(rcvbuf=4096)
    s.sendall(get(b"/big.bin"))
    return s


class ReclaimUnderPressure(Case):
    # The idle limit alone would free no slot for a minute; every test
    # expects the waiting client served long before that.
    MAXIDLE = 60

    def test_each_kind_of_waiting_connection_gives_way(self):
        kinds = [hold_silent, hold_partial_head, hold_partial_body, hold_idle_keep_alive,
                 hold_stalled_reader]
        for hold in kinds:
            with self.subTest(hold.__name__), Site(maxconn=2, maxidle=self.MAXIDLE) as site:
                site.write("htdocs/hello.txt", HELLO)
                site.write("htdocs/big.bin", os.urandom(1 << 20) * 16)
                site.start()
                holders = [hold(site) for _ in range(2)]
                try:
                    self.assert_served(site, timeout=20)
                    # The slot given up was one of the holders': its
                    # connection ended without a byte of a new response.
                    ended = []
                    for s in holders:
                        data, closed = recv_until_close(s, 0.5)
                        if closed:
                            ended.append(data)
                    self.assertTrue(ended, "no holder gave way")
                    if hold is hold_stalled_reader:
                        self.assertTrue(all(d.startswith(b"HTTP/1.0 200 OK") or d == b"" for d in ended))
                    else:
                        self.assertEqual(ended[0], b"")
                finally:
                    for s in holders:
                        s.close()

    def test_the_longest_wait_gives_way_and_a_later_client_keeps_its_slot(self):
        with Site(maxconn=2, maxidle=self.MAXIDLE) as site:
            site.write("htdocs/hello.txt", HELLO)
            site.start()
            with site.connect() as silent:
                time.sleep(0.3)  # its head has been awaited longer than the other's
                busy = site.connect(timeout=30)
                result = {}

                def busy_client():
                    # A byte every tenth of a second, for seconds.
                    got, ended, _ = trickle(busy, get(b"/hello.txt", b"X-Pad: " + b"p" * 30), 0.1,
                                            until=60)
                    rest, closed = recv_until_close(busy, 20)
                    result["data"] = got + rest

                t = threading.Thread(target=busy_client)
                t.start()
                time.sleep(0.5)
                self.assert_served(site, timeout=20)
                self.assert_ended_silently(silent)
                t.join(60)
                busy.close()
            self.assertEqual(split_response(result["data"])[2], HELLO + TRAILER)

    def test_a_connection_waiting_on_the_server_side_is_not_reclaimed(self):
        # The only slot runs a program that is silent for three seconds; a
        # client that waits meanwhile is served after it, and the program's
        # whole output reaches its client.
        script = "#!/bin/sh\nsleep 3\nprintf 'Content-Type: text/plain\\r\\n\\r\\ndone\\n'\n"
        with Site(maxconn=1, maxidle=self.MAXIDLE) as site:
            site.write("htdocs/hello.txt", HELLO)
            site.write("cgi-bin/slow.cgi", script, mode=0o755)
            site.start()
            with site.connect(timeout=30) as s:
                s.sendall(get(b"/cgi-bin/slow.cgi"))
                time.sleep(0.3)
                self.assert_served(site, timeout=30)
                data, closed = recv_until_close(s, 30)
            self.assertTrue(closed)
            self.assertTrue(data.endswith(b"\r\n\r\ndone\n"), data)

    def test_many_silent_sockets_do_not_keep_a_client_out(self):
        # Far more silent connections than slots, queued ahead of the client.
        with Site(maxconn=5, maxidle=self.MAXIDLE) as site:
            site.write("htdocs/hello.txt", HELLO)
            site.start()
            silent = []
            try:
                for _ in range(120):
                    s = socket.socket()
                    s.setblocking(False)
                    try:
                        s.connect(("127.0.0.1", site.port))
                    except BlockingIOError:
                        pass
                    silent.append(s)
                time.sleep(0.5)
                for _ in range(3):
                    self.assert_served(site, timeout=20)
            finally:
                for s in silent:
                    s.close()


if __name__ == "__main__":
    unittest.main()
