"""The server core under adverse conditions, each seen from outside: clients
that close early or go silent, slow readers, over-long request fields,
stopping under load, running out of descriptors, and closed standard streams."""

import os
import re
import resource
import signal
import socket
import threading
import time
import unittest

from harness import (NOT_FOUND_ERROR, SERVER_STRING, Site, cpu_seconds, get, header, not_found_body,
                     recv_response, recv_until_close, split_response, wait_until)


class Case(unittest.TestCase):
    def assert_served(self, site, uri=b"/next", timeout=5):
        """The server answers a fresh request within `timeout` seconds."""
        data, closed = site.exchange(get(uri), timeout)
        self.assertTrue(closed, "no complete answer within %ss: %r" % (timeout, data))
        self.assertEqual(split_response(data)[2], not_found_body(uri))

    def assert_dropped(self, sock, timeout, at_least=0.0, since=None):
        """The server ends the connection within `timeout`, sending nothing,
        and not before `at_least` seconds counted from `since` (default now)."""
        start = time.monotonic() if since is None else since
        data, closed = recv_until_close(sock, timeout)
        elapsed = time.monotonic() - start
        self.assertEqual(data, b"")
        self.assertTrue(closed, "connection still open after %ss" % timeout)
        self.assertGreaterEqual(elapsed, at_least, "dropped too early")
        return elapsed


class ClientClosesBeforeRequestLine(Case):
    # A client that closes before its request line ends the connection at
    # once, rather than the reader looping on empty reads for 30 seconds and
    # holding the only slot; the next client is served straight away.
    def test_connection_ends_at_once(self):
        with Site(maxconn=1).expect_not_found() as site:
            site.start()
            for sent in (b"", b"\r\n", b"\r\n\r\n", b"\n"):
                with self.subTest(sent=sent):
                    with site.connect() as s:
                        s.sendall(sent)
                        s.shutdown(socket.SHUT_WR)
                        self.assert_dropped(s, 5)
                    self.assert_served(site, timeout=5)

    def test_blank_lines_still_count_toward_thirty_seconds(self):
        # A client that keeps sending blank lines is never idle, but gets no
        # more than 30 seconds to send a request line, also where the idle
        # limit (which bounds the whole head, blank lines included) is longer.
        with Site(maxidle=60).expect_not_found() as site:
            site.start()
            with site.connect() as s:
                start = time.monotonic()
                data, closed = b"", False
                while not closed and time.monotonic() - start < 45:
                    try:
                        s.sendall(b"\r\n")
                    except OSError:   # the server has gone away from this socket
                        closed = True
                        break
                    data, closed = recv_until_close(s, 1)
                    if data:
                        break
                elapsed = time.monotonic() - start
            self.assertEqual(data, b"")
            self.assertTrue(closed, "still open after 45 s of blank lines")
            self.assertGreaterEqual(elapsed, 28)


class IdleLimit(Case):
    def test_silent_client_is_disconnected(self):
        cases = [b"", b"GET /x HTT", b"GET /x HTTP/1.0\r\nHost: a\r\n",
                 b"POST /x HTTP/1.0\r\nContent-Length: 10\r\n\r\nabc"]
        with Site(maxidle=2, maxconn=len(cases)).expect_not_found() as site:
            site.start()
            socks = [site.connect() for _ in cases]
            try:
                for s, sent in zip(socks, cases):
                    s.sendall(sent)
                since = time.monotonic()
                for s, sent in zip(socks, cases):
                    with self.subTest(sent=sent):
                        self.assert_dropped(s, 15, at_least=1.0, since=since)
            finally:
                for s in socks:
                    s.close()
            self.assert_served(site)

    def test_silent_between_keep_alive_requests(self):
        with Site(maxidle=2).expect_not_found() as site:
            site.start()
            with site.connect() as s:
                s.sendall(get(b"/ka", b"User-Agent: MSIE 5.5", b"Connection: Keep-Alive"))
                first = recv_response(s)
                self.assertEqual(header(split_response(first)[1], "Connection"), b"Keep-Alive")
                self.assert_dropped(s, 15, at_least=1.0)

    def test_silent_client_does_not_hold_the_only_slot(self):
        with Site(maxidle=2, maxconn=1).expect_not_found() as site:
            site.start()
            with site.connect() as silent:
                time.sleep(0.2)
                self.assert_served(site, timeout=15)
                self.assert_dropped(silent, 1)

    def test_reader_that_stops_reading_is_cut(self):
        size = 32 << 20
        with Site(maxidle=2, maxconn=1).expect_not_found() as site:
            site.write("htdocs/big.bin", os.urandom(1 << 20) * 32)
            site.start()
            with site.connect(rcvbuf=4096) as stalled:
                stalled.sendall(get(b"/big.bin"))
                time.sleep(0.2)
                # The only slot frees once the idle limit has cut the stalled reader.
                self.assert_served(site, timeout=20)
                got, closed = recv_until_close(stalled, 20)
            self.assertTrue(closed)
            self.assertTrue(got.startswith(b"HTTP/1.0 200 OK\r\n"), got[:100])
            self.assertLess(len(got), size, "the stalled reader got the whole file")

    def test_slow_but_steady_reader_is_not_cut(self):
        # The limit is on waiting for the client, not on the whole transfer.
        # This reader starts fast (the server's send buffer grows to
        # megabytes), then reads slowly for several times the limit, so the
        # server's blocked sends wait far longer than the limit for room; it
        # is still taking bytes, and must get every one of them.  Its receive
        # buffer is fixed: the kernel holds a window update back until a
        # sixteenth of the buffer is free, and an autotuned buffer of tens of
        # megabytes would show the server no progress for longer than the
        # limit, however steadily the bytes are read.
        body = os.urandom(1 << 20) * 24
        with Site(maxidle=2).expect_not_found() as site:
            site.write("htdocs/slow.bin", body)
            site.start()
            with site.connect(timeout=30, rcvbuf=256 << 10) as s:
                s.sendall(get(b"/slow.bin"))
                data = bytearray()
                deadline = time.monotonic() + 60
                slow_until = None
                while time.monotonic() < deadline:
                    slow = slow_until is not None and time.monotonic() < slow_until
                    piece = s.recv(32768 if slow else 65536)
                    if not piece:
                        break
                    data += piece
                    if len(data) > 6 << 20 and slow_until is None:
                        slow_until = time.monotonic() + 8
                    if slow_until is not None and time.monotonic() < slow_until:
                        time.sleep(0.25)
            self.assertEqual(split_response(bytes(data))[2], body + b"\r\n\r\n")


class ShortSends(Case):
    # A send that blocks on a full socket and is then interrupted returns the
    # part it managed; the server must send the rest.  The reader first lets
    # every buffer fill, then drains while the server is stopped and continued
    # over and over (SIGSTOP/SIGCONT interrupt blocked sends and need no
    # handler).  Every byte must arrive exactly once, in order.
    def read_interrupted(self, site, sock, timeout=90):
        stop = threading.Event()

        def interrupt():
            while not stop.is_set():
                os.kill(site.pid, signal.SIGSTOP)
                time.sleep(0.003)
                os.kill(site.pid, signal.SIGCONT)
                time.sleep(0.015)

        pauser = threading.Thread(target=interrupt)
        data = bytearray()
        try:
            time.sleep(1.0)  # the server's sends run into full socket buffers
            pauser.start()
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                piece = sock.recv(65536)
                if not piece:
                    return bytes(data)
                data += piece
                time.sleep(0.001)
            self.fail("transfer did not end within %ss (%d bytes)" % (timeout, len(data)))
        finally:
            stop.set()
            if pauser.is_alive():
                pauser.join(5)
            os.kill(site.pid, signal.SIGCONT)

    def test_large_file(self):
        content = os.urandom(1 << 20) * 12
        with Site().expect_not_found() as site:
            site.write("htdocs/big.bin", content)
            site.start()
            with site.connect(timeout=30, rcvbuf=8192) as s:
                s.sendall(get(b"/big.bin"))
                data = self.read_interrupted(site, s)
        status, lines, body = split_response(data)
        self.assertEqual(status, b"HTTP/1.0 200 OK")
        self.assertEqual(header(lines, "Content-Length"), b"%d" % len(content))
        self.assertEqual(len(body), len(content) + 4)
        self.assertTrue(body == content + b"\r\n\r\n", "file bytes differ")

    def test_long_generated_page(self):
        # A directory index many times the reply buffer leaves in many flushes.
        names = ["entry-%05d-%s" % (i, "n" * 40) for i in range(20000)]
        with Site().expect_not_found() as site:
            for name in names:
                site.write("htdocs/many/" + name, "")
            site.start()
            with site.connect(timeout=30, rcvbuf=8192) as s:
                s.sendall(get(b"/many/", b"User-Agent: MSIE 6.0", b"Connection: Keep-Alive"))
                data = self.read_interrupted(site, s)
        status, lines, body = split_response(data)
        self.assertEqual(status, b"HTTP/1.0 200 OK")
        self.assertIsNone(header(lines, "Content-Length"))
        self.assertEqual(header(lines, "Connection"), b"Close")  # flushed before complete
        self.assertTrue(body.startswith(b"<CENTER>\n<TABLE BORDER=1"), body[:200])
        self.assertTrue(body.endswith(b"</TABLE>\n</CENTER>\n</BODY></HTML>\n\r\n\r\n"), body[-200:])
        rows = body.split(b"<TR BGCOLOR=#F0F0F0><TD ALIGN=left NOWRAP>")[1:]
        listed = [re.fullmatch(rb"<IMG SRC=/images/default.gif>&nbsp;<A HREF=([^>]*)>([^<]*)</A></TD>"
                               rb"<TD ALIGN=right NOWRAP>       0.0 K</TD>\n"
                               rb"<TD ALIGN=right NOWRAP>[^<]*</TD>\n"
                               rb"<TD ALIGN=left NOWRAP>&nbsp;</TD></TR>\n"
                               rb"(?:<TR BGCOLOR=#F0F0F0><TD COLSPAN=4><IMG SRC=/images/foldero.gif>"
                               rb"<A HREF=\.\./> Parent Directory</A></TD>\n)?"
                               rb"(?:</TABLE>\n</CENTER>\n</BODY></HTML>\n\r\n\r\n)?", row)
                  for row in rows if not row.startswith(b"<IMG SRC=/images/folder")]
        self.assertTrue(all(listed), "a row was damaged")
        self.assertEqual(sorted(m.group(1) for m in listed), [n.encode() for n in names])
        self.assertTrue(all(m.group(1) == m.group(2) for m in listed))


class OverlongRequestFields(Case):
    def test_fields_beyond_their_record_fields_are_refused(self):
        cant_parse = b"<H1>400 Bad Request</H1>\nCan't Parse Request.\n"
        uri_1023 = b"/" + b"u" * 1022
        cases = [  # request line, what the page must hold
            (b"GETXXXX /x HTTP/1.0", b"<H1>501 Not Implemented</H1>"),
            (b"GETXXXXX /x HTTP/1.0", cant_parse),
            (b"GET " + uri_1023 + b" HTTP/1.0", not_found_body(uri_1023[:1022])),
            (b"GET " + uri_1023 + b"u HTTP/1.0", cant_parse),
            (b"GET /x HTTP/1.1xxxxxxx", not_found_body(b"/x")),   # 15 characters
            (b"GET /x HTTP/1.1xxxxxxxx", cant_parse),             # 16 characters
        ]
        with Site(loglevel=2).expect_not_found() as site:
            site.start()
            for line, expected in cases:
                with self.subTest(line=line[:40], length=len(line)):
                    # A refused line is all the server reads, so send nothing after it.
                    raw = line + (b"\r\n" if expected == cant_parse else b"\r\n\r\n")
                    data, closed = site.exchange(raw)
                    self.assertTrue(closed)
                    self.assertEqual(split_response(data)[0][9:12], b"200")
                    self.assertIn(expected, split_response(data)[2])
            logged = [m for lvl, m in site.access_entries() if lvl == 2]
            self.assertEqual(len(logged), 2, logged)  # the two served GETs only


class ClientClosesInsidePostBody(Case):
    def test_nothing_sent_and_server_goes_on(self):
        cases = [(b"POST /cut HTTP/1.0\r\nContent-Length: 100\r\n\r\nabc"),
                 (b"POST /cut HTTP/1.0\r\nContent-Length: 10\r\n\r\n"),
                 (b"POST /cut HTTP/1.0\r\nContent-Length: 5000\r\n\r\n" + b"b" * 2000)]
        with Site(maxconn=1, loglevel=2).expect_not_found() as site:
            site.start()
            for raw in cases:
                with self.subTest(request=raw[:60]):
                    with site.connect() as s:
                        s.sendall(raw)
                        s.shutdown(socket.SHUT_WR)
                        self.assert_dropped(s, 5)
                    self.assert_served(site)
            self.assertNotIn("HTTP Request: POST /cut", site.access_log())


class StopUnderLoad(Case):
    def test_sigterm_while_connections_log(self):
        # The stop line is written from the signal handler's side while
        # connection threads write their own lines; the host still exits 0 and
        # the log stays well formed with exactly one stop line.
        with Site(loglevel=4, maxconn=20).expect_not_found() as site:
            site.start()
            stop = threading.Event()

            def hammer():
                while not stop.is_set():
                    try:
                        site.request(get(b"/load"), timeout=2)
                    except OSError:
                        pass

            workers = [threading.Thread(target=hammer) for _ in range(8)]
            for w in workers:
                w.start()
            try:
                time.sleep(1.0)
                self.assertEqual(site.stop(signal.SIGTERM), 0)
            finally:
                stop.set()
                for w in workers:
                    w.join(10)
            entries = site.access_entries()   # raises on any malformed line
            self.assertEqual(entries[0], (0, "Starting " + SERVER_STRING))
            self.assertEqual([e for e in entries if e[1].startswith("Stopping")],
                             [(0, "Stopping " + SERVER_STRING)])
            self.assertGreater(len(entries), 10)


class OutOfDescriptors(Case):
    def test_accept_failures_free_the_slot_and_back_off(self):
        # The server's descriptor limit is lowered while it runs, so every
        # accept fails for lack of descriptors while clients wait.  With few
        # slots, failures that kept their slot would use up the table, and a
        # retry without pause would spin a core.
        with Site(maxconn=3, maxidle=30).expect_not_found() as site:
            site.start()
            pid = site.pid
            soft, hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (1, hard))
            clients = []
            try:
                for i in range(5):
                    s = site.connect(timeout=20)
                    clients.append(s)
                    s.sendall(get(b"/fd%d" % i))
                before = cpu_seconds(pid)
                time.sleep(2.0)
                spent = cpu_seconds(pid) - before
            finally:
                resource.prlimit(pid, resource.RLIMIT_NOFILE, (soft, hard))
            try:
                self.assertLess(spent, 1.0, "accept retries used %.2fs of CPU in 2s" % spent)
                for i, s in enumerate(clients):
                    with self.subTest(client=i):
                        data, closed = recv_until_close(s, 20)
                        self.assertTrue(closed)
                        self.assertEqual(split_response(data)[2], not_found_body(b"/fd%d" % i))
            finally:
                for s in clients:
                    s.close()
            # The whole table is usable again: two silent clients hold two slots
            # and a third client is still served.
            holders = [site.connect() for _ in range(2)]
            try:
                time.sleep(0.2)
                self.assert_served(site, timeout=5)
            finally:
                for s in holders:
                    s.close()


FDS_CGI = """#!/bin/sh
printf 'Content-Type: text/plain\\r\\n\\r\\n'
/bin/ls -l /proc/$$/fd
"""


class StandardStreamsAndInheritedDescriptors(Case):
    def cgi_descriptors(self, site):
        """{fd: target} that the CGI shell holds, less its own script file."""
        data, closed = site.exchange(get(b"/cgi-bin/fds.cgi"), 10)
        self.assertTrue(closed)
        self.assertTrue(data.startswith(b"HTTP/1.0 200 OK\r\nConnection: Close\r\n"), data[:200])
        fds = dict(re.findall(rb" (\d+) -> (.*)", data))
        script = str(site.path("cgi-bin/fds.cgi")).encode()
        return {int(fd): target for fd, target in fds.items() if target != script}

    def test_cgi_inherits_only_standard_streams(self):
        for closed_std in (False, True):
            with self.subTest(std_closed=closed_std), Site(loglevel=4).expect_not_found() as site:
                site.write("cgi-bin/fds.cgi", FDS_CGI, mode=0o755)
                site.start(std_closed=closed_std)
                # Another connection stays open meanwhile: its socket, the
                # listening socket and the log files must all stay behind.
                with site.connect() as other:
                    other.sendall(b"GET /x HTTP/1.0\r\n")
                    fds = self.cgi_descriptors(site)
                self.assertEqual(sorted(fds), [0, 1, 2], fds)
                # Standard error too is the runner's pipe (to the error log),
                # whatever the host's own standard error is.
                self.assertTrue(all(fds[fd].startswith(b"pipe:") for fd in (0, 1, 2)), fds)

    def test_host_with_closed_standard_streams_serves(self):
        with Site(loglevel=4).expect_not_found() as site:
            site.start(std_closed=True)
            for i in range(3):
                self.assert_served(site, b"/closed%d" % i)
            # The readiness probe was a connection too: 3 requests, 4 connections.
            self.assertTrue(wait_until(lambda: site.access_log().count("Closing [") == 4))
            sockets = [int(m) for m in re.findall(r"New client \[\d+\]\[(\d+)\]", site.access_log())]
            self.assertEqual(len(sockets), 4)
            self.assertTrue(all(fd > 2 for fd in sockets), sockets)
            for fd in (0, 1, 2):
                self.assertEqual(os.readlink("/proc/%d/fd/%d" % (site.pid, fd)), "/dev/null")
            self.assertEqual(site.stop(), 0)
            self.assertEqual(site.access_entries()[-1], (0, "Stopping " + SERVER_STRING))


if __name__ == "__main__":
    unittest.main()
