"""A real browser walks index pages: headless Chromium driven over WebDriver.

The browser is found on PATH (chromium, chromedriver) or through the
environment (CHROMIUM, CHROMEDRIVER).  Without chromedriver the page is read
with chromium's own --dump-dom instead; without chromium the tests skip.
What a browser asks of the sample site on its own (its icon) is also checked
without one.
"""

import html.parser
import json
import os
import pathlib
import posixpath
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.parse
import urllib.request

from harness import Site, free_port, split_response, wait_until

SOURCE = pathlib.Path(os.environ.get("VELMORAND_SOURCE") or pathlib.Path(__file__).resolve().parents[2])
SAMPLE_HTDOCS = SOURCE / "site" / "htdocs"
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"   # the WebDriver key of an element reference
SPACED = "notes for you.txt"
SPACED_CONTENT = "the file whose name holds spaces\n"
# Names that read as "javascript:alert(1)" once a browser has resolved their
# character references (or as they stand).
SCRIPT_NAMES = ["javascript:alert(1)", "javascript&#58;alert(1)", "javascript&colon;alert(1)",
                "javascript&#x3A;alert(1)", "javascript&#0058;alert(1)"]
# Names that would end an unquoted link target and write attributes of their
# own (a handler that runs on load, no click needed) or lead to another host
# through backslashes, as files and as folders (name, is a folder); and names
# of the other bytes a link target escapes.
HANDLER = '"{0}"tabindex="1"autofocus=""onfocus="document.title=1337"'
INJECTED = [(HANDLER.format("x"), False), (HANDLER.format("d"), True),
            (HANDLER.format("q").replace('"', "'"), False), (HANDLER.format("e").replace('"', "'"), True),
            ("`x`tabindex=`1`autofocus onfocus=`document.title=1337`", False),
            ("\\\\evil.example", False), ("\\\\evil.folder", True), ("\\x", False), ("a=b", False),
            ("a+b", False), ("<i>&amp;", False), ("del\x7f", False), ("ctl\x01\x1f\t sp", False),
            ("8bit\x80\xe9\xff", True)]
# Bytes a link target writes as %XX besides those below 33 and above 126.
LINK_ESCAPED = b"<>:&#?%+\"'=\\`"

# Loopback only: no proxy from the environment may come between.
DIRECT = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def find_program(env, *names):
    path = os.environ.get(env)
    if path:
        return path if os.access(path, os.X_OK) else None
    for name in names:
        found = shutil.which(name)
        if found:
            return found
    return None


def browser_flags(profile):
    flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
             "--disable-background-networking", "--disable-component-update", "--disable-sync",
             "--disable-dev-shm-usage", "--no-proxy-server", "--user-data-dir=" + profile]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")
    return flags


def build_tree(site):
    """The project's sample site (welcome page, icons, files/) plus a listing
    to walk: plain files, a spaced name and a folder."""
    shutil.copytree(SAMPLE_HTDOCS, site.htdocs, dirs_exist_ok=True)
    site.write("htdocs/tree/plain.txt", "plain\n")
    site.write("htdocs/tree/" + SPACED, SPACED_CONTENT)
    site.write("htdocs/tree/sub/inner.txt", "inner\n")
    for name in SCRIPT_NAMES:
        site.write("htdocs/scripts/" + name, "not a script\n")
    (site.htdocs / "inject").mkdir()
    for name, folder in INJECTED:
        path = bytes(site.htdocs / "inject") + b"/" + raw(name)
        if folder:
            os.mkdir(path)
        else:
            with open(path, "wb") as f:
                f.write(b"not a script\n")
    # One row per entry plus the two heading rows and the row that leads up.
    return len(os.listdir(site.htdocs / "tree")) + 3


def raw(name):
    """A name's bytes: the code points below 256 are its bytes."""
    return name.encode("latin-1")


def link_target(name, folder):
    """The link an index row must give the entry."""
    hexed = "".join("%%%02X" % b if b <= 32 or b >= 127 or b in LINK_ESCAPED else chr(b) for b in raw(name))
    return hexed + ("/" if folder else "")


class WebDriverSession:
    """Just enough of the WebDriver wire protocol, spoken with urllib."""

    def __init__(self, base, session):
        self.base, self.session = base, session

    @staticmethod
    def call(base, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with DIRECT.open(req, timeout=60) as r:
                return json.loads(r.read())["value"]
        except urllib.error.HTTPError as e:
            raise AssertionError("WebDriver %s %s: %s" % (method, path, e.read()[:2000])) from None

    def __call__(self, method, path, body=None):
        return self.call(self.base, method, "/session/%s%s" % (self.session, path), body)

    def go(self, url):
        self("POST", "/url", {"url": url})

    def find_all(self, css):
        return [e[ELEMENT] for e in self("POST", "/elements", {"using": "css selector", "value": css})]

    def link(self, text):
        return self("POST", "/element", {"using": "link text", "value": text})[ELEMENT]

    def click(self, element):
        self("POST", "/element/%s/click" % element, {})

    def current(self):
        return self("GET", "/url")

    def text(self, element):
        return self("GET", "/element/%s/text" % element)

    def script(self, source):
        return self("POST", "/execute/sync", {"script": source, "args": []})

    def script_async(self, source):
        """Runs source with a callback as its last argument, whose value it returns."""
        return self("POST", "/execute/async", {"script": source, "args": []})


class BrowserCase(unittest.TestCase):
    """A class's headless Chromium: cls.chromium, and cls.wd, a WebDriver
    session (None without chromedriver), both ended with the class."""

    @classmethod
    def find_browser(cls):
        cls.chromium = find_program("CHROMIUM", "chromium", "chromium-browser")
        if cls.chromium is None:
            raise unittest.SkipTest("no chromium on PATH (or in CHROMIUM): browser tests skipped")
        cls.driver_path = find_program("CHROMEDRIVER", "chromedriver")

    @classmethod
    def start_browser(cls):
        cls.profile = cls.enterClassContext(tempfile.TemporaryDirectory(prefix="velmorand-chromium-"))
        cls.wd = cls.start_webdriver() if cls.driver_path else None

    @classmethod
    def start_webdriver(cls):
        port = free_port()
        base = "http://127.0.0.1:%d" % port
        driver = subprocess.Popen([cls.driver_path, "--port=%d" % port], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def stop_driver():
            driver.terminate()
            try:
                driver.wait(10)
            except subprocess.TimeoutExpired:
                driver.kill()
                driver.wait(10)
        cls.addClassCleanup(stop_driver)

        def ready():
            try:
                return WebDriverSession.call(base, "GET", "/status").get("ready")
            except (OSError, AssertionError):
                return False
        if not wait_until(ready, timeout=30, step=0.2):
            raise AssertionError("chromedriver did not become ready on port %d" % port)
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome",
            "goog:chromeOptions": {"binary": cls.chromium, "args": browser_flags(cls.profile)},
        }}}
        session = WebDriverSession.call(base, "POST", "/session", caps)["sessionId"]
        wd = WebDriverSession(base, session)
        cls.addClassCleanup(WebDriverSession.call, base, "DELETE", "/session/" + session)
        return wd


class Browser(BrowserCase):
    @classmethod
    def setUpClass(cls):
        cls.find_browser()
        # A browser asks for the site's icon on its own: the sample tree has
        # one, so no request of the walk leaves an error-log line.
        cls.site = cls.enterClassContext(Site())
        cls.rows = build_tree(cls.site)
        cls.site.start()
        cls.start_browser()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.site.port, path)

    def resolve(self, directory, href):
        """The URL of a relative link on the page of directory.  Not urljoin,
        which drops a ";" that ends the path."""
        path = posixpath.normpath(directory + href)
        return self.url(path + "/" if href.endswith("/") and path != "/" else path)

    def test_walk_a_listing_and_open_a_spaced_name(self):
        if self.wd is None:
            self.skipTest("no chromedriver: the --dump-dom test covers the listing")
        wd = self.wd
        wd.go(self.url("/tree/"))
        tables = wd.find_all("table")
        self.assertEqual(len(tables), 1)
        rows = wd.find_all("table tr")
        self.assertEqual(len(rows), self.rows)
        self.assertEqual(wd.text(rows[0]), "Index of /tree/")
        self.assertTrue(any(SPACED in wd.text(r) for r in rows[2:]))
        self.assert_icons_shown(["/images/default.gif", "/images/folder.gif", "/images/foldero.gif"])
        self.open_and_read(SPACED, self.url("/tree/notes%20for%20you.txt"), SPACED_CONTENT)

    def test_sample_site_from_its_welcome_page(self):
        if self.wd is None:
            self.skipTest("no chromedriver")
        wd = self.wd
        wd.go(self.url("/"))
        wd.click(wd.link("/files/"))
        self.assertTrue(wait_until(lambda: wd.current() == self.url("/files/"), timeout=20), wd.current())
        folder = SAMPLE_HTDOCS / "files"
        # "/files/" is the one listing without the row that leads up.
        self.assertEqual(len(wd.find_all("table tr")), len(os.listdir(folder)) + 2)
        self.assert_icons_shown()
        spaced = sorted(p for p in folder.iterdir() if " " in p.name and p.is_file())
        self.assertTrue(spaced, "the sample files/ folder has a name with a space")
        self.open_and_read(spaced[0].name, self.url("/files/" + urllib.parse.quote(spaced[0].name)),
                           spaced[0].read_text())
        # The listing has no row that leads up; one of its files does.
        wd.go(self.url("/files/"))
        wd.click(wd.link("start-page.html"))
        self.assertTrue(wait_until(lambda: wd.current() == self.url("/"), timeout=20), wd.current())
        self.assertTrue(wd.find_all("form"))

    def assert_icons_shown(self, expected=None):
        """Every image of the page was fetched from the server and decoded."""
        images = self.wd.script("return Array.from(document.images).map("
                                "i => [i.getAttribute('src'), i.complete, i.naturalWidth, i.naturalHeight]);")
        self.assertTrue(images)
        if expected is not None:
            self.assertEqual(sorted({i[0] for i in images}), expected)
        for src, complete, width, height in images:
            self.assertTrue(complete and width > 0 and height > 0, (src, complete, width, height))

    def open_and_read(self, link_text, url, content):
        """Clicks the link, lands on url, and finds the file's text shown."""
        wd = self.wd
        wd.click(wd.link(link_text))
        self.assertTrue(wait_until(lambda: wd.current() == url, timeout=20), wd.current())
        text = wait_until(lambda: wd.script("return document.body ? document.body.innerText : '';"),
                          timeout=20)
        self.assertEqual(text.strip(), content.strip())

    def test_parent_link_leads_up(self):
        if self.wd is None:
            self.skipTest("no chromedriver")
        wd = self.wd
        wd.go(self.url("/tree/sub/"))
        wd.click(wd.link("Parent Directory"))
        self.assertTrue(wait_until(lambda: wd.current() == self.url("/tree/"), timeout=20),
                        wd.current())
        self.assertEqual(wd.text(wd.find_all("table tr")[0]), "Index of /tree/")

    def test_names_that_spell_script_urls_link_into_the_site(self):
        # Each link as the browser resolved it: (shown text, URL).
        if self.wd is not None:
            self.wd.go(self.url("/scripts/"))
            links = self.wd.script("return Array.from(document.links).map(a => [a.textContent, a.href]);")
        else:
            links = [(text, urllib.parse.urljoin(self.url("/scripts/"), href))
                     for text, href in self.dump_dom("/scripts/").links]
        shown = {text.strip(): url for text, url in links}
        self.assertEqual(sorted(n for n in shown if n != "Parent Directory"), sorted(SCRIPT_NAMES))
        for name in SCRIPT_NAMES:
            with self.subTest(name=name):
                self.assertEqual(urllib.parse.urlsplit(shown[name]).scheme, "http", shown[name])
                self.assertTrue(shown[name].startswith(self.url("/scripts/javascript")), shown[name])

    def test_names_write_no_attributes_and_link_into_the_site(self):
        # Every link of the listing as the browser built it: its attribute
        # names, its resolved URL and its text; and whether a handler ran.
        if self.wd is not None:
            self.wd.go(self.url("/inject/"))
            page = self.wd.script(
                "return {title: document.title, focused: document.activeElement === document.body,"
                " links: Array.from(document.querySelectorAll('a')).map("
                "a => [a.getAttributeNames(), a.href, a.textContent])};")
            links = page["links"]
            self.assertEqual(page["title"], "")
            self.assertTrue(page["focused"], "an entry took the focus")
        else:
            dom = self.dump_dom("/inject/")
            self.assertEqual(dom.title, "")
            links = [(names, self.resolve("/inject/", href), text)
                     for names, (text, href) in zip(dom.attributes, dom.links)]
        self.assertEqual(len(links), len(INJECTED) + 1)  # the row that leads up too
        for attributes, _, _ in links:
            self.assertEqual(attributes, ["href"])
        resolved = sorted(href for _, href, _ in links)
        expected = sorted([self.url("/")] + [self.url("/inject/" + link_target(n, f)) for n, f in INJECTED])
        self.assertEqual(resolved, expected)
        shown = {text.strip() for _, _, text in links}
        for name, folder in INJECTED:
            if name.isprintable() and name.isascii():
                self.assertIn(name + ("/" if folder else ""), shown)

    def test_dump_dom(self):
        # Without WebDriver, the browser's own parse of the listing: the table,
        # its rows, and the spaced name's link resolved and fetched.
        if self.wd is not None:
            self.skipTest("WebDriver is available: the walking tests cover the listing")
        page = self.dump_dom("/tree/")
        self.assertEqual(page.tables, 1)
        self.assertEqual(page.rows, self.rows)
        href = dict(page.links)[SPACED]
        target = urllib.parse.urljoin(self.url("/tree/"), href)
        self.assertEqual(target, self.url("/tree/notes%20for%20you.txt"))
        self.assertEqual(self.dump_dom(urllib.parse.urlsplit(target).path).pre.strip(),
                         SPACED_CONTENT.strip())

    def dump_dom(self, path):
        with tempfile.TemporaryDirectory(prefix="velmorand-chromium-") as profile:
            run = subprocess.run([self.chromium, *browser_flags(profile), "--dump-dom", self.url(path)],
                                 stdin=subprocess.DEVNULL, capture_output=True, timeout=90)
        self.assertEqual(run.returncode, 0, run.stderr[-2000:])
        page = PageParts()
        page.feed(run.stdout.decode("utf-8", "replace"))
        return page


class SampleSiteIcon(unittest.TestCase):
    def test_the_icon_is_served_and_made_by_its_script(self):
        made = pathlib.Path(tempfile.mkdtemp(prefix="velmorand-icon-"))
        self.addCleanup(shutil.rmtree, made, ignore_errors=True)
        subprocess.run([sys.executable, str(SOURCE / "site" / "tools" / "make_favicon.py"), str(made)],
                       stdin=subprocess.DEVNULL, capture_output=True, check=True, timeout=60)
        icon = (SAMPLE_HTDOCS / "favicon.ico").read_bytes()
        self.assertEqual((made / "favicon.ico").read_bytes(), icon)
        with Site() as site:
            shutil.copytree(SAMPLE_HTDOCS, site.htdocs, dirs_exist_ok=True)
            site.start()
            status, _, body = split_response(site.get(b"/favicon.ico"))
            self.assertEqual(status, b"HTTP/1.0 200 OK")
            self.assertEqual(body, icon + b"\r\n\r\n")
            self.assertEqual(site.stop(), 0)
            self.assertEqual(site.error_entries(), [])


class PageParts(html.parser.HTMLParser):
    """Counts tables and rows, collects (link text, href), each link's
    attribute names, and the text of <pre> and <title>."""

    def __init__(self):
        super().__init__()
        self.tables = self.rows = 0
        self.links, self.attributes, self.pre, self.title = [], [], "", ""
        self._href, self._text, self._in_pre, self._in_title = None, "", False, False

    def handle_starttag(self, tag, attrs):
        if tag == "table":
            self.tables += 1
        elif tag == "tr":
            self.rows += 1
        elif tag == "a":
            self._href, self._text = dict(attrs).get("href"), ""
            self.attributes.append([name for name, _ in attrs])
        elif tag == "pre":
            self._in_pre = True
        elif tag == "title":
            self._in_title = True

    def handle_endtag(self, tag):
        if tag == "a" and self._href is not None:
            self.links.append((self._text.strip(), self._href))
            self._href = None
        elif tag == "pre":
            self._in_pre = False
        elif tag == "title":
            self._in_title = False

    def handle_data(self, data):
        if self._in_title:
            self.title += data
        if self._href is not None:
            self._text += data
        if self._in_pre:
            self.pre += data


if __name__ == "__main__":
    unittest.main()
