"""POST bodies held at once are bounded in total: 256 MiB, or a quarter of
physical memory when that is less.  The budget counts the memory a body
holds, which grows as its bytes arrive, so bodies that are only declared
take next to nothing of it; bodies that have really arrived fill it, and the
body that would pass it gets the 413 page.  A body is charged what has
arrived of it, to within one step of its block's growth (1 MiB at most)."""

import os
import select
import threading
import time
import unittest

from harness import TRAILER, Site, recv_until_close, resident_bytes, split_response, wait_until

LARGEST = 33554431          # the largest body a single request may declare
BLOCK = LARGEST + 1024      # what the server holds for it once it has arrived
BUDGET = min(256 << 20, os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 4)
FIT = BUDGET // BLOCK       # bodies of the largest size held at once
HELLO = b"hello\n"
HALF = (LARGEST + 1) // 2   # a largest body's first half
COUNT_CGI = "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\nwc -c | tr -d ' '\n"
REFUSED = (r"^127\.0\.0\.1 - POST of %d bytes refused: "
           r"the memory for request bodies is taken$" % LARGEST)


def post(uri, length):
    return b"POST " + uri + b" HTTP/1.0\r\nContent-Length: " + str(length).encode() + b"\r\n\r\n"


def answered(socks, timeout):
    """The sockets among `socks` that have something to read (or were
    closed) within `timeout` seconds."""
    ready, _, _ = select.select(socks, [], [], timeout)
    return ready


def send_beside(sock, data):
    """Sends `data` on a thread of its own, so the caller can read the
    answer that comes while the server is still receiving; the thread."""
    def run():
        try:
            sock.sendall(data)
        except OSError:
            pass  # the server stopped reading: its answer tells why
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


class BodyBudget(unittest.TestCase):
    def assert_hello(self, site, raw, timeout=60):
        data, closed = site.exchange(raw, timeout)
        self.assertTrue(closed)
        self.assertEqual(split_response(data)[2], HELLO + TRAILER)

    def test_declared_bodies_take_nothing_from_the_budget(self):
        # Far more declared largest bodies than the budget could hold whole,
        # each sent a few bytes of: every other POST, a whole largest body
        # among them, is still answered.
        declared = 2 * FIT + 2
        with Site(maxconn=declared + 4, maxidle=120) as site:
            site.write("htdocs/hello.txt", HELLO)
            site.start()
            held = [site.connect(timeout=30) for _ in range(declared)]
            try:
                for s in held:
                    s.sendall(post(b"/hello.txt", LARGEST) + b"x" * 100)
                time.sleep(0.5)
                self.assertEqual(answered(held, 0), [], "a declared body was answered")
                for length in (0, 100):
                    with self.subTest(length=length):
                        self.assert_hello(site, post(b"/hello.txt", length) + b"s" * length)
                with self.subTest(length=LARGEST):
                    self.assert_hello(site, post(b"/hello.txt", LARGEST) + b"z" * LARGEST)
                self.assertEqual(answered(held, 0), [], "a declared body was answered")
            finally:
                for s in held:
                    s.close()

    def test_bodies_are_charged_the_bytes_that_arrived(self):
        # As many largest bodies as the budget holds whole, each sent just
        # past its first half: together they hold about half the budget, and
        # small POSTs to a program beside them are answered.  (Charged the
        # block that doubled at the half, they would take all of it.)
        count = BUDGET // (LARGEST + 1)
        with Site(maxconn=count + 4, maxidle=120) as site:
            site.write("cgi-bin/count.cgi", COUNT_CGI, mode=0o755)
            site.start()
            before = resident_bytes(site.pid)
            held = [site.connect(timeout=60) for _ in range(count)]
            try:
                for s in held:
                    s.sendall(post(b"/cgi-bin/count.cgi", LARGEST) + b"h" * (HALF + 1))
                self.assertTrue(wait_until(lambda: resident_bytes(site.pid) >= before + count * HALF, 60),
                                "the server never held the bodies sent")
                for length in (11, 0):
                    with self.subTest(length=length):
                        data, closed = site.exchange(post(b"/cgi-bin/count.cgi", length) + b"s" * length, 30)
                        self.assertTrue(closed)
                        self.assertEqual(split_response(data)[2], b"%d\n" % length)
                self.assertEqual(answered(held, 0), [], "a body sent in part was answered")
            finally:
                for s in held:
                    s.close()

    def test_bodies_held_beyond_the_total_get_the_413_page(self):
        self.assertGreater(FIT, 0)
        with Site(maxconn=FIT + 4, maxidle=120).expect_error(REFUSED) as site:
            site.write("htdocs/hello.txt", HELLO)
            site.start()
            body = b"z" * LARGEST
            held = [site.connect(timeout=60) for _ in range(FIT)]
            try:
                # All but the last byte of each: the bodies are held whole.
                for s in held:
                    s.sendall(post(b"/hello.txt", LARGEST) + body[:-1])
                self.assertEqual(answered(held, 2), [], "a held body was answered")

                # One more body than fit is refused while it arrives.
                with site.connect(timeout=60) as s:
                    s.sendall(post(b"/hello.txt", LARGEST))
                    sender = send_beside(s, body)
                    data, closed = recv_until_close(s, 60)
                    sender.join(60)
                self.assertTrue(closed)
                self.assertIn(b"<H1>413 Bad Request</H1>\nRequest entity too large.\n", data)
                self.assertEqual(site.error_entries()[-1:],
                                 ["127.0.0.1 - POST of %d bytes refused: "
                                  "the memory for request bodies is taken" % LARGEST])

                # A small body still fits beside the held ones.
                self.assert_hello(site, post(b"/hello.txt", 100) + b"s" * 100, 10)

                # A body that ends returns its share: another largest one fits.
                finisher = held.pop()
                finisher.sendall(body[-1:])
                data, closed = recv_until_close(finisher, 60)
                finisher.close()
                self.assertEqual((split_response(data)[2], closed), (HELLO + TRAILER, True))
                self.assert_hello(site, post(b"/hello.txt", LARGEST) + body)
            finally:
                for s in held:
                    s.close()


if __name__ == "__main__":
    unittest.main()
