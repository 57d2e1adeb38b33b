"""The access log by level, the error log, and the layout of their lines."""

import os
import re
import resource
import socket
import threading
import time
import unittest

from harness import (ACCESS_LINE_RE, ERROR_LINE_RE, HOST, HTTP_DATE_RE, LOG_STAMP, SERVER_STRING, Site, header,
                     recv_response, recv_until_close, split_response, wait_until)

START = (0, "Starting " + SERVER_STRING)
STOP = (0, "Stopping " + SERVER_STRING)
CONN_RE = re.compile(r"(New client|Closing) \[(\d+)\]\[(\d+)\]")


def serve_and_stop(site, uris, loglevel):
    """Start, send one request per URI on its own connection, stop (exit 0)."""
    site.start()
    for uri in uris:
        site.request(b"GET " + uri + b" HTTP/1.0\r\n\r\n")
    # Connection threads log their end after the client has seen the close.
    if loglevel >= 4:
        wait_until(lambda: site.access_log().count("Closing [") == len(uris))
    assert site.stop() == 0


class AccessLogLevels(unittest.TestCase):
    def test_levels(self):
        request = (2, "127.0.0.1 - HTTP Request: GET /lvl")
        cases = [  # SERVER_LOGLEVEL, access log messages other than New client / Closing
            (-1, None),                     # nothing at all, not even start and stop
            (0, [START, STOP]),
            (1, [START, STOP]),
            (2, [START, request, STOP]),
            (3, [START, request, STOP]),
            (4, [START, request, STOP]),
            (9, [START, request, STOP]),
        ]
        for level, expected in cases:
            with self.subTest(loglevel=level), Site(loglevel=level).expect_not_found() as site:
                serve_and_stop(site, [b"/lvl"], level)
                entries = site.access_entries()
                if expected is None:
                    self.assertEqual(site.access_log(), "")
                else:
                    self.assertEqual([e for e in entries if not CONN_RE.fullmatch(e[1])], expected)
                conns = [e for e in entries if CONN_RE.fullmatch(e[1])]
                if level >= 4:
                    self.assertEqual([lvl for lvl, _ in conns], [4, 4])
                    (_, new), (_, closing) = conns
                    self.assertTrue(new.startswith("New client ["), conns)
                    self.assertEqual(closing, new.replace("New client", "Closing"))
                    self.assertGreater(int(CONN_RE.fullmatch(new).group(3)), 2)
                else:
                    self.assertEqual(conns, [])
                # The error log ignores the level.
                self.assertEqual(site.error_entries(), ["127.0.0.1 - Incorrect function call '/lvl'"])


class LineLayout(unittest.TestCase):
    def test_stamps_and_layout(self):
        with Site(loglevel=4).expect_not_found() as site:
            before = time.time()
            serve_and_stop(site, [b"/one", b"/two"], 4)
            after = time.time()
            for name, text, pattern in (("access", site.access_log(), ACCESS_LINE_RE),
                                        ("error", site.error_log(), ERROR_LINE_RE)):
                lines = text.splitlines()
                self.assertTrue(lines, name)
                for line in lines:
                    m = pattern.fullmatch(line)
                    self.assertIsNotNone(m, (name, line))
                    stamp = time.strptime(time.strftime("%Y ") + m.group(1), "%Y %b %d %H:%M:%S")
                    self.assertLessEqual(abs(time.mktime(stamp) - (before + after) / 2),
                                         (after - before) / 2 + 2, line)
            self.assertEqual(site.error_entries(), ["127.0.0.1 - Incorrect function call '/one'",
                                                    "127.0.0.1 - Incorrect function call '/two'"])

    def test_long_message_is_cut_and_still_ends_its_line(self):
        # The message holds at most 1022 characters; the URI of the request
        # line makes it longer than that.
        with Site().expect_not_found() as site:
            site.start()
            uri = "/" + "m" * 1022
            site.request(b"GET " + uri.encode() + b" HTTP/1.0\r\n\r\n")
            message = ("127.0.0.1 - Incorrect function call '%s'" % uri)[:1022]
            self.assertTrue(site.wait_error(message), site.error_log()[-300:])

    def test_lines_of_concurrent_connections_do_not_mix(self):
        # Many connection threads log and format dates at once: every line stays
        # whole, every client gets its own URI back with a well-formed date.
        clients = 40
        with Site(loglevel=4, maxconn=clients).expect_not_found() as site:
            site.start()
            results = [None] * clients

            def client(i):
                results[i] = site.request(b"GET /c%03d HTTP/1.0\r\n\r\n" % i, timeout=20)

            threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(30)
            for i, data in enumerate(results):
                status, lines, body = split_response(data)
                self.assertIn(b"'/c%03d' could not be found" % i, body)
                self.assertRegex(header(lines, "Date").decode(), HTTP_DATE_RE)
            self.assertTrue(wait_until(lambda: site.access_log().count("Closing [") == clients, 10))
            requests = sorted(m for lvl, m in site.access_entries() if lvl == 2)
            self.assertEqual(requests, ["127.0.0.1 - HTTP Request: GET /c%03d" % i
                                        for i in range(clients)])
            self.assertEqual(sorted(site.error_entries()),
                             ["127.0.0.1 - Incorrect function call '/c%03d'" % i
                              for i in range(clients)])
            news = [CONN_RE.fullmatch(m).groups()[1:] for _, m in site.access_entries()
                    if m.startswith("New client")]
            closings = [CONN_RE.fullmatch(m).groups()[1:] for _, m in site.access_entries()
                        if m.startswith("Closing")]
            self.assertEqual(sorted(news), sorted(closings))


class CutLines(unittest.TestCase):
    LIMIT = 4096  # bytes the server may write into a file

    def test_record_after_a_short_write_starts_its_own_line(self):
        # A file size limit cuts the write that would pass it short, as a
        # full file system does; once the limit is lifted the next record of
        # each log must not be glued to the cut one.
        uri = r"/(fill-\d{3}-f{37}|after)"
        logs = {  # every record whole: the start line or one request's
            "access.log": LOG_STAMP + r" - \[[02]\] (Starting .*|127\.0\.0\.1 - HTTP Request: GET %s)" % uri,
            "error.log": LOG_STAMP + r" - 127\.0\.0\.1 - Incorrect function call '%s'" % uri,
        }
        site = Site(loglevel=2).open()
        try:
            site.start(fsize=self.LIMIT)
            # Lines of some 100 bytes: no record ends exactly at the limit.
            for i in range(60):
                site.request(b"GET /fill-%03d-%s HTTP/1.0\r\n\r\n" % (i, b"f" * 37))
                if all(os.path.getsize(site.etc / name) == self.LIMIT for name in logs):
                    break
            _, hard = resource.prlimit(site.pid, resource.RLIMIT_FSIZE)
            resource.prlimit(site.pid, resource.RLIMIT_FSIZE, (hard, hard))
            site.request(b"GET /after HTTP/1.0\r\n\r\n")
            for name, record in logs.items():
                with self.subTest(log=name):
                    text = (site.etc / name).read_bytes().decode()
                    self.assertTrue(text.endswith("\n"), text[-200:])
                    lines = text.splitlines()
                    self.assertEqual(len("".join(l + "\n" for l in lines[:-1])), self.LIMIT, name)
                    # The cut record keeps its start on a line of its own ...
                    cut = [line for line in lines if not re.fullmatch(record, line)]
                    self.assertEqual(len(cut), 1, cut)
                    self.assertRegex(cut[0], "^" + LOG_STAMP + " - ")
                    self.assertEqual(cut[0], lines[-2])
                    # ... and the next record follows on its own.
                    self.assertRegex(lines[-1], record)
                    self.assertIn("/after", lines[-1])
        finally:
            site.close(check=False)
        site.check_sanitizers()


class LogsMovedWhileRunning(unittest.TestCase):
    def test_renamed_or_removed_logs_are_followed_by_the_next_line(self):
        # Both logs are moved or removed between two requests: the next
        # line of each is in a new file under the log's name, and the moved
        # file keeps what it had.
        for action in ("rename", "remove"):
            with self.subTest(action), Site(loglevel=2).expect_not_found() as site:
                site.start()
                site.request(b"GET /before HTTP/1.0\r\n\r\n")
                self.assertTrue(site.wait_error("127.0.0.1 - Incorrect function call '/before'"))
                for name in ("access.log", "error.log"):
                    if action == "rename":
                        (site.etc / name).rename(site.etc / (name + ".1"))
                    else:
                        (site.etc / name).unlink()
                site.request(b"GET /after HTTP/1.0\r\n\r\n")
                self.assertTrue(site.wait_error("127.0.0.1 - Incorrect function call '/after'"))
                self.assertEqual(site.access_entries(), [(2, "127.0.0.1 - HTTP Request: GET /after")])
                self.assertEqual(site.error_entries(), ["127.0.0.1 - Incorrect function call '/after'"])
                if action == "rename":
                    moved = (site.etc / "access.log.1").read_text()
                    self.assertIn("HTTP Request: GET /before", moved)
                    self.assertNotIn("/after", moved)
                    self.assertNotIn("/after", (site.etc / "error.log.1").read_text())

    def test_a_removed_access_log_is_let_go_when_its_connection_ends(self):
        # A keep-alive connection's thread holds the access log between its
        # lines; removed meanwhile, the file stays open only until the
        # connection ends, so its space comes back.
        def deleted_logs(site):
            links = []
            for fd in os.listdir("/proc/%d/fd" % site.pid):
                try:
                    links.append(os.readlink("/proc/%d/fd/%s" % (site.pid, fd)))
                except OSError:
                    pass
            return [l for l in links if l.endswith("access.log (deleted)")]

        with Site(loglevel=2) as site:
            site.write("htdocs/a.txt", b"a\n")
            site.start()
            with site.connect() as s:
                s.sendall(b"GET /a.txt HTTP/1.0\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 6.0)\r\n"
                          b"Connection: Keep-Alive\r\n\r\n")
                status, _, body = split_response(recv_response(s))
                self.assertEqual((status, body), (b"HTTP/1.0 200 OK", b"a\n"))
                (site.etc / "access.log").unlink()
                self.assertTrue(wait_until(lambda: len(deleted_logs(site)) == 1), deleted_logs(site))
            self.assertTrue(wait_until(lambda: deleted_logs(site) == []), deleted_logs(site))
            site.request(b"GET /a.txt HTTP/1.0\r\n\r\n")
            self.assertEqual(site.access_entries(), [(2, "127.0.0.1 - HTTP Request: GET /a.txt")])


class ClientAddress(unittest.TestCase):
    def test_each_request_names_the_address_it_came_from(self):
        # One slot, so the connections are served one after the other, by
        # the thread the slot keeps; each asks for the index page twice (the
        # first time keep-alive), from its own loopback address.
        addresses = ["127.0.0.2", "127.0.0.3", "127.0.0.3", "127.0.0.2", "127.10.200.7",
                     "127.255.255.254"]
        with Site(loglevel=2, maxconn=1) as site:
            site.start()
            for address in addresses:
                with self.subTest(address=address), socket.create_connection(
                        (HOST, site.port), timeout=5, source_address=(address, 0)) as s:
                    s.sendall(b"GET / HTTP/1.1\r\nConnection: Keep-Alive\r\n"
                              b"User-Agent: MSIE\r\n\r\n")
                    status, lines, _ = split_response(recv_response(s))
                    self.assertEqual((status, header(lines, "Connection")),
                                     (b"HTTP/1.1 200 OK", b"Keep-Alive"))
                    s.sendall(b"GET / HTTP/1.1\r\n\r\n")
                    data, closed = recv_until_close(s)
                    self.assertTrue(closed)
                    self.assertEqual(split_response(data)[0], b"HTTP/1.1 200 OK")
            requests = [m for lvl, m in site.access_entries() if lvl == 2]
            self.assertEqual(requests, ["%s - HTTP Request: GET /" % a
                                        for a in addresses for _ in (1, 2)])

if __name__ == "__main__":
    unittest.main()
