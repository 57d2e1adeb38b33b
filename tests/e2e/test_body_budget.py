"""POST bodies held at once are bounded in total: 256 MiB, or a quarter of
physical memory when that is less.  The server reserves a body's block when
its head has been read, before any of it arrives; the blocks of bodies that
have not arrived are never touched, so declaring them costs this machine
next to nothing."""

import os
import select
import time
import unittest

from harness import Site, recv_until_close, split_response

LARGEST = 33554431          # the largest body a single request may declare
BLOCK = LARGEST + 1024      # what the server holds for it
BUDGET = min(256 << 20, os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE") // 4)
FIT = BUDGET // BLOCK       # declared bodies of the largest size held at once


def post(uri, length):
    return b"POST " + uri + b" HTTP/1.0\r\nContent-Length: " + str(length).encode() + b"\r\n\r\n"


def answered(socks, timeout):
    """The sockets among `socks` that have something to read (or were
    closed) within `timeout` seconds."""
    ready, _, _ = select.select(socks, [], [], timeout)
    return ready


class BodyBudget(unittest.TestCase):
    def test_bodies_beyond_the_total_get_the_413_page(self):
        self.assertGreater(FIT, 0)
        refused_line = (r"^127\.0\.0\.1 - POST of %d bytes refused: "
                        r"the memory for request bodies is taken$" % LARGEST)
        with Site(maxconn=FIT + 4, maxidle=120).expect_error(refused_line) as site:
            site.write("htdocs/hello.txt", "hello\n")
            site.start()
            held = [site.connect(timeout=30) for _ in range(FIT + 1)]
            try:
                for s in held:
                    s.sendall(post(b"/hello.txt", LARGEST))
                # One more body than fit: exactly one of them is refused,
                # whichever the server reached last.
                deadline = time.monotonic() + 20
                refused = []
                while not refused and time.monotonic() < deadline:
                    refused = answered(held, 1)
                time.sleep(1)
                refused = answered(held, 0)
                self.assertEqual(len(refused), 1, "%d of %d bodies refused" % (len(refused), len(held)))
                data, closed = recv_until_close(refused[0], 10)
                self.assertTrue(closed)
                self.assertIn(b"<H1>413 Bad Request</H1>\nRequest entity too large.\n", data)
                self.assertTrue(any("memory for request bodies" in line for line in site.error_entries()))
                held.remove(refused[0])
                refused[0].close()

                # A small body still fits beside the held ones.
                data, closed = site.exchange(post(b"/hello.txt", 100) + b"s" * 100, 10)
                self.assertTrue(closed)
                self.assertEqual(split_response(data)[2], b"hello\n\r\n\r\n")

                # A body given up returns its share: the next large one fits
                # (once the server has seen that client go).
                held.pop().close()
                for _ in range(20):
                    s = site.connect(timeout=60)
                    s.sendall(post(b"/hello.txt", LARGEST))
                    if not answered([s], 1):
                        break
                    s.close()
                    time.sleep(0.1)  # a refusal comes at once: give the server time to see the client go
                with s:
                    self.assertEqual(answered([s], 0), [], "refused although a share was returned")
                    s.sendall(b"z" * LARGEST)
                    data, closed = recv_until_close(s, 60)
                self.assertTrue(closed)
                self.assertEqual(split_response(data)[2], b"hello\n\r\n\r\n")
            finally:
                for s in held:
                    s.close()


if __name__ == "__main__":
    unittest.main()
