"""Under SERVER_HTTP_MODE = "standard": status lines with the real code and
reason, HEAD answered with GET's head and no body, a directory named without
its slash sent to its slash form, media types by extension in any case,
generated pages in UTF-8, "+" in a path as a "+", and the query of a
program's URI as it came; under the default, the same requests as before.

The exact-byte checks compare the status line, the header lines this part
of the server decides (Content-Type, Content-Length) and everything after
the head; a HEAD's head is compared with its GET's head whole, with only the
dates masked.
"""

import os
import re
import shutil
import subprocess
import unittest
import urllib.parse

from harness import (HTTP_DATE, NOT_FOUND_ERROR, Site, error_page, get, header, not_found_body,
                     recv_response, recv_until_close, split_response)

PAGE_TYPE = b"text/html; charset=utf-8"
MSIE_KA = (b"User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)", b"Connection: Keep-Alive")
FORBIDDEN_ERROR = r"^127\.0\.0\.1 - Forbidden: '/locked\.txt' cannot be read$"
SILENT_ERROR = r"^CGI \[.*silent\.sh\]"
POST_ERROR = r"^127\.0\.0\.1 - Large POST \(>33554432 bytes\) disallowed$"

ENV_PROGRAM = ("#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
               "printf 'method=%s query=%s\\n' \"$REQUEST_METHOD\" \"$QUERY_STRING\"\n"
               "head -c 5000 /dev/zero | tr '\\0' b\n")

FILES = {
    "htdocs/hello.txt": b"hello, world\n",
    "htdocs/UPPER.JPG": b"\xff\xd8upper",
    "htdocs/mixed.Png": b"\x89PNGmixed",
    "htdocs/Page.HTML": b"<P>page</P>\n",
    "htdocs/plus+sign.txt": b"plus\n",
    "htdocs/a b.txt": b"space\n",
    "htdocs/locked.txt": b"secret\n",
    "htdocs/dir/inner.txt": b"inner\n",
    "cgi-bin/env.sh": ENV_PROGRAM.encode(),
    "cgi-bin/silent.sh": b"#!/bin/sh\nexit 0\n",
}


def page_not_found(escaped_uri):
    """The not-found page's body under standard: nothing follows it."""
    return not_found_body(escaped_uri).removesuffix(b"\r\n\r\n")


def request(method, uri, *headers, protocol=b"HTTP/1.0"):
    return get(uri, *headers, protocol=protocol).replace(b"GET ", method + b" ", 1)


def masked(head):
    """A head with every HTTP date replaced, for comparing two heads."""
    return re.sub(HTTP_DATE.encode(), b"<date>", head)


def fill(site):
    for rel, content in FILES.items():
        site.write(rel, content, mode=0o755 if rel.startswith("cgi-bin/") else 0o644)
    site.path("htdocs/locked.txt").chmod(0)


class StandardStatus(unittest.TestCase):
    """One standard site, the server running as a service user, whom file
    permissions bind."""

    @classmethod
    def setUpClass(cls):
        cls.site = cls.enterClassContext(Site(http_mode="standard"))
        for pattern in (NOT_FOUND_ERROR, FORBIDDEN_ERROR, SILENT_ERROR, POST_ERROR):
            cls.site.expect_error(pattern)
        fill(cls.site)
        cls.site.start(as_nobody=True)

    def exchange(self, raw):
        """(status line, header lines, body) of the one response to raw, read until the close."""
        with self.site.connect() as sock:
            sock.sendall(raw)
            data, closed = recv_until_close(sock)
        self.assertTrue(closed, data)
        return split_response(data)

    # (what, request, status line, Content-Type, body)
    ROWS = [
        ("file", request(b"GET", b"/hello.txt"), b"HTTP/1.0 200 OK", b"text/plain", b"hello, world\n"),
        ("file over HTTP/1.1", request(b"GET", b"/hello.txt", b"Connection: close", protocol=b"HTTP/1.1"),
         b"HTTP/1.1 200 OK", b"text/plain", b"hello, world\n"),
        ("not found", request(b"GET", b"/nope"), b"HTTP/1.0 404 Not Found", PAGE_TYPE,
         page_not_found(b"/nope")),
        ("not found, escaped in the page", request(b"GET", b"/<b>x"), b"HTTP/1.0 404 Not Found", PAGE_TYPE,
         page_not_found(b"/&lt;b&gt;x")),
        ("unreadable file", request(b"GET", b"/locked.txt"), b"HTTP/1.0 403 Forbidden", PAGE_TYPE,
         error_page(403, b"Forbidden", b"You are not allowed to read that file.")),
        ("unknown method", request(b"PUT", b"/hello.txt"), b"HTTP/1.0 501 Not Implemented", PAGE_TYPE,
         error_page(501, b"Not Implemented", b"That method is not implemented.")),
        ("request body in a coding", request(b"POST", b"/cgi-bin/env.sh", b"Transfer-Encoding: chunked"),
         b"HTTP/1.0 501 Not Implemented", PAGE_TYPE,
         error_page(501, b"Not Implemented", b"That method is not implemented.")),
        ("relative URI", request(b"GET", b"hello.txt"), b"HTTP/1.0 400 Bad Request", PAGE_TYPE,
         error_page(400, b"Bad Request", b"Bad filename.")),
        ("two lengths", request(b"GET", b"/hello.txt", b"Content-Length: 1", b"Content-Length: 2"),
         b"HTTP/1.0 400 Bad Request", PAGE_TYPE, error_page(400, b"Bad Request", b"Can't Parse Request.")),
        ("body over the limit", request(b"POST", b"/cgi-bin/env.sh", b"Content-Length: 40000000"),
         b"HTTP/1.0 413 Content Too Large", PAGE_TYPE,
         error_page(413, b"Bad Request", b"Request entity too large.")),
        ("program that sends nothing", request(b"GET", b"/cgi-bin/silent.sh"),
         b"HTTP/1.0 500 Internal Server Error", PAGE_TYPE,
         error_page(500, b"Internal Server Error", b"The program sent no response.")),
        ("upper-case extension", request(b"GET", b"/UPPER.JPG"), b"HTTP/1.0 200 OK", b"image/jpeg",
         b"\xff\xd8upper"),
        ("mixed-case extension", request(b"GET", b"/mixed.Png"), b"HTTP/1.0 200 OK", b"image/png",
         b"\x89PNGmixed"),
        ("upper-case .HTML", request(b"GET", b"/Page.HTML"), b"HTTP/1.0 200 OK", b"text/html",
         b"<P>page</P>\n"),
        ("plus in the path", request(b"GET", b"/plus+sign.txt"), b"HTTP/1.0 200 OK", b"text/plain",
         b"plus\n"),
        ("plus escaped", request(b"GET", b"/plus%2Bsign.txt"), b"HTTP/1.0 200 OK", b"text/plain", b"plus\n"),
        ("plus is no space", request(b"GET", b"/a+b.txt"), b"HTTP/1.0 404 Not Found", PAGE_TYPE,
         page_not_found(b"/a+b.txt")),
        ("space escaped", request(b"GET", b"/a%20b.txt"), b"HTTP/1.0 200 OK", b"text/plain", b"space\n"),
        ("query after a file", request(b"GET", b"/hello.txt?x=1+2"), b"HTTP/1.0 200 OK", b"text/plain",
         b"hello, world\n"),
        ("escaped question mark is a name", request(b"GET", b"/hello.txt%3Fx"), b"HTTP/1.0 404 Not Found",
         PAGE_TYPE, page_not_found(b"/hello.txt%3Fx")),
        ("query reaches the program raw", request(b"GET", b"/cgi-bin/env.sh?a+b=%2B%20&c"), b"HTTP/1.0 200 OK",
         b"text/plain", b"method=GET query=a+b=%2B%20&c\n" + b"b" * 5000),
    ]

    def test_status_type_and_body(self):
        for what, raw, status, ctype, body in self.ROWS:
            with self.subTest(what):
                got_status, lines, got_body = self.exchange(raw)
                self.assertEqual(got_status, status)
                self.assertEqual(header(lines, "Content-Type"), ctype)
                length = header(lines, "Content-Length")
                if length is not None:
                    self.assertEqual(int(length), len(body))
                self.assertEqual(got_body, body)

    def test_index_page_is_utf8(self):
        status, lines, body = self.exchange(request(b"GET", b"/dir/"))
        self.assertEqual(status, b"HTTP/1.0 200 OK")
        self.assertEqual(header(lines, "Content-Type"), PAGE_TYPE)
        self.assertIn(b"inner.txt", body)

    def test_index_links_reach_their_files(self):
        # Every file link of the root's index page, "plus+sign.txt" and
        # "a b.txt" among them, as a browser or crawler resolves it.
        _, _, page = self.exchange(request(b"GET", b"/"))
        links = {link for link in re.findall(rb'href="?([^" >]+)', page, re.I) if b"/" not in link}
        for name in (b"plus+sign.txt", b"a b.txt", b"hello.txt"):
            with self.subTest(name=name):
                matching = [link for link in links if urllib.parse.unquote_to_bytes(link) == name]
                self.assertEqual(len(matching), 1, links)
                for uri in (b"/" + matching[0], b"/" + name.replace(b" ", b"%20")):
                    status, _, body = self.exchange(request(b"GET", uri))
                    self.assertEqual((status, body), (b"HTTP/1.0 200 OK", FILES["htdocs/" + name.decode()]))

    def test_head_gets_the_head_of_get_and_no_body(self):
        for uri in (b"/hello.txt", b"/UPPER.JPG", b"/dir/", b"/nope", b"/locked.txt", b"/hello.txt?q",
                    b"/cgi-bin/env.sh?x", b"/cgi-bin/silent.sh"):
            with self.subTest(uri=uri):
                for protocol in (b"HTTP/1.0", b"HTTP/1.1"):
                    closing = (b"Connection: close",) if protocol == b"HTTP/1.1" else ()
                    with self.site.connect() as sock:
                        sock.sendall(request(b"GET", uri, *closing, protocol=protocol))
                        full, _ = recv_until_close(sock)
                    with self.site.connect() as sock:
                        sock.sendall(request(b"HEAD", uri, *closing, protocol=protocol))
                        head_only, closed = recv_until_close(sock)
                    self.assertTrue(closed)
                    get_head, sep, get_body = full.partition(b"\r\n\r\n")
                    self.assertTrue(sep and get_body, full)
                    self.assertEqual(masked(head_only), masked(get_head + sep), "HEAD %r" % uri)

    def test_program_sees_head_and_its_body_is_dropped(self):
        with self.site.connect() as sock:
            sock.sendall(request(b"HEAD", b"/cgi-bin/env.sh?q"))
            data, _ = recv_until_close(sock)
        status, lines, body = split_response(data)
        self.assertEqual(status, b"HTTP/1.0 200 OK")
        self.assertEqual(header(lines, "Content-Type"), b"text/plain")
        self.assertEqual(body, b"")

    def test_head_leaves_the_next_request_on_the_connection_intact(self):
        # HEADs and GETs of files, a page and a missing page on one
        # connection, all sent at once; the last request closes.  HTTP/1.0
        # keeps it by the rule every setting keeps, HTTP/1.1 by its own.
        asked = [(b"HEAD", b"/hello.txt"), (b"GET", b"/UPPER.JPG"), (b"HEAD", b"/dir/"), (b"HEAD", b"/nope"),
                 (b"HEAD", b"/UPPER.JPG"), (b"GET", b"/hello.txt")]
        for protocol, keep, close in ((b"HTTP/1.0", MSIE_KA, ()), (b"HTTP/1.1", (), (b"Connection: close",))):
            with self.subTest(protocol=protocol):
                with self.site.connect() as sock:
                    sock.sendall(b"".join(request(method, uri, *(keep if i < len(asked) - 1 else close),
                                                  protocol=protocol)
                                          for i, (method, uri) in enumerate(asked)))
                    data, closed = recv_until_close(sock)
                self.assertTrue(closed)
                responses = re.split(b"(?=" + protocol + b" [0-9]{3} )", data)
                self.assertEqual(responses[0], b"")
                self.assertEqual(len(responses), len(asked) + 1, data)
                for (method, uri), response in zip(asked, responses[1:]):
                    status, lines, body = split_response(response)
                    length = int(header(lines, "Content-Length"))
                    if uri == b"/nope":
                        self.assertEqual((status, length), (protocol + b" 404 Not Found", len(page_not_found(uri))))
                    elif uri == b"/dir/":
                        self.assertEqual(status, protocol + b" 200 OK")
                    else:
                        content = FILES["htdocs" + uri.decode()]
                        self.assertEqual((status, length), (protocol + b" 200 OK", len(content)))
                    self.assertEqual(body, b"" if method == b"HEAD" else content, (method, uri))


def moved_page(escaped_link):
    """The 301 page's body for a link as the page shows it (HTML-escaped)."""
    return (b"<HTML><HEAD><TITLE>301 Moved Permanently</TITLE></HEAD>\n"
            b"<BODY BGCOLOR=#F0F0F0 TEXT=#000000 LINK=#0000FF ALINK=#0000FF VLINK=#0000FF>\n"
            b"<H1>301 Moved Permanently</H1>\nThe document has moved <A HREF=\"" + escaped_link +
            b"\">here</A>.\n<HR>\n<ADDRESS>Velmorand 0.5.1</ADDRESS>\n</BODY></HTML>\n")


class SlashRedirect(unittest.TestCase):
    """A directory named without its slash is sent to its slash form."""

    DIRS = ["dir", "idx", "a b", "caf\u00e9", "h#sh", 'q"uote', "sub/deeper"]

    @classmethod
    def setUpClass(cls):
        cls.site = cls.enterClassContext(Site(http_mode="standard"))
        cls.site.expect_not_found()
        for name in cls.DIRS:
            cls.site.write("htdocs/%s/inner.txt" % name, b"inner\n")
        cls.site.write("htdocs/idx/index.html", b"<P>index</P>\n")
        cls.site.start()

    # (what, URI as sent, Location, the page's link)
    ROWS = [
        ("plain", b"/dir", b"/dir/", b"/dir/"),
        ("with its index file", b"/idx", b"/idx/", b"/idx/"),
        ("nested", b"/sub/deeper", b"/sub/deeper/", b"/sub/deeper/"),
        ("query kept", b"/dir?a=1&b=2", b"/dir/?a=1&b=2", b"/dir/?a=1&amp;b=2"),
        ("query bytes escaped", b"/dir?<x>'\"", b"/dir/?%3Cx%3E%27%22", b"/dir/?%3Cx%3E%27%22"),
        ("CR in the query", b"/dir?x\rSet-Cookie:a=b", b"/dir/?x%0DSet-Cookie:a=b", b"/dir/?x%0DSet-Cookie:a=b"),
        ("client escapes kept", b"/a%20b", b"/a%20b/", b"/a%20b/"),
        ("escaped letters kept", b"/%64ir", b"/%64ir/", b"/%64ir/"),
        ("raw UTF-8 escaped", "/caf\u00e9".encode(), b"/caf%C3%A9/", b"/caf%C3%A9/"),
        ("raw hash escaped", b"/h#sh", b"/h%23sh/", b"/h%23sh/"),
        ("raw quote escaped", b'/q"uote', b"/q%22uote/", b"/q%22uote/"),
    ]

    def test_redirect_bytes(self):
        for what, uri, location, link in self.ROWS:
            for method in (b"GET", b"HEAD"):
                with self.subTest(what, method=method):
                    with self.site.connect() as sock:
                        sock.sendall(request(method, uri))
                        data, closed = recv_until_close(sock)
                    self.assertTrue(closed)
                    status, lines, body = split_response(data)
                    page = moved_page(link)
                    self.assertEqual(status, b"HTTP/1.0 301 Moved Permanently")
                    self.assertEqual([re.sub(HTTP_DATE.encode(), b"<date>", line) for line in lines],
                                     [b"Connection: close", b"Server: Velmorand 0.5.1",
                                      b"Content-Length: %d" % len(page), b"Date: <date>",
                                      b"Location: " + location, b"Content-Type: " + PAGE_TYPE])
                    self.assertEqual(body, page if method == b"GET" else b"")

    def test_slash_form_is_served(self):
        for uri, want in ((b"/dir/", b"inner.txt"), (b"/idx/", b"<P>index</P>\n"), (b"/dir/?a=1", b"inner.txt"),
                          (b"/caf%C3%A9/", b"inner.txt")):
            with self.subTest(uri=uri):
                status, _, body = split_response(self.site.exchange(request(b"GET", uri))[0])
                self.assertEqual(status, b"HTTP/1.0 200 OK")
                self.assertIn(want, body)

    def test_the_connection_goes_on_after_a_redirect(self):
        with self.site.connect() as sock:
            sock.sendall(request(b"GET", b"/dir", protocol=b"HTTP/1.1") +
                         request(b"GET", b"/dir/inner.txt", b"Connection: close", protocol=b"HTTP/1.1"))
            first = recv_response(sock)
            second, closed = recv_until_close(sock)
        self.assertTrue(closed)
        self.assertTrue(first.startswith(b"HTTP/1.1 301 Moved Permanently\r\n"), first)
        self.assertTrue(first.endswith(moved_page(b"/dir/")), first)
        self.assertEqual(split_response(second)[2], b"inner\n")

    def test_real_clients_follow_it(self):
        url = "http://127.0.0.1:%d/caf%%C3%%A9?x=1" % self.site.port
        if shutil.which("curl") is not None:
            run = subprocess.run(["curl", "--silent", "--show-error", "--max-time", "20", "-L", "-o", os.devnull,
                                  "-w", "%{http_code} %{num_redirects} %{url_effective}", url],
                                 capture_output=True, timeout=60)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(run.stdout.decode(), "200 1 http://127.0.0.1:%d/caf%%C3%%A9/?x=1" % self.site.port)
        try:
            import requests
        except ImportError:
            self.skipTest("python3-requests is not installed")
        reply = requests.get(url, timeout=20)
        self.assertEqual([r.status_code for r in reply.history], [301])
        self.assertEqual((reply.status_code, reply.url), (200, url.replace("?", "/?")))
        self.assertIn("inner.txt", reply.text)

    def test_classic_serves_the_directory_as_it_is_named(self):
        with Site(http_mode="classic") as site:
            site.write("htdocs/dir/inner.txt", b"inner\n")
            site.start()
            status, lines, body = split_response(site.exchange(request(b"GET", b"/dir"))[0])
        self.assertEqual((status, header(lines, "Location")), (b"HTTP/1.0 200 OK", None))
        self.assertIn(b"<A HREF=inner.txt>inner.txt</A>", body)


class ClassicUnchanged(unittest.TestCase):
    """The same requests under the default: what the server always sent."""

    ROWS = [
        ("HEAD", request(b"HEAD", b"/hello.txt"), b"HTTP/1.0 200 OK", b"text/html",
         error_page(501, b"Not Implemented", b"That method is not implemented.")),
        ("not found", request(b"GET", b"/nope"), b"HTTP/1.0 200 OK", b"text/html", not_found_body(b"/nope")),
        ("unreadable file", request(b"GET", b"/locked.txt"), b"HTTP/1.0 200 OK", b"text/html",
         not_found_body(b"/locked.txt")),
        ("body over the limit", request(b"POST", b"/cgi-bin/env.sh", b"Content-Length: 40000000"),
         b"HTTP/1.0 200 OK", b"text/html", error_page(413, b"Bad Request", b"Request entity too large.")),
        ("upper-case extension", request(b"GET", b"/UPPER.JPG"), b"HTTP/1.0 200 OK",
         b"application/octet-stream", b"\xff\xd8upper\r\n\r\n"),
        ("plus is a space", request(b"GET", b"/a+b.txt"), b"HTTP/1.0 200 OK", b"text/plain", b"space\n\r\n\r\n"),
        ("plus in the path", request(b"GET", b"/plus+sign.txt"), b"HTTP/1.0 200 OK", b"text/html",
         not_found_body(b"/plus+sign.txt")),
        ("query after a file", request(b"GET", b"/hello.txt?x"), b"HTTP/1.0 200 OK", b"text/html",
         not_found_body(b"/hello.txt?x")),
        ("query reaches the program raw", request(b"GET", b"/cgi-bin/env.sh?a+b=%2B"), b"HTTP/1.0 200 OK",
         b"text/plain", b"method=GET query=a+b=%2B\n" + b"b" * 5000),
    ]

    def test_classic_status_type_and_body(self):
        with Site(http_mode="classic") as site:
            site.expect_not_found().expect_error(FORBIDDEN_ERROR).expect_error(POST_ERROR)
            fill(site)
            site.start(as_nobody=True)
            for what, raw, status, ctype, body in self.ROWS:
                with self.subTest(what):
                    with site.connect() as sock:
                        sock.sendall(raw)
                        data, _ = recv_until_close(sock)
                    got_status, lines, got_body = split_response(data)
                    self.assertEqual((got_status, header(lines, "Content-Type"), got_body), (status, ctype, body))
            self.assertFalse(any(re.search(FORBIDDEN_ERROR, e) for e in site.error_entries()))


class RealClients(unittest.TestCase):
    """curl and python3-requests read the codes and heads as they read any server's."""

    @classmethod
    def setUpClass(cls):
        cls.site = cls.enterClassContext(Site(http_mode="standard"))
        cls.site.expect_not_found()
        fill(cls.site)
        cls.site.start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.site.port, path)

    def curl_head(self, *args):
        run = subprocess.run(["curl", "--silent", "--show-error", "--max-time", "20", *args],
                             capture_output=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        return masked(run.stdout)

    def test_curl_head_matches_get(self):
        if shutil.which("curl") is None:
            self.skipTest("curl is not installed")
        for path, status in (("/hello.txt", b"200 OK"), ("/dir/", b"200 OK"), ("/nope", b"404 Not Found")):
            with self.subTest(path=path):
                head = self.curl_head("-I", self.url(path))
                got = self.curl_head("-D", "-", "-o", os.devnull, self.url(path))
                self.assertTrue(head.startswith(b"HTTP/1.1 " + status + b"\r\n"), head)
                self.assertEqual(head, got)

    def test_requests_reads_codes_and_head_lengths(self):
        try:
            import requests
        except ImportError:
            self.skipTest("python3-requests is not installed")
        missing = requests.get(self.url("/nope"), timeout=20)
        self.assertEqual(missing.status_code, 404)
        with self.assertRaises(requests.HTTPError):
            missing.raise_for_status()
        for path in ("/hello.txt", "/dir/", "/nope"):
            with self.subTest(path=path):
                full = requests.get(self.url(path), timeout=20)
                head = requests.head(self.url(path), timeout=20)
                self.assertEqual(head.status_code, full.status_code)
                self.assertEqual(head.headers["Content-Type"], full.headers["Content-Type"])
                self.assertEqual(int(head.headers["Content-Length"]), len(full.content))
                self.assertEqual(head.content, b"")


if __name__ == "__main__":
    unittest.main()
