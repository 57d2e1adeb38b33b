"""Readable index pages (SERVER_HTTP_MODE = "standard"), byte for byte over
loopback, and as headless Chromium shows them.

The classic page stays as test_files and the wire goldens pin it.
"""

import os
import pathlib
import re
import shutil
import time
import unittest
import urllib.parse

from harness import Site, get, recv_response, split_response
from test_browser import INJECTED, SAMPLE_HTDOCS, BrowserCase, link_target, raw
from test_files import FIXED_MTIME, FOLLOWED

GOLDEN = pathlib.Path(__file__).resolve().parent / "golden" / "readable-index.html"
# A name of 215 characters: one line of it is wider than a 1280-pixel window.
LONG = "long-" + "x" * 206 + ".txt"
UTF8 = "na\u00efve caf\u00e9.txt"
MARKUP = 'say "hi" & a+b.txt'
# The fixture's entries: (path below the folder, size or None for a folder).
FIXTURE = [("sub/", None), ("Zeta/", None), (".git/", None), (".env", 7), ("a.txt", 5), ("B.txt", 2048),
           ("big.bin", 1536 * 1024), (LONG, 0), (UTF8, 1), (MARKUP, 10)]
# A row of the page: its class, link target and shown name.
ROW_RE = re.compile(r'<tr class=([dfu])><td class=n(?: colspan=3)?><a href="([^"]*)">([^<]*)</a></td>')
PARENT = '<tr class=u><td class=n colspan=3><a href="../">Parent Directory</a></td></tr>\n'
OVERFLOW = ("<tr><td colspan=3>More entries than one page sorts: "
            "the rest follow in the order the directory gives them.</td></tr>\n")
# How many entries one page sorts, and the bytes their names (each with a
# NUL) may take.
SORTED_MAX = 4096
SORTED_NAMES = 128 * 1024


def make_fixture(site, folder):
    for name, size in FIXTURE:
        path = site.htdocs / folder / name
        if size is None:
            path.mkdir(parents=True)
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(b"")
            os.truncate(path, size)
    site.write("htdocs/%s/sub/inner.txt" % folder, "inner\n")
    for p in (site.htdocs / folder).iterdir():
        os.utime(p, (FIXED_MTIME, FIXED_MTIME))


class ReadableCase(unittest.TestCase):
    def page(self, uri):
        """One GET on its own connection: (status line, head lines, page).
        The page is the body up to its Content-Length when it has one."""
        with self.site.connect() as sock:
            sock.sendall(get(uri))
            status, lines, body = split_response(recv_response(sock, timeout=30))
        return status, lines, body

    def rows(self, uri):
        """The page's rows as (class, link, shown name), in order, and the page."""
        status, _, body = self.page(uri)
        self.assertEqual(status, b"HTTP/1.0 200 OK")
        text = body.decode("utf-8")
        return [m.groups() for m in ROW_RE.finditer(text)], text


class ReadablePages(ReadableCase):
    @classmethod
    def setUpClass(cls):
        site = cls.site = cls.enterClassContext(Site(http_mode="standard"))
        make_fixture(site, "fix")
        for name in ["b", "B", "a", "_x", "10", "9", "\u00c4", ".hidden"]:
            site.write("htdocs/order/" + name, name)
        for name in ["zdir", "Adir", ".dotdir"]:
            (site.htdocs / "order" / name).mkdir()
        (site.htdocs / "order" / "link-to-dir").symlink_to("zdir")
        (site.htdocs / "order" / "dangling").symlink_to("nowhere")
        for name in FOLLOWED:
            site.write("htdocs/follow/" + name, name + "\n")
        site.write("htdocs/follow/" + UTF8, UTF8 + "\n")
        site.write("htdocs/follow/d+ir &x/inner.txt", "inner\n")
        site.write("htdocs/files/one.txt", "1\n")
        (site.htdocs / '<i>&"').mkdir()
        (site.htdocs / "na\u00efve").mkdir()
        site.start()

    def test_the_page_exactly(self):
        status, lines, body = self.page(b"/fix/")
        self.assertEqual(status, b"HTTP/1.0 200 OK")
        self.assertIn(b"Content-Type: text/html; charset=utf-8", lines)
        self.assertIn(b"Content-Length: %d" % len(body), lines)
        date = time.strftime("%b %d %Y %H:%M", time.localtime(FIXED_MTIME)).encode()
        self.assertEqual(body, GOLDEN.read_bytes().replace(b"@DATE@", date))
        # The page asked the tree for nothing: no icon file, no error line.
        self.assertEqual(self.site.error_entries(), [])

    def test_folders_then_files_each_in_bytewise_order(self):
        rows, _ = self.rows(b"/order/")
        # A link to a folder is a folder; a dangling link has no row.
        self.assertEqual([(kind, shown) for kind, _, shown in rows],
                         [("u", "Parent Directory"), ("d", "Adir/"), ("d", "link-to-dir/"), ("d", "zdir/"),
                          ("f", "10"), ("f", "9"), ("f", "B"), ("f", "_x"), ("f", "a"), ("f", "b"),
                          ("f", "\u00c4")])

    def test_dot_files_are_not_listed_but_stay_reachable(self):
        for uri in (b"/fix/", b"/order/", b"/"):
            with self.subTest(uri=uri):
                rows, _ = self.rows(uri)
                self.assertTrue(rows)
                self.assertEqual([r for r in rows if r[1].startswith(".") or r[2].startswith(".")],
                                 [("u", "../", "Parent Directory")] if uri != b"/" else [])
        status, _, body = self.page(b"/order/.hidden")
        self.assertEqual((status, body[:7]), (b"HTTP/1.0 200 OK", b".hidden"))
        rows, text = self.rows(b"/order/.dotdir/")
        self.assertIn("<h1>Index of /order/.dotdir/</h1>", text)
        self.assertEqual(rows, [("u", "../", "Parent Directory")])

    def test_the_row_that_leads_up(self):
        # First below the heading row on every page but the document root's.
        for uri, parent in [(b"/", False), (b"/fix/", True), (b"/fix/sub/", True), (b"/files/", True),
                            (b"/%66ix/", True)]:
            with self.subTest(uri=uri):
                _, text = self.rows(uri)
                after_head = text.partition("<th class=t>Date</th></tr>\n")[2]
                self.assertEqual(after_head.startswith(PARENT), parent, after_head[:200])
                self.assertEqual(text.count("Parent Directory"), int(parent))

    def test_the_heading_shows_the_path_decoded_and_escaped(self):
        for uri, shown in [(b'/<i>&"/', "/&lt;i&gt;&amp;&quot;/"), (b"/%3Ci%3E%26%22/", "/&lt;i&gt;&amp;&quot;/"),
                           (b"/na%C3%AFve/", "/na\u00efve/"), (b"/%66ix/", "/fix/"),
                           # The query is no part of the path.
                           (b"/fix/?q=%3Cb%3E", "/fix/"), (b"/?<b>", "/")]:
            with self.subTest(uri=uri):
                _, text = self.rows(uri)
                self.assertIn("<title>Index of %s</title>" % shown, text)
                self.assertIn("<h1>Index of %s</h1>" % shown, text)

    def test_every_link_leads_to_its_own_entry(self):
        rows, _ = self.rows(b"/follow/")
        links = {link: shown for kind, link, shown in rows if kind != "u"}
        expected = dict(FOLLOWED, **{UTF8: urllib.parse.quote(UTF8), "d+ir &x": "d%2Bir%20%26x/"})
        self.assertEqual(sorted(links), sorted(expected.values()))
        for link in links:
            with self.subTest(link=link):
                status, _, body = self.page(b"/follow/" + link.encode())
                self.assertEqual(status, b"HTTP/1.0 200 OK")
                name = urllib.parse.unquote(link)
                if link.endswith("/"):
                    self.assertIn(("<h1>Index of /follow/%s</h1>" % name.replace("&", "&amp;")).encode(), body)
                else:
                    self.assertEqual(body.decode().strip(), name)


class LargeDirectories(ReadableCase):
    """The first entries up to the bounds are sorted, the rest follow in
    directory order: every entry is listed once."""

    def test_bounds_of_sorting(self):
        # (entries, name length, every how many a folder)
        cases = [(SORTED_MAX, 8, 10), (SORTED_MAX + 4, 8, 10), (700, 200, 7)]
        for count, length, every in cases:
            with self.subTest(count=count, length=length), Site(http_mode="standard") as site:
                self.site = site
                folder = site.htdocs / "big"
                folder.mkdir()
                names = []
                for i in range(count):
                    name = ("%d-" % i).ljust(length, "n")
                    if i % every == 0:
                        (folder / name).mkdir()
                        names.append(name + "/")
                    else:
                        (folder / name).write_bytes(b"")
                        names.append(name)
                site.start()
                rows, text = self.rows(b"/big/")
                shown = [s for kind, _, s in rows if kind != "u"]
                self.assertEqual(sorted(shown), sorted(names))
                fits = min(SORTED_MAX, SORTED_NAMES // (length + 1))
                first = shown[:min(fits, count)]
                self.assertEqual(first, sorted(first, key=lambda n: (not n.endswith("/"), n.rstrip("/").encode())))
                self.assertEqual(OVERFLOW in text, count > fits)
                if count > fits:
                    before = text.partition(OVERFLOW)[0]
                    self.assertEqual(len(ROW_RE.findall(before)), fits + 1)  # and the row up
                self.assertEqual(site.error_entries(), [])


class ReadablePagesInChromium(BrowserCase, ReadableCase):
    WIDTH = 1280

    @classmethod
    def setUpClass(cls):
        cls.find_browser()
        if cls.driver_path is None:
            raise unittest.SkipTest("no chromedriver: the readable page is not walked")
        site = cls.site = cls.enterClassContext(Site(http_mode="standard"))
        make_fixture(site, "fix")
        # The browser asks for the site's icon on its own.
        shutil.copy(SAMPLE_HTDOCS / "favicon.ico", site.htdocs / "favicon.ico")
        (site.htdocs / "inject").mkdir()
        for name, folder in INJECTED:
            path = bytes(site.htdocs / "inject") + b"/" + raw(name)
            if folder:
                os.mkdir(path)
            else:
                with open(path, "wb") as f:
                    f.write(b"not a script\n")
        site.start()
        cls.start_browser()
        cls.wd("POST", "/window/rect", {"width": cls.WIDTH, "height": 900})

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.site.port, path)

    def test_names_shown_in_utf8(self):
        self.wd.go(self.url("/fix/"))
        page = self.wd.script("return {title: document.title, text: document.body.innerText,"
                              " links: Array.from(document.links).map(a => a.textContent)};")
        self.assertEqual(page["title"], "Index of /fix/")
        self.assertIn(UTF8, page["links"])
        self.assertIn(MARKUP, page["links"])
        self.assertIn(UTF8, page["text"])

    def test_icons_are_drawn_by_the_page_itself(self):
        # Each kind of row has its icon from the style sheet, which the
        # browser decodes to an image; the page asked for no other resource.
        self.wd.go(self.url("/fix/"))
        icons = self.wd.script_async(
            "const done = arguments[arguments.length - 1];"
            "const urls = ['u', 'd', 'f'].map(k => getComputedStyle(document.querySelector("
            "'tr.' + k + ' td.n')).backgroundImage);"
            "Promise.all(urls.map(u => { const m = /^url\\(\"(.*)\"\\)$/.exec(u);"
            " if (!m) return [u, 0, 0]; const i = new Image(); i.src = m[1];"
            " return i.decode().then(() => [u, i.naturalWidth, i.naturalHeight], () => [u, 0, 0]); }))"
            ".then(r => done({icons: r, fetched: performance.getEntriesByType('resource').map(e => e.name),"
            " images: document.images.length}));")
        self.assertEqual(icons["fetched"], [])
        self.assertEqual(icons["images"], 0)
        self.assertEqual(len({u for u, _, _ in icons["icons"]}), 3)
        for url, width, height in icons["icons"]:
            self.assertTrue(url.startswith('url("data:image/svg+xml,'), url)
            self.assertEqual((width, height), (16, 16), url)

    def test_a_long_name_wraps_inside_the_window(self):
        self.wd.go(self.url("/fix/"))
        box = self.wd.script(
            "const row = Array.from(document.querySelectorAll('tr')).find(r => r.textContent.startsWith(%r));"
            "const short = Array.from(document.querySelectorAll('tr.f')).find(r => r.textContent.startsWith('a.txt'));"
            "const right = e => e.getBoundingClientRect().right;"
            "return {window: window.innerWidth, page: document.documentElement.scrollWidth,"
            " table: right(document.querySelector('table')), date: right(row.cells[2]),"
            " size: right(row.cells[1]), tall: row.getBoundingClientRect().height,"
            " line: short.getBoundingClientRect().height};" % LONG)
        self.assertGreater(box["window"], 1000)
        self.assertLessEqual(box["page"], box["window"], box)
        self.assertLessEqual(box["table"], box["window"], box)
        self.assertLessEqual(box["date"], box["window"], box)
        self.assertLessEqual(box["size"], box["window"], box)
        self.assertGreaterEqual(box["tall"], 2 * box["line"], box)

    def test_names_write_no_attributes_and_link_into_the_site(self):
        self.wd.go(self.url("/inject/"))
        page = self.wd.script(
            "return {title: document.title, focused: document.activeElement === document.body,"
            " links: Array.from(document.querySelectorAll('a')).map(a => [a.getAttributeNames(), a.href])};")
        self.assertEqual(page["title"], "Index of /inject/")
        self.assertTrue(page["focused"], "an entry took the focus")
        self.assertEqual({tuple(names) for names, _ in page["links"]}, {("href",)})
        expected = [self.url("/")] + [self.url("/inject/" + link_target(n, f)) for n, f in INJECTED]
        self.assertEqual(sorted(href for _, href in page["links"]), sorted(expected))


if __name__ == "__main__":
    unittest.main()
