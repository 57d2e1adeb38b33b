"""The clients people use every day against one site under SERVER_HTTP_MODE
"standard": curl resumes and asks conditionally, wget resumes and mirrors a
tree without saving an error page, python3-h11 reads every kind of response
on one connection as a strict client, and Chromium's reload revalidates.
The combined access log shows what each client was answered.

(python3-requests' raise_for_status and a Session's one connection, and the
index page's UTF-8 names in Chromium, are shown by the status, persistence
and index tests.)
"""

import email.utils
import os
import pathlib
import shutil
import subprocess
import tempfile
import unittest

from harness import Site, wait_until
from test_browser import BrowserCase

try:
    import h11
except ImportError:  # python3-h11
    h11 = None

BIG = bytes((i * 7 + i // 251) % 256 for i in range(300000))
PAGE = b"<!DOCTYPE html><title>page</title><p>a page for the browser</p>\n"
# A tree for wget -r -np: files whose names the classic mode mangles, a
# folder, a page, all below /docs/ (nothing above it is fetched).
DOCS = {
    "docs/plus+sign.txt": b"plus\n",
    "docs/na\u00efve caf\u00e9.txt": b"utf-8 name\n",
    "docs/sub/inner.txt": b"inner\n",
    "docs/page.html": b"<p><a href=\"sub/inner.txt\">inner</a></p>\n",
}
COUNT_CGI = ("#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
             "i=0; while [ $i -lt 50 ]; do echo \"line $i\"; i=$((i+1)); done\n")
MTIME = 1262304000  # Jan 01 2010: the files' modification time


def run(args, cwd, timeout=60):
    return subprocess.run(args, cwd=cwd, capture_output=True, timeout=timeout, stdin=subprocess.DEVNULL,
                          env=dict(os.environ, no_proxy="*", http_proxy="", HOME=str(cwd)))


class StandardClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        site = cls.site = cls.enterClassContext(Site(http_mode="standard", logformat="combined"))
        site.write("htdocs/big.bin", BIG)
        site.write("htdocs/page.html", PAGE)
        for rel, content in DOCS.items():
            site.write("htdocs/" + rel, content)
        site.write("cgi-bin/count.cgi", COUNT_CGI, 0o755)
        for path in site.htdocs.rglob("*"):
            os.utime(path, (MTIME, MTIME))
        site.start()
        cls.base = "http://127.0.0.1:%d" % site.port

    def setUp(self):
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="velmorand-clients-"))
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def statuses_since(self, count, want):
        """The statuses of the combined log's lines after the first count, once want of them are there."""
        self.assertTrue(wait_until(lambda: len(self.site.combined_entries()) >= count + want))
        return [(e[2], e[3]) for e in self.site.combined_entries()[count:]]

    def need(self, tool):
        if shutil.which(tool) is None:
            self.skipTest("%s is not installed" % tool)

    def test_curl_head(self):
        self.need("curl")
        r = run(["curl", "-sS", "-I", "--max-time", "20", self.base + "/big.bin"], self.work)
        self.assertEqual(r.returncode, 0, r.stderr)
        head = r.stdout.decode().split("\r\n")
        self.assertEqual(head[0], "HTTP/1.1 200 OK")
        fields = dict(line.split(": ", 1) for line in head[1:] if line)
        self.assertEqual(fields["Content-Length"], str(len(BIG)))
        self.assertEqual(fields["Accept-Ranges"], "bytes")
        self.assertEqual(fields["Last-Modified"], email.utils.formatdate(MTIME, usegmt=True))
        self.assertRegex(fields["ETag"], r'^"[^"]+"$')
        self.assertEqual(r.stdout.split(b"\r\n\r\n", 1)[1], b"")

    def test_curl_resumes_a_download(self):
        self.need("curl")
        (self.work / "big.bin").write_bytes(BIG[:123457])
        before = len(self.site.combined_entries())
        r = run(["curl", "-sS", "--fail", "--max-time", "20", "-C", "-", "-o", "big.bin", self.base + "/big.bin"],
                self.work)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual((self.work / "big.bin").read_bytes(), BIG)
        self.assertEqual(self.statuses_since(before, 1), [("GET /big.bin HTTP/1.1", "206")])

    def test_curl_asks_only_for_a_newer_file(self):
        self.need("curl")
        local = self.work / "big.bin"
        before = len(self.site.combined_entries())
        cases = [  # the local copy's time, what curl then leaves there, the status
            (MTIME, b"the local copy\n", "304"),
            (MTIME - 3600, BIG, "200"),
        ]
        for when, after, status in cases:
            with self.subTest(local_time=when):
                local.write_bytes(b"the local copy\n")
                os.utime(local, (when, when))
                r = run(["curl", "-sS", "--fail", "--max-time", "20", "-z", "big.bin", "-o", "big.bin",
                         "-w", "%{http_code}", self.base + "/big.bin"], self.work)
                self.assertEqual((r.returncode, r.stdout), (0, status.encode()), r.stderr)
                self.assertEqual(local.read_bytes(), after)
        self.assertEqual([s for _, s in self.statuses_since(before, 2)], ["304", "200"])

    def test_wget_resumes_a_download(self):
        self.need("wget")
        (self.work / "big.bin").write_bytes(BIG[:99999])
        r = run(["wget", "-c", "-nv", "-T", "20", "-t", "1", self.base + "/big.bin"], self.work)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual((self.work / "big.bin").read_bytes(), BIG)
        r = run(["wget", "-c", "-S", "-T", "20", "-t", "1", self.base + "/big.bin"], self.work)
        # A whole file asks for nothing more: the server says its range cannot be satisfied.
        self.assertIn(b"416 Range Not Satisfiable", r.stderr)
        self.assertEqual((self.work / "big.bin").read_bytes(), BIG)

    def test_wget_mirrors_the_site_and_saves_no_error_page(self):
        # From the top, as a user mirrors a site: the index pages ask for no
        # icon of the tree, and "+" in a name is a "+".
        self.need("wget")
        before = len(self.site.combined_entries())
        r = run(["wget", "-r", "-np", "-nH", "-nv", "-T", "20", "-t", "1", "-e", "robots=off", self.base + "/"],
                self.work)
        self.assertEqual(r.returncode, 0, r.stderr[-3000:])
        saved = sorted(str(p.relative_to(self.work)) for p in self.work.rglob("*") if p.is_file())
        files = {"big.bin": BIG, "page.html": PAGE, **DOCS}
        pages = ["docs/index.html", "docs/sub/index.html", "index.html"]
        self.assertEqual(saved, sorted(list(files) + pages))
        for rel, content in files.items():
            self.assertEqual((self.work / rel).read_bytes(), content, rel)
        for rel in pages:
            self.assertNotIn(b"could not be found", (self.work / rel).read_bytes(), rel)
        # Every request wget made was answered 200 (index pages, files) or
        # 301 (a folder linked without its slash): none for a missing file.
        answered = [(e[2], e[3]) for e in self.site.combined_entries()[before:]]
        self.assertLessEqual({status for _, status in answered}, {"200", "301"}, answered)
        self.assertEqual(len(answered), len(saved) + sum(status == "301" for _, status in answered), answered)


@unittest.skipUnless(h11, "python3-h11 is not installed")
class StrictClient(unittest.TestCase):
    """python3-h11 reads one of each kind of response on one connection: it
    refuses a body longer or shorter than its framing, a body where none may
    be, and any byte that is not the start of the next response."""

    def test_every_kind_of_response_on_one_connection(self):
        with Site(http_mode="standard") as site:
            site.write("htdocs/big.bin", BIG)
            site.write("htdocs/page.html", PAGE)
            for rel, content in DOCS.items():
                site.write("htdocs/" + rel, content)
            site.write("cgi-bin/count.cgi", COUNT_CGI, 0o755)
            site.expect_not_found()
            site.start()
            with site.connect(timeout=20) as s:
                conn = h11.Connection(our_role=h11.CLIENT)

                def exchange(method, target, *headers):
                    s.sendall(conn.send(h11.Request(method=method, target=target,
                                                    headers=[("Host", "x"), *headers])) +
                              conn.send(h11.EndOfMessage()))
                    response, body = None, b""
                    while True:
                        event = conn.next_event()
                        if event is h11.NEED_DATA:
                            conn.receive_data(s.recv(65536))
                        elif isinstance(event, h11.Response):
                            response = event
                        elif isinstance(event, h11.Data):
                            body += event.data
                        elif isinstance(event, h11.EndOfMessage):
                            break
                    self.assertIs(conn.their_state, h11.DONE)
                    conn.start_next_cycle()
                    return response.status_code, dict(response.headers), body

                status, head, body = exchange("GET", "/big.bin")
                self.assertEqual((status, body), (200, BIG))
                etag = head[b"etag"]
                cases = [  # method, target, extra headers, status, body, a header it must carry
                    ("HEAD", "/big.bin", (), 200, b"", (b"content-length", str(len(BIG)).encode())),
                    ("GET", "/page.html", (), 200, PAGE, (b"content-type", b"text/html")),
                    ("GET", "/docs/", (), 200, None, (b"content-type", b"text/html; charset=utf-8")),
                    ("GET", "/nope", (), 404, None, (b"content-type", b"text/html; charset=utf-8")),
                    ("HEAD", "/nope", (), 404, b"", (b"content-type", b"text/html; charset=utf-8")),
                    ("GET", "/big.bin", (("If-None-Match", etag),), 304, b"", (b"etag", etag)),
                    ("GET", "/big.bin", (("Range", "bytes=1000-1999"),), 206, BIG[1000:2000],
                     (b"content-range", b"bytes 1000-1999/%d" % len(BIG))),
                    ("GET", "/big.bin", (("Range", "bytes=-10"),), 206, BIG[-10:],
                     (b"content-range", b"bytes %d-%d/%d" % (len(BIG) - 10, len(BIG) - 1, len(BIG)))),
                    ("GET", "/big.bin", (("Range", "bytes=999999-"),), 416, None,
                     (b"content-range", b"bytes */%d" % len(BIG))),
                    ("GET", "/cgi-bin/count.cgi", (), 200, b"".join(b"line %d\n" % i for i in range(50)),
                     (b"transfer-encoding", b"chunked")),
                    ("GET", "/big.bin", (), 200, BIG, (b"accept-ranges", b"bytes")),
                ]
                for method, target, extra, want_status, want_body, (name, value) in cases:
                    with self.subTest(method=method, target=target, headers=extra):
                        status, head, body = exchange(method, target, *extra)
                        self.assertEqual(status, want_status)
                        if want_body is not None:
                            self.assertEqual(body, want_body)
                        self.assertEqual(head.get(name), value, head)
                        self.assertNotEqual(head.get(b"connection"), b"close")


class ChromiumReload(BrowserCase):
    @classmethod
    def setUpClass(cls):
        cls.find_browser()
        if cls.driver_path is None:
            raise unittest.SkipTest("no chromedriver: the reload is not driven")
        cls.site = cls.enterClassContext(Site(http_mode="standard", logformat="combined"))
        cls.site.write("htdocs/page.html", PAGE)
        cls.site.expect_not_found()  # the browser asks for /favicon.ico on its own
        cls.site.start()
        cls.start_browser()

    def test_a_reload_revalidates_and_gets_304(self):
        url = "http://127.0.0.1:%d/page.html" % self.site.port

        def answers():
            return [e[3] for e in self.site.combined_entries() if e[2].startswith("GET /page.html ")]
        self.wd.go(url)
        self.assertTrue(wait_until(lambda: answers() == ["200"]), answers())
        self.wd("POST", "/refresh", {})
        self.assertTrue(wait_until(lambda: len(answers()) == 2), answers())
        self.assertEqual(answers(), ["200", "304"])
        self.assertEqual(self.wd.script("return document.body.innerText;").strip(), "a page for the browser")


if __name__ == "__main__":
    unittest.main()
