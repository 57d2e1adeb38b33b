"""Out of descriptors, no answer is wrong.

The server runs with a descriptor limit far below what its slots could take
(64 for 50 slots).  Under load an existing file gets its bytes or the busy
page, never the not-found page, and an index page has its rows or is the busy
page, never an empty table; each busy page is logged.  At start the soft limit
is raised to the hard one, and both the start and --check warn when even that
cannot cover SERVER_MAXCONN.
"""

import hashlib
import os
import re
import resource
import subprocess
import threading
import time
import unittest

from harness import Site, error_page, get, host_binary, recv_response, recv_until_close, split_response, wait_until

BUSY = error_page(503, b"Service Unavailable", b"The server is busy. Please try again shortly.")
BUSY_ERROR = r"^127\.0\.0\.1 - Out of descriptors: '/[^']*' got the busy page$"
WARNING = re.compile(rb"Warning: the descriptor limit (\d+) cannot cover SERVER_MAXCONN = (\d+) ")
CHECK_WARNING = re.compile(rb"warning: the descriptor limit (\d+) cannot cover SERVER_MAXCONN = (\d+) ")
ENTRY_ROW = b"<TR BGCOLOR=#F0F0F0><TD ALIGN=left NOWRAP>"


class LowLimitUnderLoad(unittest.TestCase):
    # As many clients as slots connect, then all ask at once, round after
    # round: their sockets alone leave a few descriptors of the limit, far
    # fewer than the files, directories and log lines they ask for.  A
    # quarter of them download a file larger than a socket's send buffer and
    # read it slowly, so its file stays open for a while.
    LIMIT, SLOTS, ROUNDS, ENTRIES = 64, 50, 2, 30

    def test_existing_files_and_listings_are_never_misreported(self):
        big = os.urandom(16 << 20)
        small = b"small file\n"
        with Site(maxconn=self.SLOTS, maxidle=60).expect_error(BUSY_ERROR) as site:
            site.write("htdocs/big.bin", big)
            site.write("htdocs/small.txt", small)
            for i in range(self.ENTRIES):
                site.write("htdocs/dir/entry-%02d.txt" % i, b"e")
            site.start(nofile=self.LIMIT)
            big_digest = hashlib.sha256(big + b"\r\n\r\n").digest()
            outcomes = {uri: {"served": 0, "busy": 0} for uri in (b"/small.txt", b"/dir/", b"/big.bin")}
            wrong = []
            lock = threading.Lock()
            together = threading.Barrier(self.SLOTS, timeout=60)

            def page_verdict(uri, data, closed):
                body = split_response(data)[2] if closed and b"\r\n\r\n" in data else None
                if body == BUSY:
                    return "busy"
                if uri == b"/dir/":
                    return "served" if body is not None and body.count(ENTRY_ROW) == self.ENTRIES else "wrong"
                return "served" if body == small + b"\r\n\r\n" else "wrong"

            def download(sock):
                # The head and body as they come, the body hashed: (verdict, first bytes).
                first, digest, body = b"", hashlib.sha256(), None
                while chunk := sock.recv(65536):
                    if body is None:
                        first += chunk
                        if b"\r\n\r\n" in first:
                            body = first.partition(b"\r\n\r\n")[2]
                            digest.update(body)
                    else:
                        digest.update(chunk)
                    time.sleep(0.002)
                if body is not None and first.endswith(BUSY):
                    return "busy", first
                return ("served" if digest.digest() == big_digest else "wrong"), first[:300]

            def client(i):
                for r in range(self.ROUNDS):
                    uri = b"/big.bin" if i % 4 == 0 else (b"/small.txt", b"/dir/")[(i + r) % 2]
                    with site.connect(timeout=60, rcvbuf=65536) as s:
                        together.wait()
                        s.sendall(get(uri))
                        if uri == b"/big.bin":
                            seen, data = download(s)
                        else:
                            data, closed = recv_until_close(s, 60)
                            seen = page_verdict(uri, data, closed)
                    with lock:
                        if seen == "wrong":
                            wrong.append((uri, data[:300]))
                        else:
                            outcomes[uri][seen] += 1

            threads = [threading.Thread(target=client, args=(i,)) for i in range(self.SLOTS)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(180)
            self.assertEqual(wrong[:5], [])
            self.assertEqual(sum(o["served"] + o["busy"] for o in outcomes.values()), self.SLOTS * self.ROUNDS)
            for uri, o in outcomes.items():
                self.assertGreater(o["served"], 0, (uri, outcomes))
            busy_lines = [m for m in site.error_entries() if re.search(BUSY_ERROR, m)]
            self.assertEqual(len(busy_lines), sum(o["busy"] for o in outcomes.values()), outcomes)
            print("\n  limit %d, %d clients at once, %d rounds: %r"
                  % (self.LIMIT, self.SLOTS, self.ROUNDS, outcomes))


class NoDescriptorLeft(unittest.TestCase):
    KA = b"User-Agent: Mozilla/4.0 (compatible; MSIE 6.0)", b"Connection: Keep-Alive"

    def test_busy_page_for_a_file_and_a_listing_and_each_logged(self):
        # Connections taken while there was room ask once the limit leaves no
        # descriptor at all: each gets the busy page, which ends it, and its
        # log line; the next client, with room again, is served.
        cases = [b"/small.txt", b"/dir/"]
        with Site(loglevel=2).expect_error(BUSY_ERROR) as site:
            site.write("htdocs/small.txt", b"small\n")
            site.write("htdocs/dir/entry.txt", b"e")
            site.start()
            socks = [site.connect() for _ in cases]
            try:
                for sock in socks:  # a page (a file's bytes would be followed by line ends)
                    sock.sendall(get(b"/dir/", *self.KA))
                    self.assertIn(b"entry.txt</A>", recv_response(sock))
                soft, hard = resource.prlimit(site.pid, resource.RLIMIT_NOFILE)
                try:
                    for sock, uri in zip(socks, cases):
                        # No number below the limit is free (one busy page frees its socket's).
                        used = {int(n) for n in os.listdir("/proc/%d/fd" % site.pid)}
                        resource.prlimit(site.pid, resource.RLIMIT_NOFILE,
                                         (min(n for n in range(soft) if n not in used), hard))
                        sock.sendall(get(uri, *self.KA))
                        data, closed = recv_until_close(sock, 10)
                        self.assertTrue(closed, uri)
                        self.assertEqual(split_response(data)[2], BUSY, uri)
                finally:
                    resource.prlimit(site.pid, resource.RLIMIT_NOFILE, (soft, hard))
            finally:
                for sock in socks:
                    sock.close()
            self.assertEqual(site.error_entries(),
                             ["127.0.0.1 - Out of descriptors: '%s' got the busy page" % uri.decode()
                              for uri in cases])
            data, closed = site.exchange(get(b"/small.txt"))
            self.assertEqual((split_response(data)[2], closed), (b"small\n\r\n\r\n", True))


class LimitAtStart(unittest.TestCase):
    def soft_limit(self, pid):
        return resource.prlimit(pid, resource.RLIMIT_NOFILE)[0]

    def test_soft_limit_raised_and_a_short_one_warned_of(self):
        cases = [  # soft, hard, SERVER_MAXCONN, warned
            (64, 64, 50, True),
            (64, 4096, 50, False),  # the soft limit is raised to the hard one
            (1017, 1017, 91, False),  # exactly enough: 16 + 91 * 11 is 1017
            (1017, 1017, 92, True),
        ]
        ours = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        for soft, hard, slots, warned in cases:
            with self.subTest(soft=soft, hard=hard, slots=slots), Site(maxconn=slots) as site:
                if hard > ours:
                    self.skipTest("a hard limit of %d is above this process's own" % hard)
                site.expect_not_found()
                site.start(nofile=(soft, hard))
                self.assertEqual(self.soft_limit(site.pid), hard)
                # The warning comes before the first connection is taken.
                self.assertTrue(site.exchange(get(b"/probe"))[1])
                # Standard error has its own pipe: its text may trail the response a little.
                found = wait_until(lambda: WARNING.search(site.stderr), 5 if warned else 0)
                self.assertEqual(bool(found), warned, site.stderr)
                if found:
                    self.assertEqual(found.groups(), (b"%d" % hard, b"%d" % slots))
                check = subprocess.run(
                    [host_binary(), "--check"], cwd=site.bin, stdin=subprocess.DEVNULL,
                    capture_output=True, timeout=10,
                    preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard)))
                self.assertEqual(check.returncode, 0, check.stdout)
                found = CHECK_WARNING.search(check.stdout)
                self.assertEqual(bool(found), warned, check.stdout)


if __name__ == "__main__":
    unittest.main()
