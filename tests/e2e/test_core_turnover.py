"""Slots turn over under pressure: while every slot is taken and a client
waits to be accepted, a response on a keep-alive connection is sent with
"Connection: Close" and ends its connection, so a client in the backlog is
served even when the connections holding the slots never pause.  Without a
client waiting, keep-alive responses stay exactly as they are."""

import threading
import time
import unittest

from harness import HTTP_DATE_RE, Site, get, recv_file_reply, split_response

MSIE = b"Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)"
KA = (b"User-Agent: " + MSIE, b"Connection: Keep-Alive")
HELLO = b"hello, world\n"
REQUEST = get(b"/hello.txt", *KA, protocol=b"HTTP/1.1")

# The file's response on a keep-alive connection, dates masked, with the
# CR LF CR LF the connection loop adds after the file's bytes.
KEPT = (b"HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nServer: Velmorand 0.5.1\r\n"
        b"Content-Length: 13\r\nDate: <date>\r\nLast-Modified: <date>\r\nExpires: <date>\r\n"
        b"Cache-Control: public\r\nPragma: public\r\nContent-Type: text/plain\r\n\r\n"
        + HELLO + b"\r\n\r\n")
CLOSED = KEPT.replace(b"Connection: Keep-Alive", b"Connection: Close")


class BusyClient(threading.Thread):
    """Sends REQUEST back to back on a keep-alive connection until stopped,
    each as soon as the last response is in; a connection the server ends is
    replaced by a new one.  Keeps every response, its dates masked."""

    def __init__(self, site):
        super().__init__(daemon=True)
        self.site = site
        self.replies = []
        self.connections = 0
        self.failure = None
        self.halt = threading.Event()

    def run(self):
        try:
            while not self.halt.is_set():
                with self.site.connect(timeout=30) as s:
                    self.connections += 1
                    while not self.halt.is_set():
                        s.sendall(REQUEST)
                        reply = HTTP_DATE_RE.sub("<date>", recv_file_reply(s, 20).decode("latin-1"))
                        self.replies.append(reply.encode("latin-1"))
                        if b"Connection: Close" in self.replies[-1]:
                            s.settimeout(20)
                            assert s.recv(1) == b"", "a Close response did not end its connection"
                            break
        except Exception as e:  # reported by the test thread
            self.failure = e

    def stop(self, test):
        self.halt.set()
        self.join(30)
        test.assertFalse(self.is_alive(), "a busy client did not stop")
        test.assertIsNone(self.failure)


class Turnover(unittest.TestCase):
    def start_busy(self, site, count=2):
        busy = [BusyClient(site) for _ in range(count)]
        for b in busy:
            b.start()
        # Both hold their slots and have been served a few times.
        deadline = time.monotonic() + 20
        while min(len(b.replies) for b in busy) < 5 and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertGreaterEqual(min(len(b.replies) for b in busy), 5, "the busy clients were not served")
        return busy

    def test_client_in_the_backlog_is_served_within_two_seconds(self):
        with Site(maxconn=2, maxidle=60) as site:
            site.write("htdocs/hello.txt", HELLO)
            site.start()
            busy = self.start_busy(site)
            try:
                for probe in range(3):
                    with self.subTest(probe=probe):
                        start = time.monotonic()
                        data, closed = site.exchange(get(b"/hello.txt"), timeout=30)
                        waited = time.monotonic() - start
                        self.assertTrue(closed)
                        self.assertEqual(split_response(data)[2], HELLO + b"\r\n\r\n")
                        self.assertLess(waited, 2.0, "the client in the backlog waited %.2fs" % waited)
                # With nobody waiting any more, the connections persist again.
                counts = [len(b.replies) for b in busy]
                self.assertTrue(all(wait_kept(b, n) for b, n in zip(busy, counts)),
                                "keep-alive did not come back once no client waited")
            finally:
                for b in busy:
                    b.halt.set()
            for b in busy:
                b.stop(self)
            replies = [r for b in busy for r in b.replies]
            self.assertGreater(replies.count(CLOSED), 0, "no slot turned over")
            self.assertEqual([r for r in replies if r not in (KEPT, CLOSED)][:3], [])

    def test_without_a_client_waiting_every_response_keeps_the_connection(self):
        with Site(maxconn=2, maxidle=60) as site:
            site.write("htdocs/hello.txt", HELLO)
            site.start()
            busy = self.start_busy(site)
            try:
                time.sleep(1.5)  # more than a second of full table, longer than a reclaim waits
            finally:
                for b in busy:
                    b.stop(self)
            self.assertEqual([b.connections for b in busy], [1, 1])
            for b in busy:
                self.assertGreater(len(b.replies), 5)
                self.assertEqual([r for r in b.replies if r != KEPT][:3], [])


def wait_kept(busy, after, count=5, timeout=10):
    """Whether `busy` gets `count` keep-alive responses in a row after its
    first `after` responses, within `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        tail = busy.replies[after:]
        run = 0
        for r in tail:
            run = run + 1 if r == KEPT else 0
            if run >= count:
                return True
        time.sleep(0.05)
    return False


if __name__ == "__main__":
    unittest.main()
