"""Slots shared fairly by client address: while one address (127.0.0.1)
holds every slot with stalled heads, slow bodies and downloads it does not
read, and queues many more of them, a client from another address
(127.0.0.2) comes in at the next free slot, ahead of the first address's
queue, and an honest slow reader from a third (127.0.0.3) keeps its slot
and gets its whole file.  A client that waits for a slot has its first
head's idle limit counted from its accept, not from when a slot came free.
Uploads that each keep every rule make way too, when their address holds
every slot while another address waits.

Each loopback address is a real TCP source address.  The bounds asserted are
generous bounds on behaviour, never speeds: served in the order of its
arrival, a probe would wait for every queued download to give way, and each
download gives way only once it has stalled for a second, a slot at a time.
"""

import os
import socket
import threading
import time
import unittest

from harness import TRAILER, Site, get, split_response, wait_until
from test_slow_clients_pressure import HELLO, SERVED, SlowReaders, Tricklers, download_at_500kb, read_to_end

SLOTS = 4
QUEUED_READERS = 80  # queued downloads: in arrival order, a probe would wait for 80 / SLOTS seconds at least
BIG = 8 << 20  # far more than the server's send buffer and a stalled reader's receive buffer hold


def stalled_readers(site, count):
    """`count` clients from 127.0.0.1 that ask for big.bin and never read,
    each connecting again whenever the server ends its connection."""
    return SlowReaders(site, count, b"/big.bin", rcvbuf=4096, every=0.2, take=0)


class FairAdmission(unittest.TestCase):
    def test_another_address_comes_in_ahead_of_the_first_addresses_queue(self):
        content = os.urandom(1 << 20) * (BIG >> 20)
        with Site(maxconn=SLOTS, maxidle=60) as site:
            site.write("htdocs/hello.txt", HELLO)
            site.write("htdocs/big.bin", content)
            site.start()
            result = {}
            honest = threading.Thread(target=download_at_500kb, args=(site, result, "127.0.0.3"), daemon=True)
            honest.start()
            attackers = [
                Tricklers(site, 10, b"GET /hello.txt HTTP/1.0\r\n", b"X-Drip: abcdefghij"),
                Tricklers(site, 10, b"POST /hello.txt HTTP/1.0\r\nContent-Length: 100000\r\n\r\n", b"b"),
                stalled_readers(site, QUEUED_READERS),
            ]
            for a in attackers:
                a.start()
            try:
                time.sleep(2)  # every slot taken, the rest queued
                for _ in range(5):
                    start = time.monotonic()
                    with site.connect(timeout=30, source="127.0.0.2") as s:
                        s.sendall(get(b"/hello.txt"))
                        data, end = read_to_end(s, 30)
                    waited = time.monotonic() - start
                    self.assertEqual((end, split_response(data)[2]), ("eof", SERVED))
                    self.assertLess(waited, QUEUED_READERS / SLOTS / 2,
                                    "the probe waited its turn behind the first address's queue")
                self.assertTrue(honest.is_alive(), "the honest download was done before the probes")
                honest.join(60)
                self.assertEqual(result.get("body"), content + TRAILER)
            finally:
                for a in attackers:
                    a.stop.set()
                for a in attackers:
                    a.join(10)

    def test_steady_uploads_of_one_address_make_way_for_another(self):
        # Each upload keeps well above the minimum rate, so no rule for a
        # single connection would let it give way; but its address holds
        # every slot while another address waits.
        stop = threading.Event()

        def upload():
            with socket.create_connection(("127.0.0.1", site.port), timeout=30) as s:
                s.sendall(b"POST /hello.txt HTTP/1.0\r\nContent-Length: %d\r\n\r\n" % (1 << 20))
                while not stop.wait(0.2):
                    try:
                        s.sendall(b"u" * 250)  # 1250 bytes a second
                    except OSError:
                        return

        with Site(maxconn=SLOTS, maxidle=60, loglevel=4) as site:
            site.write("htdocs/hello.txt", HELLO)
            site.start()
            uploads = [threading.Thread(target=upload, daemon=True) for _ in range(SLOTS + 2)]
            for u in uploads:
                u.start()
            try:
                self.assertTrue(wait_until(lambda: site.access_log().count("New client") >= SLOTS, 10))
                with site.connect(timeout=30, source="127.0.0.2") as s:
                    s.sendall(get(b"/hello.txt"))
                    data, end = read_to_end(s, 30)
                self.assertEqual((end, split_response(data)[2]), ("eof", SERVED))
            finally:
                stop.set()
                for u in uploads:
                    u.join(10)

    def test_a_waiting_clients_idle_limit_counts_from_its_accept(self):
        # The only slot is busy on the server's side (a program writing a
        # line a second is never reclaimed) for longer than the idle limit;
        # a client that sends nothing while it waits is ended at its idle
        # limit, before the slot comes free.
        with Site(maxconn=1, maxidle=2) as site:
            started = site.path("started")
            ticking = ("#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n: > %s\n"
                       "for i in 1 2 3 4 5 6; do sleep 1; echo $i; done\necho late\n" % started)
            site.write("cgi-bin/ticking.cgi", ticking, mode=0o755)
            site.start()
            with site.connect(timeout=30) as busy:
                busy.sendall(get(b"/cgi-bin/ticking.cgi"))
                self.assertTrue(wait_until(lambda: os.path.exists(started), 10), "the program did not start")
                with site.connect(timeout=30, source="127.0.0.2") as waiting:
                    self.assertEqual(read_to_end(waiting, 30), (b"", "eof"))
                    busy.settimeout(0)
                    try:
                        early = busy.recv(65536, socket.MSG_PEEK)
                    except BlockingIOError:
                        early = b""
                    self.assertNotIn(b"late", early, "the waiting client was ended only once the slot was free")
                data, end = read_to_end(busy, 30)
                self.assertEqual(end, "eof")
                self.assertTrue(data.endswith(b"\n6\nlate\n"), data)


if __name__ == "__main__":
    unittest.main()
