"""Which connection gives way when every slot is taken and another client
waits: the one whose request has been incomplete longest (a head trickled a
byte at a time, blank lines, a body behind its minimum rate), a response only
when its client has stopped taking it, and never a client that keeps taking
its download or keeps its upload's rate.  A response cut in its middle ends
with a reset, so its client sees an error; a whole response ends cleanly.

Every server here has two slots and an idle limit of a minute, so only
reclaiming can let a waiting client in within the bounds asserted, which are
generous bounds on behaviour, never speeds.
"""

import os
import socket
import threading
import time
import unittest

from harness import TRAILER, Site, get, split_response, wait_until

HELLO = b"hello, pressed world\n"
SERVED = HELLO + TRAILER
BIG = 12 << 20  # far more than the server's send buffer and the client's receive buffer hold
STEADY = 8  # seconds a steady client keeps its pace
MAXIDLE = 60
STALLED_HEAD = b"GET /hello.txt HTTP/1.0\r\nX-Stalled: "

COUNT_CGI = "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\nwc -c | tr -d ' '\n"
STREAM_CGI = "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\nhead -c 20000000 /dev/zero\n"
SILENT_CGI = "#!/bin/sh\nsleep 30\nprintf 'Content-Type: text/plain\\r\\n\\r\\nlate\\n'\n"
PARTIAL_CGI = "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\npartial\\n'\nsleep 30\n"
WHOLE_CGI = "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nwhole\\n'\n"


def read_to_end(sock, timeout):
    """Everything the server sends until it ends the connection, and how it
    ended it: "eof" (a clean close), "reset", or "timeout"."""
    deadline = time.monotonic() + timeout
    chunks = []
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return b"".join(chunks), "timeout"
        sock.settimeout(left)
        try:
            data = sock.recv(1 << 20)
        except socket.timeout:
            return b"".join(chunks), "timeout"
        except ConnectionResetError:
            return b"".join(chunks), "reset"
        if not data:
            return b"".join(chunks), "eof"
        chunks.append(data)


def pressed_site():
    return Site(maxconn=2, maxidle=MAXIDLE)


def fill(site, files=()):
    """hello.txt and the (path, content, mode) files, then the host started."""
    site.write("htdocs/hello.txt", HELLO)
    for path, content, mode in files:
        site.write(path, content, mode=mode)
    site.start()


def download_at_500kb(site, result, source=None):
    """big.bin read at 500 KB/s for STEADY seconds, then as fast as it comes,
    from the loopback address source; its body goes to result["body"]."""
    with site.connect(timeout=30, rcvbuf=16384, source=source) as s:
        s.sendall(get(b"/big.bin"))
        data = bytearray()
        start = time.monotonic()
        while True:
            piece = s.recv(16384)
            if not piece:
                break
            data += piece
            time.sleep(max(0.0, start + len(data) / 500000 - time.monotonic()))
            if len(data) > STEADY * 500000:
                start = -1e9  # past the pressure: the rest as fast as it comes
        result["body"] = split_response(bytes(data))[2]


class Case(unittest.TestCase):
    def assert_served(self, site, within=15):
        """A fresh client gets hello.txt whole, cleanly closed, within `within` seconds."""
        start = time.monotonic()
        with site.connect(timeout=within) as s:
            s.sendall(get(b"/hello.txt"))
            data, end = read_to_end(s, within)
        self.assertEqual(end, "eof", "not served within %ss: %r" % (within, data[:200]))
        self.assertEqual(split_response(data)[2], SERVED)
        return time.monotonic() - start

    def stalled_head(self, site):
        s = site.connect(timeout=30)
        s.sendall(STALLED_HEAD)
        return s


class Tricklers(threading.Thread):
    """`count` attackers, each sending `first` and then one byte of `drip`
    every `step` seconds (sub-second, so none is ever silent for a second),
    and connecting again whenever the server ends its connection."""

    def __init__(self, site, count, first, drip, step=0.5):
        super().__init__(daemon=True)
        self.site, self.count, self.first, self.drip, self.step = site, count, first, drip, step
        self.stop = threading.Event()
        self.ended = 0

    def connect(self):
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", self.site.port))
        except BlockingIOError:
            pass
        return [s, 0, bool(self.first)]

    def run(self):
        socks = [self.connect() for _ in range(self.count)]
        while not self.stop.wait(self.step):
            for entry in socks:
                s, sent, first_due = entry
                try:
                    if s.recv(4096, socket.MSG_DONTWAIT) == b"":
                        raise ConnectionResetError
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    s.close()
                    self.ended += 1
                    entry[:] = self.connect()
                    continue
                try:
                    if first_due:
                        s.send(self.first)
                        entry[2] = False
                    else:
                        s.send(self.drip[sent % len(self.drip):][:1])
                        entry[1] = sent + 1
                except (BlockingIOError, InterruptedError):
                    pass  # still connecting, or waiting in the queue
                except OSError:
                    s.close()
                    self.ended += 1
                    entry[:] = self.connect()
        for s, _, _ in socks:
            s.close()


class SubSecondTricklers(Case):
    def test_tricklers_do_not_keep_a_third_client_out(self):
        rows = [
            ("a header byte every 0.5 s", b"GET /hello.txt HTTP/1.0\r\n", b"X-Drip: abcdefghij"),
            ("a line end every 0.5 s", b"", b"\r\n"),
            ("a body byte every 0.5 s", b"POST /hello.txt HTTP/1.0\r\nContent-Length: 100000\r\n\r\n", b"b"),
        ]
        for what, first, drip in rows:
            with self.subTest(what), pressed_site() as site:
                fill(site)
                attackers = Tricklers(site, 4, first, drip)
                attackers.start()
                try:
                    time.sleep(1.5)  # both slots taken, the others queued
                    for _ in range(3):
                        self.assert_served(site)
                    self.assertTrue(wait_until(lambda: attackers.ended > 0, 10), "no trickler gave way")
                finally:
                    attackers.stop.set()
                    attackers.join(10)


class SteadyClientsUnderPressure(Case):
    """A steady client holds one slot; stalled heads come one after another
    for the other, each with a client waiting behind it.  Every waiting client
    is served, each time because a stalled head gave way."""

    def download_at_500kb(self, site, result):
        download_at_500kb(site, result)

    def upload_at_the_minimum_rate(self, site, result):
        # 250 bytes every half second, on a fixed schedule: 500 bytes a second.
        length = STEADY * 500
        with site.connect(timeout=30) as s:
            head = b"POST /cgi-bin/count.cgi HTTP/1.0\r\nContent-Length: %d\r\n\r\n" % length
            start = time.monotonic()
            for i in range(length // 250):
                time.sleep(max(0.0, start + i * 0.5 - time.monotonic()))
                s.sendall((head if i == 0 else b"") + b"u" * 250)
            data, end = read_to_end(s, 30)
        result["body"] = split_response(data)[2] if end == "eof" else end

    def test_steady_clients_keep_their_slot_while_stalled_heads_give_way(self):
        content = os.urandom(1 << 20) * (BIG >> 20)
        rows = [
            ("download read at 500 KB/s", self.download_at_500kb, content + TRAILER),
            ("upload at the minimum rate", self.upload_at_the_minimum_rate, b"%d\n" % (STEADY * 500)),
        ]
        for what, steady, whole in rows:
            with self.subTest(what), pressed_site() as site:
                fill(site, [("htdocs/big.bin", content, None), ("cgi-bin/count.cgi", COUNT_CGI, 0o755)])
                result = {}
                client = threading.Thread(target=steady, args=(site, result), daemon=True)
                client.start()
                time.sleep(0.5)
                for _ in range(3):  # well within the steady client's time
                    with self.stalled_head(site) as stalled:
                        time.sleep(0.3)
                        self.assert_served(site)
                        self.assertEqual(read_to_end(stalled, 5), (b"", "eof"),
                                         "the stalled head did not give way")
                self.assertTrue(client.is_alive(), "the steady client was done before the pressure was")
                client.join(60)
                self.assertEqual(result.get("body"), whole)


class SlowReaders(threading.Thread):
    """`count` attackers that each ask for `uri` with a receive buffer of
    `rcvbuf` bytes and read `take` bytes every `every` seconds (by default the
    smallest buffer and 32 bytes every 3 s, as slowhttptest's slow read does;
    with `take` 0 they never read, only look whether the server ended the
    connection), asking again whenever the server ends their connection;
    `cut` counts replies that ended before they were whole."""

    def __init__(self, site, count, uri, rcvbuf=1, every=3, take=32):
        super().__init__(daemon=True)
        self.site, self.count, self.uri = site, count, uri
        self.rcvbuf, self.every, self.take = rcvbuf, every, take
        self.stop = threading.Event()
        self.cut = 0

    def connect(self):
        s = socket.socket()
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.rcvbuf)
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", self.site.port))
        except BlockingIOError:
            pass
        return [s, False]

    def run(self):
        socks = [self.connect() for _ in range(self.count)]
        while not self.stop.wait(self.every):
            for entry in socks:
                s, asked = entry
                try:
                    if not asked:
                        s.send(get(self.uri))
                        entry[1] = True
                    elif self.look(s) == b"":
                        raise ConnectionResetError
                except (BlockingIOError, InterruptedError):
                    pass  # still connecting, queued, or nothing sent yet
                except OSError:
                    s.close()
                    self.cut += 1
                    entry[:] = self.connect()
        for s, _ in socks:
            s.close()

    def look(self, s):
        if self.take == 0:
            return s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT)
        return s.recv(self.take)


class PacedReader(threading.Thread):
    """Downloads `uri` with Internet-sized segments and a small receive
    buffer, taking `rate` bytes a second on average: it pauses 2 s of every
    5 and catches up after each pause.  `body` is the file's bytes as
    received, or how the download ended when it was cut."""

    PAUSE, EVERY = 2.0, 5.0

    def __init__(self, site, uri, rate):
        super().__init__(daemon=True)
        self.sock = site.connect(timeout=60, rcvbuf=16384, mss=1460)
        self.sock.sendall(get(uri))
        self.rate = rate
        self.body = None

    def run(self):
        data = bytearray()
        start = time.monotonic()
        with self.sock as s:
            try:
                while True:
                    elapsed = time.monotonic() - start
                    if elapsed % self.EVERY >= self.EVERY - self.PAUSE:
                        time.sleep(self.EVERY - elapsed % self.EVERY)
                        continue
                    if len(data) >= self.rate * elapsed:
                        time.sleep(min(0.05, len(data) / self.rate - elapsed + 0.001))
                        continue
                    piece = s.recv(1460)
                    if not piece:
                        break
                    data += piece
            except OSError as e:
                self.body = "%s after %d bytes" % (type(e).__name__, len(data))
                return
        self.body = split_response(bytes(data))[2]


class HonestSlowReaders(Case):
    def test_paced_readers_keep_their_slots_while_slow_reads_and_stalled_heads_give_way(self):
        # Two slots read at 5 and 20 KB/s for about 16 s each, acknowledging
        # seconds apart as their small windows reopen; the other two are
        # fought over by stalled heads and slow reads, more of each than
        # there are slots, which must give way to one another and to the
        # clients queued behind them.
        files = {rate: os.urandom(16 * rate) for rate in (5000, 20000)}
        with Site(maxconn=4, maxidle=MAXIDLE) as site:
            site.write("htdocs/hello.txt", HELLO)
            site.write("htdocs/big.bin", os.urandom(4 << 20))
            for rate, content in files.items():
                site.write("htdocs/paced%d.bin" % rate, content)
            site.start()
            readers = {rate: PacedReader(site, b"/paced%d.bin" % rate, rate) for rate in files}
            for reader in readers.values():
                reader.start()
            heads = Tricklers(site, 6, b"GET /hello.txt HTTP/1.0\r\n", b"X-Drip: abcdefghij")
            slow = SlowReaders(site, 6, b"/big.bin")
            heads.start()
            slow.start()
            try:
                for reader in readers.values():
                    reader.join(60)
            finally:
                heads.stop.set()
                slow.stop.set()
                heads.join(10)
                slow.join(10)
            for rate, reader in readers.items():
                self.assertEqual(reader.body, files[rate] + TRAILER, "the %d B/s reader was cut" % rate)
            self.assertGreater(heads.ended, 0, "no stalled head gave way")
            self.assertGreater(slow.cut, 0, "no slow read gave way")


class CutResponses(Case):
    def test_a_reclaimed_response_ends_with_a_reset(self):
        # One slot runs a program that is silent on the server's side; the
        # other streams a program's output to a client that has stopped
        # reading, with the smallest receive buffer, so that what it took
        # pays for a few seconds only.  A waiting client takes the stopped
        # reader's slot once they have passed, and that client, reading on,
        # finds its reply reset, not ended.
        with pressed_site() as site:
            fill(site, [("cgi-bin/stream.cgi", STREAM_CGI, 0o755), ("cgi-bin/silent.cgi", SILENT_CGI, 0o755)])
            with site.connect(timeout=60) as busy, site.connect(timeout=30, rcvbuf=1) as paused:
                busy.sendall(get(b"/cgi-bin/silent.cgi"))
                paused.sendall(get(b"/cgi-bin/stream.cgi"))
                first = paused.recv(65536)
                self.assertTrue(first.startswith(b"HTTP/1.0 200 OK\r\n"), first)
                self.assert_served(site, within=25)
                data, end = read_to_end(paused, 30)
                self.assertEqual(end, "reset", "a cut reply ended cleanly after %d bytes" % len(data))
                self.assertLess(len(first) + len(data), 20000000)
                # The program silent on the server's side keeps its slot: what
                # came of its reply so far is all there is, with no end.
                self.assertEqual(read_to_end(busy, 0.5)[1], "timeout", "the busy slot gave way")

    def test_the_idle_limit_resets_a_program_reply_and_a_whole_one_ends_cleanly(self):
        rows = [
            ("program silent past the idle limit", b"/cgi-bin/partial.cgi", b"\r\n\r\npartial\n", "reset"),
            ("program that ends", b"/cgi-bin/whole.cgi", b"\r\n\r\nwhole\n", "eof"),
            ("file", b"/hello.txt", SERVED, "eof"),
        ]
        with Site(maxidle=2) as site:
            site.write("htdocs/hello.txt", HELLO)
            site.write("cgi-bin/partial.cgi", PARTIAL_CGI, mode=0o755)
            site.write("cgi-bin/whole.cgi", WHOLE_CGI, mode=0o755)
            site.start()
            for what, uri, tail, how in rows:
                with self.subTest(what), site.connect(timeout=30) as s:
                    s.sendall(get(uri))
                    data, end = read_to_end(s, 20)
                    self.assertEqual(end, how)
                    self.assertTrue(data.endswith(tail), data)

    def test_an_idle_keep_alive_connection_that_gives_way_ends_cleanly(self):
        # Its response was whole: it closes as any other, with no reset.
        keep_alive = get(b"/hello.txt", b"User-Agent: MSIE 5.5", b"Connection: Keep-Alive")
        with pressed_site() as site:
            fill(site)
            idle = [site.connect(timeout=30) for _ in range(2)]
            try:
                for s in idle:
                    s.sendall(keep_alive)
                    self.assertTrue(s.recv(65536).endswith(SERVED))
                self.assert_served(site)
                ends = [read_to_end(s, 3) for s in idle]
            finally:
                for s in idle:
                    s.close()
            self.assertIn((b"", "eof"), ends)


if __name__ == "__main__":
    unittest.main()
