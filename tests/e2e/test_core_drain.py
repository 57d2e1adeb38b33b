"""A draining stop: after SIGTERM the host lets responses under way finish for
up to --drain seconds (10 by default) before it exits, does not wait for
connections that only wait for their client, and ends every response sent
after the stop with its connection.  A response still unfinished when the
drain ends is cut with a reset, never a clean close that could read as the
whole reply."""

import os
import signal
import socket
import threading
import time
import unittest

from harness import (HTTP_DATE_RE, SERVER_STRING, Site, get, header, recv_file_reply, recv_until_close,
                     wait_until)

MSIE = b"Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)"
KA = (b"User-Agent: " + MSIE, b"Connection: Keep-Alive")
BIG = os.urandom(1 << 20) * 32
RATE = 8 << 20  # bytes a second the slow reader takes: the download lasts about 4 s
HELLO = b"hello, world\n"

# A program whose reply has no length and lasts about five seconds.
TICKER = """#!/bin/sh
printf 'Content-Type: text/plain\\r\\n\\r\\n'
i=0
while [ $i -lt 50 ]; do echo tick; sleep 0.1; i=$((i + 1)); done
"""

# A program that answers only after a while: its request is under way before
# a byte of its reply exists.
LATE = """#!/bin/sh
sleep 1.5
printf 'Content-Type: text/plain\\r\\n\\r\\nlate\\n'
"""


class SlowReader(threading.Thread):
    """Fetches `uri` and reads the reply at about RATE bytes a second, keeping
    what arrived and how the connection ended: "closed", "reset" or "timeout"."""

    def __init__(self, site, uri):
        super().__init__(daemon=True)
        self.sock = site.connect(timeout=30, rcvbuf=65536)
        self.sock.sendall(get(uri))
        self.data = bytearray()
        self.ended = None
        self.started = threading.Event()

    def run(self):
        start = time.monotonic()
        try:
            while True:
                ahead = len(self.data) / RATE - (time.monotonic() - start)
                if ahead > 0:
                    time.sleep(ahead)
                piece = self.sock.recv(65536)
                if not piece:
                    self.ended = "closed"
                    return
                self.data += piece
                self.started.set()
        except ConnectionResetError:
            self.ended = "reset"
        except socket.timeout:
            self.ended = "timeout"
        finally:
            self.started.set()
            self.sock.close()

    def body(self):
        return bytes(self.data).partition(b"\r\n\r\n")[2]


FIN_WAIT1 = 4  # the state of a TCP socket whose sending side was shut while bytes are still to go


def server_side_state(server_port, client_port):
    """The TCP state of the server's end of the loopback connection from
    `client_port`, as the kernel lists it (None when it lists none)."""
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            local, remote, state = line.split()[1:4]
            if int(local.split(":")[1], 16) == server_port and int(remote.split(":")[1], 16) == client_port:
                return int(state, 16)
    return None


def read_to_end(sock, timeout):
    """What arrives until the server ends the connection, and how it ended
    it: "eof", "reset" or "timeout"."""
    data = bytearray()
    sock.settimeout(timeout)
    try:
        while True:
            piece = sock.recv(1 << 20)
            if not piece:
                return bytes(data), "eof"
            data += piece
    except ConnectionResetError:
        return bytes(data), "reset"
    except socket.timeout:
        return bytes(data), "timeout"


class DrainingStop(unittest.TestCase):
    def site(self):
        site = Site(maxconn=4, maxidle=60)
        site.open()
        self.addCleanup(site.close)
        site.write("htdocs/big.bin", BIG)
        site.write("htdocs/hello.txt", HELLO)
        site.write("cgi-bin/ticker.cgi", TICKER, mode=0o755)
        return site

    def begin(self, site, uri):
        reader = SlowReader(site, uri)
        reader.start()
        self.assertTrue(reader.started.wait(10))
        self.assertIsNone(reader.ended, "the reply ended before the stop")
        return reader

    def assert_stop_line_last(self, site):
        self.assertEqual(site.access_entries()[-1], (0, "Stopping " + SERVER_STRING))

    def test_download_finishes_across_a_stop(self):
        site = self.site()
        site.start()
        idle = site.connect(timeout=30)
        self.addCleanup(idle.close)
        idle.sendall(get(b"/hello.txt", *KA, protocol=b"HTTP/1.1"))
        self.assertEqual(header(split_head(recv_file_reply(idle)), "Connection"), b"Keep-Alive")

        reader = self.begin(site, b"/big.bin")
        site.proc.send_signal(signal.SIGTERM)
        time.sleep(0.3)
        # The stopped server still answers a request of a connection it holds,
        # and ends the connection after it.
        idle.sendall(get(b"/hello.txt", *KA, protocol=b"HTTP/1.1"))
        reply = recv_file_reply(idle, 10)
        self.assertEqual(HTTP_DATE_RE.sub("<date>", reply.decode("latin-1")),
                         "HTTP/1.1 200 OK\r\nConnection: Close\r\nServer: Velmorand 0.5.1\r\n"
                         "Content-Length: 13\r\nDate: <date>\r\nLast-Modified: <date>\r\n"
                         "Expires: <date>\r\nCache-Control: public\r\nPragma: public\r\n"
                         "Content-Type: text/plain\r\n\r\nhello, world\n\r\n\r\n")
        self.assertEqual(recv_until_close(idle, 10), (b"", True))

        self.assertEqual(site.wait_exit(30), 0)
        reader.join(10)
        self.assertEqual(reader.ended, "closed")
        self.assertEqual(reader.body(), BIG + b"\r\n\r\n")
        self.assert_stop_line_last(site)

    def test_request_whose_reply_has_not_begun_is_answered(self):
        # A program that has not written yet, and a body still arriving: the
        # stop comes before a byte of the reply exists.
        body = b"b" * (1 << 20)
        cases = [
            ("late program", get(b"/cgi-bin/late.cgi"), b"",
             b"HTTP/1.0 200 OK\r\nConnection: Close\r\nContent-Type: text/plain\r\n\r\nlate\n"),
            ("body arriving", b"POST /hello.txt HTTP/1.0\r\nContent-Length: %d\r\n\r\n" % len(body), body,
             HELLO + b"\r\n\r\n"),
        ]
        for name, head, rest, ending in cases:
            with self.subTest(name):
                site = self.site()
                site.write("cgi-bin/late.cgi", LATE, mode=0o755)
                site.start()
                with site.connect(timeout=30) as s:
                    s.sendall(head + rest[:len(rest) // 2])
                    time.sleep(0.3)
                    site.proc.send_signal(signal.SIGTERM)
                    time.sleep(0.5)
                    s.sendall(rest[len(rest) // 2:])
                    data, closed = recv_until_close(s, 20)
                self.assertTrue(closed)
                self.assertTrue(data.startswith(b"HTTP/1.0 200 OK\r\n"), data[:200])
                self.assertTrue(data.endswith(ending), data[-200:])
                self.assertEqual(site.wait_exit(30), 0)
                self.assert_stop_line_last(site)
                site.close()

    def test_unfinished_reply_is_reset(self):
        cases = [  # drain option, uri, least seconds from the stop to the exit
            (["--drain", "0"], b"/big.bin", 0),
            (["--drain", "1"], b"/big.bin", 1),
            (["--drain", "1"], b"/cgi-bin/ticker.cgi", 1),
        ]
        for args, uri, least in cases:
            with self.subTest(args=args, uri=uri):
                site = self.site()
                site.start(args)
                reader = self.begin(site, uri)
                stopped = time.monotonic()
                site.proc.send_signal(signal.SIGTERM)
                self.assertEqual(site.wait_exit(30), 0)
                took = time.monotonic() - stopped
                reader.join(30)
                self.assertEqual(reader.ended, "reset")
                self.assertGreaterEqual(took, least * 0.9)
                if uri == b"/big.bin":
                    self.assertLess(len(reader.body()), len(BIG))
                self.assert_stop_line_last(site)
                site.close()

    def test_a_whole_reply_lingering_at_the_stop_closes_cleanly(self):
        # Bytes after the request are left unread, so once the whole reply
        # is with the kernel the server shuts its sending side and reads
        # them away before it closes.  A stop meanwhile, without a drain,
        # cuts nothing: the client, reading only now, gets the whole reply
        # and a clean end.
        reply = BIG[:256 << 10]
        site = self.site()
        site.write("htdocs/reply.bin", reply)
        site.start(["--drain", "0"])
        with site.connect(timeout=30, rcvbuf=1) as s:
            s.sendall(get(b"/reply.bin") + b"after the request")
            port = s.getsockname()[1]
            self.assertTrue(wait_until(lambda: server_side_state(site.port, port) == FIN_WAIT1, 10),
                            "the server never shut its sending side")
            site.proc.send_signal(signal.SIGTERM)
            self.assertEqual(site.wait_exit(30), 0)
            data, end = read_to_end(s, 30)
        self.assertEqual((end, data.partition(b"\r\n\r\n")[2] == reply + b"\r\n\r\n"), ("eof", True))
        self.assert_stop_line_last(site)

    def test_idle_keep_alive_connection_does_not_hold_the_stop(self):
        site = self.site()
        site.start()
        with site.connect(timeout=30) as idle:
            idle.sendall(get(b"/hello.txt", *KA, protocol=b"HTTP/1.1"))
            recv_file_reply(idle)
            stopped = time.monotonic()
            site.proc.send_signal(signal.SIGTERM)
            self.assertEqual(site.wait_exit(30), 0)
            # Far less than the ten seconds of the default drain.
            self.assertLess(time.monotonic() - stopped, 5)
            self.assertEqual(recv_until_close(idle, 10), (b"", True))
        self.assert_stop_line_last(site)


def split_head(reply):
    return reply.partition(b"\r\n\r\n")[0].split(b"\r\n")[1:]


if __name__ == "__main__":
    unittest.main()
