"""Connection persistence: "Keep-Alive" only for a User-Agent with "MSIE" that
asked for Keep-Alive, and then further requests on the same connection."""

import unittest

import functools

from harness import (NOT_FOUND_ERROR, SharedSiteCase, get as get10, header, not_found_body,
                     recv_response, recv_until_close, split_response, wait_until)

MSIE = b"Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)"
OTHER = b"Mozilla/5.0 (X11; Linux x86_64) Gecko/20100101 Firefox/115.0"
KA = (b"User-Agent: " + MSIE, b"Connection: Keep-Alive")

get = functools.partial(get10, protocol=b"HTTP/1.1")  # this file's requests are HTTP/1.1


class KeepAlive(SharedSiteCase):
    site_options = dict(loglevel=4)
    expected_errors = (NOT_FOUND_ERROR,)

    def test_who_gets_keep_alive(self):
        cases = [  # header lines, announced Connection value
            ([b"User-Agent: " + MSIE, b"Connection: Keep-Alive"], b"Keep-Alive"),
            ([b"Connection: keep-alive", b"User-Agent: " + MSIE], b"Keep-Alive"),
            ([b"user-agent: msie", b"connection: KEEP-ALIVE"], b"Keep-Alive"),
            ([b"User-Agent: " + OTHER, b"Connection: Keep-Alive"], b"Close"),
            ([b"User-Agent: " + MSIE], b"Close"),
            ([b"User-Agent: " + MSIE, b"Connection: Keep-Alive, TE"], b"Close"),
            ([b"User-Agent: " + MSIE, b"Connection:Keep-Alive"], b"Close"),
            ([b"Connection: Keep-Alive"], b"Close"),
            ([], b"Close"),
        ]
        for headers, announced in cases:
            with self.subTest(headers=headers), self.site.connect() as s:
                s.sendall(get(b"/first", *headers))
                first = recv_response(s)
                _, lines, _ = split_response(first)
                self.assertEqual(header(lines, "Connection"), announced)
                if announced == b"Close":
                    rest, closed = recv_until_close(s)
                    self.assertEqual((rest, closed), (b"", True))
                    continue
                # The same connection serves the next request, with a fresh record:
                # this one does not ask for keep-alive and so ends the connection.
                s.sendall(get(b"/second", b"User-Agent: " + MSIE))
                second, closed = recv_until_close(s)
                self.assertTrue(closed)
                _, lines, body = split_response(second)
                self.assertEqual(header(lines, "Connection"), b"Close")
                self.assertIn(b"'/second'", body)

    def test_pipelined_requests_on_one_connection(self):
        with self.site.connect() as s:
            s.sendall(get(b"/p1", *KA) + get(b"/p2", *KA, protocol=b"HTTP/1.0") + get(b"/p3"))
            replies = [recv_response(s) for _ in range(2)]
            last, closed = recv_until_close(s)
        self.assertTrue(closed)
        self.assert_pipelined(replies + [last])

    def test_pipelined_replies_that_arrive_in_one_receive(self):
        # The server has answered all three before the client reads at all, so
        # the first receive holds more than the first response.
        with self.site.connect() as s:
            s.sendall(get(b"/p1", *KA) + get(b"/p2", *KA, protocol=b"HTTP/1.0") + get(b"/p3"))
            self.assertTrue(wait_until(lambda: any(m == "127.0.0.1 - Incorrect function call '/p3'"
                                                   for m in self.site.error_entries())))
            self.settled()
            replies = [recv_response(s) for _ in range(2)]
            last, closed = recv_until_close(s)
        self.assertTrue(closed)
        self.assert_pipelined(replies + [last])

    def assert_pipelined(self, replies):
        for reply, uri, status in zip(replies, (b"/p1", b"/p2", b"/p3"),
                                      (b"HTTP/1.1", b"HTTP/1.0", b"HTTP/1.1")):
            line, lines, body = split_response(reply)
            self.assertEqual(line, status + b" 200 OK")
            self.assertEqual(body, not_found_body(uri))
        self.assertEqual([header(split_response(r)[1], "Connection") for r in replies],
                         [b"Keep-Alive", b"Keep-Alive", b"Close"])

    def test_static_file_then_next_request(self):
        # After a file the connection loop still appends CR LF CR LF, outside
        # the announced length, and then waits for the next request.
        content = bytes(range(256)) * 20
        self.site.write("htdocs/ka.bin", content)
        with self.site.connect() as s:
            s.sendall(get(b"/ka.bin", *KA))
            data = b""
            while b"\r\n\r\n" not in data:
                data += s.recv(65536)
            head, _, rest = data.partition(b"\r\n\r\n")
            lines = head.split(b"\r\n")[1:]
            self.assertEqual(header(lines, "Connection"), b"Keep-Alive")
            self.assertEqual(header(lines, "Content-Length"), b"%d" % len(content))
            while len(rest) < len(content) + 4:
                chunk = s.recv(65536)
                self.assertTrue(chunk, "connection ended inside the file")
                rest += chunk
            self.assertEqual(rest, content + b"\r\n\r\n")
            s.sendall(get(b"/after-file"))
            second, closed = recv_until_close(s)
        self.assertTrue(closed)
        self.assertIn(b"'/after-file' could not be found", second)

    def test_error_page_announces_keep_alive_but_closes(self):
        data, closed = self.site.exchange(
            b"HEAD / HTTP/1.1\r\nUser-Agent: " + MSIE + b"\r\nConnection: Keep-Alive\r\n\r\n")
        self.assertTrue(closed)
        _, lines, body = split_response(data)
        self.assertEqual(header(lines, "Connection"), b"Keep-Alive")
        self.assertIn(b"<H1>501 Not Implemented</H1>", body)

    def settled(self):
        """Wait until every connection that began has logged its end."""
        def done():
            kinds = [m.split(" [")[0] for _, m in self.site.access_entries()]
            return kinds.count("New client") == kinds.count("Closing")
        self.assertTrue(wait_until(done), "a connection never logged its end")
        return self.site.access_entries()

    def test_one_connection_logs_one_new_client_and_one_closing(self):
        before = len(self.settled())
        with self.site.connect() as s:
            s.sendall(get(b"/l1", *KA))
            recv_response(s)
            s.sendall(get(b"/l2"))
            recv_until_close(s)
        entries = self.settled()[before:]
        self.assertEqual(len(entries), 4, entries)
        new, first, second, closing = entries
        self.assertEqual(new[0], 4)
        self.assertRegex(new[1], r"^New client \[\d+\]\[\d+\]$")
        self.assertEqual(first, (2, "127.0.0.1 - HTTP Request: GET /l1"))
        self.assertEqual(second, (2, "127.0.0.1 - HTTP Request: GET /l2"))
        self.assertEqual(closing, (4, new[1].replace("New client", "Closing")))


if __name__ == "__main__":
    unittest.main()
