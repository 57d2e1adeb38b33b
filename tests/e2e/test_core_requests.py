"""Requests as a client sends them: the not-found page, the error pages the
request reader raises, the status line's protocol, and what the reader accepts."""

import unittest

from harness import (HTTP_DATE_RE, NOT_FOUND_ERROR, SERVER_STRING, SharedSiteCase, error_page,
                     not_found_body, recv_until_close, split_response)

GENERATED_HEAD = [  # header names of a generated page, in their fixed order
    b"Cache-Control", b"Connection", b"Content-Length", b"Date", b"Expires", b"Pragma",
    b"Server", b"Content-Type"]


class GeneratedPageCase(SharedSiteCase):
    site_options = dict(loglevel=2)
    expected_errors = (NOT_FOUND_ERROR,)

    def assert_generated(self, data, protocol, body, connection=b"Close"):
        """A generated page's exact head (order, values) and body."""
        status, lines, got_body = split_response(data)
        self.assertEqual(status, protocol + b" 200 OK")
        self.assertEqual([l.split(b":", 1)[0] for l in lines], GENERATED_HEAD, lines)
        values = dict(l.split(b": ", 1) for l in lines)
        self.assertEqual(values[b"Cache-Control"], b"no-store")
        self.assertEqual(values[b"Connection"], connection)
        self.assertEqual(values[b"Content-Length"], b"%d" % len(body))
        self.assertRegex(values[b"Date"].decode(), "^" + HTTP_DATE_RE.pattern + "$")
        self.assertEqual(values[b"Expires"], values[b"Date"])
        self.assertEqual(values[b"Pragma"], b"no-cache")
        self.assertEqual(values[b"Server"], SERVER_STRING.encode())
        self.assertEqual(values[b"Content-Type"], b"text/html")
        self.assertEqual(got_body, body)


class NotFoundPage(GeneratedPageCase):
    def test_page_bytes_log_lines(self):
        cases = [  # URI as sent, as the page shows it
            (b"/x", b"/x"),
            (b"/a<b>&\"c\"'d", b"/a&lt;b&gt;&amp;&quot;c&quot;'d"),
            (b"/dir/q?x=<1>&y=%41", b"/dir/q?x=&lt;1&gt;&amp;y=%41"),
            (b"/100%25%s%n", b"/100%25%s%n"),
            (b"/cgi-bin", b"/cgi-bin"),          # no trailing slash: not a program
            (b"/CGI-BIN/prog", b"/CGI-BIN/prog"),  # the prefix is case-sensitive
        ]
        for uri, shown in cases:
            with self.subTest(uri=uri):
                data, closed = self.site.exchange(b"GET " + uri + b" HTTP/1.0\r\n\r\n")
                self.assertTrue(closed)
                self.assert_generated(data, b"HTTP/1.0", not_found_body(shown))
                text = uri.decode()
                self.assertTrue(self.site.wait_error("127.0.0.1 - Incorrect function call '%s'" % text))
                self.assertIn((2, "127.0.0.1 - HTTP Request: GET %s" % text), self.site.access_entries())

    def test_uri_of_1023_characters(self):
        # The longest URI the record holds is served; the page echoes what
        # fits the escaping buffer (1022 characters).
        uri = b"/" + b"u" * 1022
        data = self.site.request(b"GET " + uri + b" HTTP/1.0\r\n\r\n")
        self.assert_generated(data, b"HTTP/1.0", not_found_body(uri[:1022]))


class ErrorPages(GeneratedPageCase):
    def test_each_error_page(self):
        # Each request is what the reader consumes before refusing (but for
        # the over-long line), so the server does not close on unread bytes.
        cases = [
            (b"GET /\r\n", b"HTTP/1.0", 400, b"Bad Request", b"Can't Parse Request."),
            (b"GET\r\n", b"HTTP/1.0", 400, b"Bad Request", b"Can't Parse Request."),
            (b" GET / HTTP/1.0\r\n", b"HTTP/1.0", 400, b"Bad Request", b"Can't Parse Request."),
            # Over 2047 bytes: the first 2047 are the request line (no third field).
            (b"GET /" + b"a" * 3000 + b" HTTP/1.0\r\n\r\n", b"HTTP/1.0", 400, b"Bad Request",
             b"Can't Parse Request."),
            (b"GET index.html HTTP/1.1\r\n\r\n", b"HTTP/1.1", 400, b"Bad Request", b"Bad filename."),
            (b"POST x HTTP/1.0\r\n\r\n", b"HTTP/1.0", 400, b"Bad Request", b"Bad filename."),
            (b"POST /x HTTP/1.0\r\nContent-Length: 33554432\r\n\r\n", b"HTTP/1.0", 413,
             b"Bad Request", b"Request entity too large."),
            (b"HEAD / HTTP/1.0\r\nHost: a\r\n\r\n", b"HTTP/1.0", 501, b"Not Implemented",
             b"That method is not implemented."),
            (b"PUT /x HTTP/1.1\r\nContent-Length: 3\r\n\r\n", b"HTTP/1.1", 501,
             b"Not Implemented", b"That method is not implemented."),
        ]
        self.site.expect_error(r"^127\.0\.0\.1 - Large POST \(>33554432 bytes\) disallowed$")
        logged_before = [m for lvl, m in self.site.access_entries() if lvl == 2]
        for raw, protocol, status, title, text in cases:
            with self.subTest(request=raw):
                data, closed = self.site.exchange(raw)
                self.assertTrue(closed, "connection left open after an error page")
                self.assert_generated(data, protocol, error_page(status, title, text))
        # Refused requests never reach the request log.
        requests = [m for lvl, m in self.site.access_entries() if lvl == 2]
        self.assertEqual(requests, logged_before)
        self.assertIn("127.0.0.1 - Large POST (>33554432 bytes) disallowed",
                      self.site.error_entries())

    def test_largest_post_is_accepted(self):
        # 33554431 is the largest declared body that is read: no 413 page.  The
        # client sends a few bytes and closes its side, so the connection ends
        # as for any body cut short: nothing at all is sent.
        with self.site.connect() as s:
            s.sendall(b"POST /x HTTP/1.0\r\nContent-Length: 33554431\r\n\r\nabc")
            s.shutdown(1)
            data, closed = recv_until_close(s, 10)
        self.assertEqual(data, b"")
        self.assertTrue(closed)


class StatusLineProtocol(GeneratedPageCase):
    def test_protocol_token(self):
        cases = [(b"HTTP/1.1", b"HTTP/1.1"), (b"http/1.1", b"HTTP/1.1"), (b"hTtP/1.1", b"HTTP/1.1"),
                 (b"HTTP/1.0", b"HTTP/1.0"), (b"HTTP/2.0", b"HTTP/1.0"), (b"HTTP/0.9", b"HTTP/1.0"),
                 (b"FOO", b"HTTP/1.0"), (b"xHTTP/1.1y", b"HTTP/1.1")]
        for token, expected in cases:
            with self.subTest(token=token):
                data = self.site.request(b"GET /p HTTP/1.0\r\n\r\n".replace(b"HTTP/1.0", token))
                self.assert_generated(data, expected, not_found_body(b"/p"))


class RequestReader(GeneratedPageCase):
    def test_accepted_request_forms(self):
        cases = [  # request, URI the page echoes
            (b"\r\n\r\nGET /blank HTTP/1.0\r\n\r\n", b"/blank"),
            (b"\n\nGET /lf HTTP/1.0\n\n", b"/lf"),
            (b"get /lower HTTP/1.0\r\n\r\n", b"/lower"),
            (b"GET    /spaces    HTTP/1.0\r\n\r\n", b"/spaces"),
            (b"GET /third HTTP/1.0 trailing words\r\n\r\n", b"/third"),
            (b"GET /a?b?c HTTP/1.0\r\n\r\n", b"/a?b?c"),
            (b"POST /body HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello", b"/body"),
            (b"POST /nolength HTTP/1.0\r\n\r\n", b"/nolength"),
            (b"GET /headers HTTP/1.0\r\nHost: h\r\nX-Odd:novalue\r\nCookie: c=1\r\n\r\n", b"/headers"),
        ]
        for raw, uri in cases:
            with self.subTest(request=raw):
                data, closed = self.site.exchange(raw)
                self.assertTrue(closed)
                self.assert_generated(data, b"HTTP/1.0", not_found_body(uri))
        self.assertIn((2, "127.0.0.1 - HTTP Request: GET /lower"), self.site.access_entries())

    def test_negative_content_length(self):
        self.site.expect_error(r"^ERROR: negative Content-Length of -5 provided by client\.$")
        data = self.site.request(b"POST /neg HTTP/1.0\r\nContent-Length: -5\r\n\r\n")
        self.assert_generated(data, b"HTTP/1.0", not_found_body(b"/neg"))
        self.assertIn("ERROR: negative Content-Length of -5 provided by client.",
                      self.site.error_entries())

    def test_header_block_cut_by_close(self):
        # The client closes in the middle of its headers: the request is served
        # with what arrived.
        with self.site.connect() as s:
            s.sendall(b"GET /cut HTTP/1.0\r\nHost: a\r\n")
            s.shutdown(1)
            data, closed = recv_until_close(s)
        self.assertTrue(closed)
        self.assert_generated(data, b"HTTP/1.0", not_found_body(b"/cut"))


if __name__ == "__main__":
    unittest.main()
