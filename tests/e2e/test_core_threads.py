"""Connection threads serve one connection after another: however a
connection ends (the keep-alive loop closing it, an error page, a CGI
program, a client that leaves mid-request), the server neither piles up
threads nor mixes up the slot's log lines, and every later client is served
in full."""

import os
import re
import unittest

from harness import Site, get, recv_response, recv_until_close, wait_until

MSIE_KA = b"User-Agent: Mozilla/4.0 (compatible; MSIE 6.0)\r\nConnection: Keep-Alive\r\n"


def thread_count(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no thread count for %d" % pid)


class ThreadsOutliveConnections(unittest.TestCase):
    def test_every_way_a_connection_ends(self):
        with Site(loglevel=4, maxconn=4) as site:
            site.write("htdocs/hello.txt", b"hello\n")
            site.write("cgi-bin/ok.sh", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nok\\n'\n", mode=0o755)
            # The missing program's start fails once per round.
            site.expect_error(r"^execve\(\) error \[.*/cgi-bin/none\.sh\]\[\(null\)\]$")
            site.start()
            endings = [  # request bytes, a text the reply holds
                (b"GET /hello.txt HTTP/1.0\r\n\r\n", b"hello\n"),
                (b"GET /hello.txt HTTP/1.1\r\n" + MSIE_KA + b"\r\nGET /hello.txt HTTP/1.1\r\n\r\n", b"hello\n"),
                (b"BREW / HTTP/1.1\r\n\r\n", b"501 Not Implemented"),
                (b"GET\r\n\r\n", b"Can't Parse Request."),
                (b"GET /cgi-bin/ok.sh HTTP/1.1\r\n\r\n", b"\r\n\r\nok\n"),
                (b"GET /cgi-bin/none.sh HTTP/1.1\r\n\r\n", b"Connection: Close\r\n"),
                (b"GET /hello.txt HTTP/1.1\r\nHost: x", b""),  # leaves before the head ends
            ]
            rounds = 30
            for _ in range(rounds):
                for raw, expect in endings:
                    with site.connect() as s:
                        s.sendall(raw)
                        if not expect:
                            continue
                        data, closed = recv_until_close(s)
                        self.assertTrue(closed)
                        self.assertIn(expect, data)
            connections = rounds * len(endings)
            self.assertTrue(wait_until(lambda: site.access_log().count("] Closing [") == connections, 10),
                            "every connection logs its closing line")

            # Each connection's lines come in order and carry its own slot's id
            # and socket from "New client" to "Closing".
            open_ids = {}
            for level, message in site.access_entries():
                m = re.fullmatch(r"(New client|Closing) \[(\d+)\]\[(\d+)\]", message)
                if m is None:
                    continue
                key = (m.group(2), m.group(3))
                if m.group(1) == "New client":
                    self.assertNotIn(key, open_ids, "a slot opened twice without closing")
                    open_ids[key] = True
                else:
                    self.assertIn(key, open_ids, "closing line without its opening line")
                    del open_ids[key]
            self.assertEqual(open_ids, {})

            # One client at a time needs one connection thread besides the
            # accept loop (a few more may linger for a moment): none may stay
            # behind per connection.
            self.assertLess(thread_count(site.pid), 10)
            self.assertEqual(site.error_entries().count("htloop() failed..."), 0)


def hold_keep_alive(site, count):
    """count keep-alive connections open at once, each after a whole response."""
    socks = []
    try:
        for _ in range(count):
            socks.append(site.connect(timeout=20))
            socks[-1].sendall(get(b"/hello.txt", b"User-Agent: MSIE 5.5", b"Connection: Keep-Alive"))
        for s in socks:
            response = recv_response(s, 20)
            assert response.endswith(b"hello\n"), response[-100:]
    except BaseException:
        for s in socks:
            s.close()
        raise
    return socks


class IdlePoolShrinks(unittest.TestCase):
    def test_threads_of_a_burst_end_after_it_and_later_bursts_are_served(self):
        # More clients at once than threads may wait in accept (two per CPU):
        # the threads beyond that park when their clients leave, serve the
        # next burst, and end about ten seconds after the last one.
        cpus = len(os.sched_getaffinity(0))
        burst = 2 * cpus + 40
        with Site(maxconn=burst + 10, maxidle=60) as site:
            site.write("htdocs/hello.txt", b"hello\n")
            site.start()
            for _ in range(2):
                socks = hold_keep_alive(site, burst)
                self.assertGreater(thread_count(site.pid), burst)
                for s in socks:
                    s.close()
            bound = 2 * len(os.sched_getaffinity(site.pid)) + 3
            self.assertTrue(wait_until(lambda: thread_count(site.pid) <= bound, 30),
                            "%d threads left, %d expected at most" % (thread_count(site.pid), bound))
            # The pool that is left still takes a burst as large again.
            for s in hold_keep_alive(site, burst):
                s.close()
            self.assertEqual(site.get(b"/hello.txt")[-len(b"hello\n\r\n\r\n"):], b"hello\n\r\n\r\n")


if __name__ == "__main__":
    unittest.main()
