"""Static files and directory index pages, byte for byte over loopback.

One site per class; every expectation is the exact text a client receives.
"""

import email.utils
import mmap
import os
import pathlib
import pwd
import shutil
import socket
import stat
import struct
import tempfile
import time
import unittest
import urllib.parse

from harness import (SERVER_STRING, Site, header, not_found_body, recv_response, recv_until_close,
                     split_response, wait_until)

FIXED_MTIME = 1000000000            # Sun, 09 Sep 2001 01:46:40 GMT
FIXED_HTTP_DATE = b"Sun, 09 Sep 2001 01:46:40 GMT"
BINARY = bytes(range(256)) * 9 + b"\0" * 100 + b"\r\n\r\n\0end"

OPENING = ("<CENTER>\n<TABLE BORDER=1 CELLPADDING=2 CELLSPACING=0 WIDTH=90%>\n"
           "<TR BGCOLOR=#00A5D0><TH COLSPAN=4>Index of {}</TH></TR>\n"
           "<TR BGCOLOR=#E0E0E0><TH width=20%>Filename</TH><TH width=10%>Size</TH>"
           "<TH width=10%>Date</TH><TH width=60%>Description</TH></TR>\n")
CLOSING = "</TABLE>\n</CENTER>\n</BODY></HTML>\n\r\n\r\n"
ROW = "<TR BGCOLOR=#F0F0F0>"
# Names that spell "javascript:alert(1)" once a browser has read their
# character references.
SCRIPT_REFERENCES = ["javascript&#58;alert(1)", "javascript&colon;alert(1)", "javascript&#x3A;alert(1)",
                     "javascript&#0058;alert(1)"]
# Names whose links would lead elsewhere unless escaped (a fragment, a second
# decoding, a "+" that the decoding reads as the space of its neighbour's
# name, a query for a front end) or would end the unquoted link target and
# write attributes of their own, with the link each must get.
FOLLOWED = {"a#b.txt": "a%23b.txt", "100%41.txt": "100%2541.txt", "100%.txt": "100%25.txt",
            "a+b.txt": "a%2Bb.txt", "a b.txt": "a%20b.txt",
            "q?x=1.txt": "q%3Fx%3D1.txt", "a&b.txt": "a%26b.txt", 'say"hi".txt': "say%22hi%22.txt",
            "it's.txt": "it%27s.txt", "tick`.txt": "tick%60.txt", "del\x7f.txt": "del%7F.txt"}
PARENT_ROW = ROW + "<TD COLSPAN=4><IMG SRC=/images/foldero.gif><A HREF=../> Parent Directory</A></TD>\n"


def deny_user(path, uid):
    """Gives path an access ACL that denies the user uid everything and
    leaves the mode as it is (the mask is the group's bits)."""
    mode = path.stat().st_mode
    undefined = 0xFFFFFFFF
    # tag, permissions, qualifier: the layout of the ACL's extended attribute (version 2)
    entries = [(0x01, (mode >> 6) & 7, undefined),   # the owner
               (0x02, 0, uid),                       # the user denied
               (0x04, (mode >> 3) & 7, undefined),   # the owning group
               (0x10, (mode >> 3) & 7, undefined),   # the mask
               (0x20, mode & 7, undefined)]          # others
    os.setxattr(path, "system.posix_acl_access",
                struct.pack("<I", 2) + b"".join(struct.pack("<HHI", *e) for e in entries))


def acls_supported(directory):
    """Whether files in directory take access ACLs."""
    with tempfile.NamedTemporaryFile(dir=directory) as probe:
        try:
            deny_user(pathlib.Path(probe.name), pwd.getpwnam("nobody").pw_uid)
        except OSError:
            return False
    return True


def http_time(value):
    return email.utils.parsedate_to_datetime(value.decode()).timestamp()


def entry_row(name_link, name_text, path, date=None):
    """The exact row for an entry, its size and date read from the file itself
    (or the date text given)."""
    st = os.stat(path)
    tail = "/" if stat.S_ISDIR(st.st_mode) else ""
    icon = "folder" if tail else "default"
    size = ("%10.1f K" % (st.st_size / 1024) if st.st_size <= 1048576
            else "%10.1f M" % (st.st_size / 1048576))
    if date is None:
        date = time.strftime("%b %d %Y %H:%M", time.localtime(st.st_mtime))
    return (ROW + "<TD ALIGN=left NOWRAP><IMG SRC=/images/%s.gif>&nbsp;<A HREF=%s%s>%s%s</A></TD>"
            "<TD ALIGN=right NOWRAP>%s</TD>\n<TD ALIGN=right NOWRAP>%s</TD>\n"
            "<TD ALIGN=left NOWRAP>&nbsp;</TD></TR>\n" % (icon, name_link, tail, name_text, tail, size, date))


class ListingCase(unittest.TestCase):
    """Reads a generated index page apart: (head lines, heading, rows)."""

    def listing(self, site, uri):
        status, lines, body = split_response(site.get(uri))
        self.assertEqual(status, b"HTTP/1.0 200 OK")
        text = body.decode("latin-1")
        before, found, _ = text.partition("Index of ")
        self.assertTrue(found, text)
        heading = text[len(before) + len(found):].partition("</TH></TR>\n")[0]
        opening = OPENING.format(heading)
        self.assertTrue(text.startswith(opening), text[:400])
        self.assertTrue(text.endswith(CLOSING), text[-200:])
        middle = text[len(opening):-len(CLOSING)]
        pieces = middle.split(ROW)
        self.assertEqual(pieces[0], "")
        return lines, heading, sorted(ROW + p for p in pieces[1:]), body


class StaticFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Refusals end in the not-found page, which logs its one line.
        site = cls.site = cls.enterClassContext(Site().expect_not_found())
        site.write("secret.txt", "outside the document root\n")
        site.write("htdocs/bin.dat", BINARY)
        os.utime(site.htdocs / "bin.dat", (FIXED_MTIME, FIXED_MTIME))
        site.write("htdocs/empty.txt", b"")
        site.write("htdocs/a b.txt", "space\n")
        site.write("htdocs/c+d.txt", "plus\n")
        site.write("htdocs/a..b.txt", "two dots\n")
        site.write("htdocs/files/readme.txt", "readme\n")
        site.write("htdocs/withindex/index.html", "<P>index wins</P>\n")
        site.write("htdocs/withindex/other.txt", "other\n")
        site.write("htdocs/x+y/index.html", "plus folder\n")
        site.start()

    def test_file_head_and_body(self):
        before = time.time()
        status, lines, body = split_response(self.site.get(b"/bin.dat"))
        self.assertEqual(status, b"HTTP/1.0 200 OK")
        names = [line.split(b":", 1)[0] for line in lines]
        self.assertEqual(names, [b"Connection", b"Server", b"Content-Length", b"Date", b"Last-Modified",
                                 b"Expires", b"Cache-Control", b"Pragma", b"Content-Type"])
        self.assertEqual(lines[0], b"Connection: Close")
        self.assertEqual(lines[1], b"Server: " + SERVER_STRING.encode())
        self.assertEqual(lines[2], b"Content-Length: %d" % len(BINARY))
        self.assertEqual(lines[4], b"Last-Modified: " + FIXED_HTTP_DATE)
        self.assertEqual(lines[6:], [b"Cache-Control: public", b"Pragma: public",
                                     b"Content-Type: application/octet-stream"])
        date, expires = http_time(header(lines, "Date")), http_time(header(lines, "Expires"))
        self.assertLessEqual(abs(date - before), 5)
        self.assertIn(expires - date, (604800, 604801))
        self.assertEqual(body, BINARY + b"\r\n\r\n")

    def test_keep_alive_file_then_next_request(self):
        msie = b"User-Agent: Mozilla/4.0 (compatible; MSIE 6.0)\r\n"
        raw = (b"GET /bin.dat HTTP/1.1\r\nConnection: Keep-Alive\r\n" + msie + b"\r\n" +
               b"GET /empty.txt HTTP/1.1\r\n" + msie + b"\r\n")
        data = self.site.request(raw)
        status, lines, rest = split_response(data)
        self.assertEqual((status, lines[0]), (b"HTTP/1.1 200 OK", b"Connection: Keep-Alive"))
        self.assertEqual(rest[:len(BINARY) + 4], BINARY + b"\r\n\r\n")
        status, lines, rest = split_response(rest[len(BINARY) + 4:])
        self.assertEqual((status, lines[0], lines[2]),
                         (b"HTTP/1.1 200 OK", b"Connection: Close", b"Content-Length: 0"))
        self.assertEqual(rest, b"\r\n\r\n")

    def test_only_regular_files_and_directories_are_served(self):
        # A FIFO would hold the connection thread in open() for ever, a device
        # would stream without end under "Content-Length: 0", and neither they
        # nor a socket are documents: each gets the not-found page at once,
        # also as a directory's index.html and asked for with a trailing slash.
        htdocs = self.site.htdocs
        os.mkfifo(htdocs / "pipe.txt")
        self.addCleanup((htdocs / "pipe.txt").unlink)
        (htdocs / "fifodir").mkdir()
        os.mkfifo(htdocs / "fifodir" / "index.html")
        self.addCleanup(shutil.rmtree, htdocs / "fifodir")
        for name, target in (("zero.bin", "/dev/zero"), ("null.txt", "/dev/null"),
                             ("tty.txt", "/dev/tty")):
            (htdocs / name).symlink_to(target)
            self.addCleanup((htdocs / name).unlink)
        unix = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(unix.close)
        unix.bind(str(htdocs / "sock"))
        self.addCleanup((htdocs / "sock").unlink)
        cases = [b"/pipe.txt", b"/pipe.txt/", b"/fifodir/", b"/fifodir", b"/zero.bin",
                 b"/zero.bin/", b"/null.txt", b"/tty.txt", b"/sock", b"/sock/"]
        for uri in cases:
            with self.subTest(uri=uri):
                data, closed = self.site.exchange(b"GET " + uri + b" HTTP/1.0\r\n\r\n", timeout=5)
                self.assertTrue(closed, data[:300])
                status, lines, body = split_response(data)
                self.assertEqual(status, b"HTTP/1.0 200 OK")
                self.assertEqual(header(lines, "Content-Type"), b"text/html")
                self.assertEqual(body, not_found_body(uri))
        # Nothing of them stayed open in the server.
        fds = "/proc/%d/fd" % self.site.pid
        held = [os.readlink(os.path.join(fds, fd)) for fd in os.listdir(fds)]
        self.assertFalse([t for t in held if t.endswith(("pipe.txt", "index.html", "/dev/zero",
                                                         "/dev/tty"))], held)

    def test_path_too_long_to_hold_is_not_cut(self):
        # The index builder holds 1022 characters of document root and URI.
        # Padded with "./" so that a cut would fall right after "hello.txt",
        # these URIs used to serve hello.txt: a path cut short names another file.
        self.site.write("htdocs/hello.txt", "hello\n")
        pad = 1022 - len(str(self.site.htdocs)) - 1 - len("hello.txt")
        self.assertGreater(pad, 100)
        padding = b"." * (pad % 2) + b"./" * (pad // 2)
        for tail in (b"JUNK", b".bak", b"/"):
            uri = b"/" + padding + b"hello.txt" + tail
            with self.subTest(tail=tail):
                self.assertLessEqual(len(uri), 1023)
                status, lines, body = split_response(self.site.get(uri))
                self.assertEqual(body, not_found_body(uri))

    def test_media_types(self):
        # Every row of the table, then the rules around it: letter case counts,
        # only the last dot counts (even in a folder's name), no dot at all is text.
        cases = [
            ("a.html", "text/html"), ("a.htm", "text/html"), ("a.shtml", "text/html"),
            ("a.css", "text/css"), ("a.txt", "text/plain"), ("a.mdb", "application/msaccess"),
            ("a.xls", "application/msexcel"), ("a.doc", "application/msword"),
            ("a.exe", "application/octet-stream"), ("a.pdf", "application/pdf"),
            ("a.rtf", "application/rtf"), ("a.tgz", "application/x-compressed"),
            ("a.gz", "application/x-compressed"), ("a.z", "application/x-compress"),
            ("a.swf", "application/x-shockwave-flash"), ("a.tar", "application/x-tar"),
            ("a.rar", "application/x-rar-compressed"), ("a.zip", "application/x-zip-compressed"),
            ("a.ra", "audio/x-pn-realaudio"), ("a.ram", "audio/x-pn-realaudio"),
            ("a.wav", "audio/x-wav"), ("a.gif", "image/gif"), ("a.jpeg", "image/jpeg"),
            ("a.jpe", "image/jpeg"), ("a.jpg", "image/jpeg"), ("a.png", "image/png"),
            ("a.avi", "video/avi"), ("a.mp3", "video/mpeg"), ("a.mpeg", "video/mpeg"),
            ("a.mpg", "video/mpeg"), ("a.qt", "video/quicktime"), ("a.mov", "video/quicktime"),
            ("page.HTML", "application/octet-stream"), ("data.Z", "application/octet-stream"),
            ("archive.tar.gz", "application/x-compressed"), ("trailing.", "application/octet-stream"),
            ("unknown.xyz", "application/octet-stream"), ("README", "text/plain"),
            ("web.d/README", "application/octet-stream"),
        ]
        for name, mime in cases:
            with self.subTest(name=name):
                path = "htdocs/types/" + name
                if not (self.site.root / path).exists():
                    self.site.write(path, name)
                status, lines, body = split_response(self.site.get(b"/types/" + name.encode()))
                self.assertEqual(header(lines, "Content-Type"), mime.encode())
                self.assertEqual(body, name.encode() + b"\r\n\r\n")

    def test_refused_paths_get_not_found(self):
        # (request URI, the URI as the page echoes it).  The ".." test runs on
        # the decoded path, so escapes and backslashes do not slip past it.
        cases = [
            (b"/../secret.txt", b"/../secret.txt"),
            (b"/%2e%2e/secret.txt", b"/%2e%2e/secret.txt"),
            (b"/%2E%2E%2Fsecret.txt", b"/%2E%2E%2Fsecret.txt"),
            (b"/files/..%5C..%5Csecret.txt", b"/files/..%5C..%5Csecret.txt"),
            (b"/files/..\\..\\secret.txt", b"/files/..\\..\\secret.txt"),
            (b"/a..b.txt", b"/a..b.txt"),
            (b"/c+d.txt", b"/c+d.txt"),                 # "+" is a space: no such file
            (b"/files/readme.txt?x=1", b"/files/readme.txt?x=1"),
            (b"/files/?x=1", b"/files/?x=1"),
            (b"/missing<b>.txt", b"/missing&lt;b&gt;.txt"),
        ]
        for uri, echoed in cases:
            with self.subTest(uri=uri):
                status, lines, body = split_response(self.site.get(uri))
                self.assertEqual(status, b"HTTP/1.0 200 OK")
                self.assertEqual(header(lines, "Content-Type"), b"text/html")
                self.assertEqual(body, not_found_body(echoed))

    def test_paths_that_serve_a_file(self):
        cases = [
            (b"/a+b.txt", b"space\n", b"text/plain"),
            (b"/a%20b.txt", b"space\n", b"text/plain"),
            (b"/c%2Bd.txt", b"plus\n", b"text/plain"),
            (b"/c%2bd.txt", b"plus\n", b"text/plain"),
            (b"/empty.txt", b"", b"text/plain"),
            (b"/files\\readme.txt", b"readme\n", b"text/plain"),
            (b"/files/readme.txt/", b"readme\n", b"text/plain"),
            (b"/files/readme.txt///", b"readme\n", b"text/plain"),
            (b"/withindex/", b"<P>index wins</P>\n", b"text/html"),
            (b"/withindex", b"<P>index wins</P>\n", b"text/html"),
            (b"/x%2By/", b"plus folder\n", b"text/html"),
        ]
        for uri, content, mime in cases:
            with self.subTest(uri=uri):
                status, lines, body = split_response(self.site.get(uri))
                self.assertEqual(status, b"HTTP/1.0 200 OK")
                self.assertEqual(header(lines, "Content-Length"), b"%d" % len(content))
                self.assertEqual(header(lines, "Content-Type"), mime)
                self.assertEqual(body, content + b"\r\n\r\n")


class Listings(ListingCase):
    @classmethod
    def setUpClass(cls):
        site = cls.site = cls.enterClassContext(Site())
        sizes = {"zero.bin": 0, "k15.bin": 1536, "mib.bin": 1048576, "over.bin": 1048577}
        for name, size in sizes.items():
            site.write("htdocs/list/" + name, b"")
            os.truncate(site.htdocs / "list" / name, size)
        site.write("htdocs/list/.hidden", "dot-file\n")
        site.write("htdocs/list/with space.txt", "spaced content\n")
        site.write('htdocs/list/<b onmouseover="x">&.txt', "markup\n")
        site.write("htdocs/list/javascript:alert(1)", b"")
        for name in SCRIPT_REFERENCES:
            site.write("htdocs/list/" + name, b"")
        (site.htdocs / "list" / "sub").mkdir()
        (site.htdocs / "list" / "data:x,y").mkdir()
        (site.htdocs / "list" / "dangling").symlink_to("nowhere")
        (site.htdocs / "list" / "linked.txt").symlink_to("with space.txt")
        for p in (site.htdocs / "list").iterdir():
            if not p.is_symlink():
                os.utime(p, (FIXED_MTIME, FIXED_MTIME))
        site.write("htdocs/files/one.txt", "1\n")
        site.write("htdocs/files/sub/two.txt", "2\n")
        (site.htdocs / '<i>&"').mkdir()
        for name in FOLLOWED:
            site.write("htdocs/follow/" + name, name + "\n")
        site.start()

    def test_listing_page(self):
        lines, heading, rows, body = self.listing(self.site, b"/list/")
        self.assertEqual(lines[:3], [b"Cache-Control: no-store", b"Connection: Close",
                                     b"Content-Length: %d" % len(body)])
        self.assertEqual(lines[5:], [b"Pragma: no-cache", b"Server: " + SERVER_STRING.encode(),
                                     b"Content-Type: text/html"])
        self.assertEqual(heading, "/list/")
        date = time.strftime("%b %d %Y %H:%M", time.localtime(FIXED_MTIME))

        def file_row(link, text, size):
            return (ROW + "<TD ALIGN=left NOWRAP><IMG SRC=/images/default.gif>&nbsp;<A HREF=%s>%s</A></TD>"
                    "<TD ALIGN=right NOWRAP>%s</TD>\n<TD ALIGN=right NOWRAP>%s</TD>\n"
                    "<TD ALIGN=left NOWRAP>&nbsp;</TD></TR>\n" % (link, text, size, date))

        list_dir = self.site.htdocs / "list"
        expected = [
            PARENT_ROW,
            file_row("zero.bin", "zero.bin", "       0.0 K"),
            file_row("k15.bin", "k15.bin", "       1.5 K"),
            file_row("mib.bin", "mib.bin", "    1024.0 K"),
            file_row("over.bin", "over.bin", "       1.0 M"),
            file_row(".hidden", ".hidden", "       0.0 K"),
            file_row("with%20space.txt", "with space.txt", "       0.0 K"),
            # The link target is percent-escaped, the visible name HTML-escaped.
            file_row("%3Cb%20onmouseover%3D%22x%22%3E%26.txt", "&lt;b onmouseover=&quot;x&quot;&gt;&amp;.txt",
                     "       0.0 K"),
            # A ":" in a link target would make it a script (or data) URL, and
            # so would a character reference that a browser reads as one.
            file_row("javascript%3Aalert(1)", "javascript:alert(1)", "       0.0 K"),
            *(file_row(name.replace("&", "%26").replace("#", "%23"), name.replace("&", "&amp;"), "       0.0 K")
              for name in SCRIPT_REFERENCES),
            entry_row("data%3Ax,y", "data:x,y", list_dir / "data:x,y"),
            # A link is followed: the row shows its target; a dangling one is left out.
            entry_row("linked.txt", "linked.txt", list_dir / "linked.txt"),
            entry_row("sub", "sub", list_dir / "sub"),
        ]
        self.assertEqual(rows, sorted(expected))

    def test_every_link_leads_to_its_own_entry(self):
        _, _, rows, _ = self.listing(self.site, b"/follow/")
        links = [row.partition("<A HREF=")[2].partition(">")[0] for row in rows if row != PARENT_ROW]
        self.assertEqual(sorted(links), sorted(FOLLOWED.values()))
        for link in links:
            with self.subTest(link=link):
                status, _, body = split_response(self.site.get(b"/follow/" + link.encode()))
                self.assertEqual(status, b"HTTP/1.0 200 OK")
                self.assertIn(body[:-4].decode().strip(), FOLLOWED)
                self.assertEqual(body[:-4].decode().strip().encode(), urllib.parse.unquote_to_bytes(link))

    def test_same_listing_without_trailing_slash(self):
        _, heading, rows, _ = self.listing(self.site, b"/list")
        _, _, rows_slash, _ = self.listing(self.site, b"/list/")
        self.assertEqual((heading, rows), ("/list", rows_slash))

    def test_parent_row_rules(self):
        # Only the URI "/files/" exactly goes without the row that leads up.
        cases = [(b"/", True), (b"/files/", False), (b"/files", True), (b"/files/sub/", True),
                 (b"/files//", True), (b"/%66iles/", True)]
        for uri, parent in cases:
            with self.subTest(uri=uri):
                _, heading, rows, _ = self.listing(self.site, uri)
                self.assertEqual(heading, uri.decode())
                self.assertEqual(PARENT_ROW in rows, parent)

    def test_root_listing(self):
        _, _, rows, _ = self.listing(self.site, b"/")
        names = ["files", "list", '<i>&"']
        expected = [PARENT_ROW, entry_row("files", "files", self.site.htdocs / "files"),
                    entry_row("follow", "follow", self.site.htdocs / "follow"),
                    entry_row("list", "list", self.site.htdocs / "list"),
                    entry_row("%3Ci%3E%26%22", "&lt;i&gt;&amp;&quot;", self.site.htdocs / names[2])]
        self.assertEqual(rows, sorted(expected))

    def test_markup_in_the_heading_is_escaped(self):
        _, heading, rows, _ = self.listing(self.site, b'/<i>&"/')
        self.assertEqual(heading, "/&lt;i&gt;&amp;&quot;/")
        self.assertEqual(rows, [PARENT_ROW])


class LongEntryPaths(ListingCase):
    def test_entry_whose_path_does_not_fit_is_left_out(self):
        # A listed folder of exactly 1000 characters: an entry path holds 1022,
        # so "a" * 21 fits and "a" * 24 does not.  Cut, the longer one's path
        # would be the shorter one's and its row would show that file's size.
        with Site() as site:
            rel = ""
            while len(str(site.htdocs)) + 1 + len(rel) < 1000:
                room = 1000 - len(str(site.htdocs)) - 1 - len(rel) - (1 if rel else 0)
                rel += ("/" if rel else "") + "d" * min(200, room)
            folder = site.htdocs / rel
            self.assertEqual(len(str(folder)), 1000)
            site.write("htdocs/%s/%s" % (rel, "a" * 21), b"x" * 1536)
            site.write("htdocs/%s/%s" % (rel, "a" * 24), b"")
            site.start()
            _, _, rows, _ = self.listing(site, ("/" + rel + "/").encode())
            self.assertEqual(rows, sorted([PARENT_ROW, entry_row("a" * 21, "a" * 21, folder / ("a" * 21))]))


class Unopenable(ListingCase):
    """Directories the server may not read or search, the server running as
    nobody when the tests run as root (root may read anything).  A listing
    needs both, its names and each entry's stat: without them it is not
    found, with its error-log line, as a file that cannot be opened is; never
    an empty listing, which would report the failure as an empty directory.
    The same bits for owner, group and others bind whoever runs it."""

    # (directory, its mode, what holds in it)
    CASES = [("locked", 0o000, {}), ("searchonly", 0o111, {}), ("readonly", 0o444, {"inside.txt": "hidden\n"}),
             ("searchonly-with-index", 0o111, {"index.html": "<P>the index</P>\n"}),
             ("open", 0o555, {"inside.txt": "shown\n"})]

    @classmethod
    def setUpClass(cls):
        site = cls.site = cls.enterClassContext(Site())
        site.write("htdocs/ok.txt", "still serving\n")
        for name, mode, files in cls.CASES:
            for inside, text in files.items():
                site.write("htdocs/%s/%s" % (name, inside), text)
            (site.htdocs / name).mkdir(exist_ok=True)
            (site.htdocs / name).chmod(mode)
            cls.addClassCleanup((site.htdocs / name).chmod, 0o755)
        site.expect_not_found()
        site.start(as_nobody=True)

    def test_a_directory_that_cannot_be_read_or_searched_is_not_found(self):
        for uri in (b"/locked/", b"/searchonly/", b"/readonly/", b"/readonly"):
            with self.subTest(uri=uri):
                status, _, body = split_response(self.site.get(uri))
                self.assertEqual((status, body), (b"HTTP/1.0 200 OK", not_found_body(uri)))
                self.assertTrue(wait_until(lambda: "127.0.0.1 - Incorrect function call '%s'" % uri.decode()
                                           in self.site.error_entries(), timeout=10), self.site.error_entries())
        self.assertEqual(split_response(self.site.get(b"/ok.txt"))[2], b"still serving\n\r\n\r\n")

    def test_what_may_be_read_is_still_served(self):
        status, _, body = split_response(self.site.get(b"/searchonly-with-index/"))
        self.assertEqual((status, body), (b"HTTP/1.0 200 OK", b"<P>the index</P>\n\r\n\r\n"))
        _, heading, rows, _ = self.listing(self.site, b"/open/")
        folder = self.site.htdocs / "open"
        self.assertEqual((heading, rows),
                         ("/open/", sorted([PARENT_ROW, entry_row("inside.txt", "inside.txt", folder / "inside.txt")])))

    def test_a_document_root_that_cannot_be_read_or_searched_is_not_found(self):
        for mode in (0o000, 0o111, 0o444):
            with self.subTest(mode=oct(mode)), Site() as site:
                site.write("htdocs/inside.txt", "hidden\n")
                site.htdocs.chmod(mode)
                try:
                    site.expect_not_found().start(as_nobody=True)
                    status, _, body = split_response(site.get(b"/"))
                    self.assertEqual((status, body), (b"HTTP/1.0 200 OK", not_found_body(b"/")))
                    self.assertTrue(wait_until(lambda: "127.0.0.1 - Incorrect function call '/'"
                                               in site.error_entries(), timeout=10), site.error_entries())
                    self.assertEqual(site.stop(), 0)
                finally:
                    site.htdocs.chmod(0o755)  # so that the tree can be removed


class TimesWithoutADate(ListingCase):
    """A file whose modification time has no HTTP date (a year beyond 9999, or
    one the C library cannot even convert) is served without Last-Modified,
    every other line as always.  Such times stay only on a file system that
    keeps them: the files lie in tmpfs (/dev/shm), linked from the tree."""

    # name: (modification time, its Last-Modified, its index page date)
    TIMES = {"far.txt": (10**17, None, ""), "y10000.txt": (253402300800, None, None),
             "y9999.txt": (253402300799, b"Fri, 31 Dec 9999 23:59:59 GMT", None)}

    @classmethod
    def setUpClass(cls):
        if not os.path.isdir("/dev/shm"):
            raise unittest.SkipTest("no /dev/shm to keep far modification times")
        shm = pathlib.Path(tempfile.mkdtemp(prefix="velmorand-times-", dir="/dev/shm"))
        cls.addClassCleanup(shutil.rmtree, shm, ignore_errors=True)
        site = cls.site = cls.enterClassContext(Site())
        (site.htdocs / "times").mkdir()
        for name, (mtime, _, _) in cls.TIMES.items():
            (shm / name).write_text("far in time\n")
            os.utime(shm / name, (mtime, mtime))
            if os.stat(shm / name).st_mtime != mtime:
                raise unittest.SkipTest("/dev/shm does not keep a modification time of %d" % mtime)
            (site.htdocs / "times" / name).symlink_to(shm / name)
        site.start()

    def test_no_last_modified_for_a_time_without_a_date(self):
        for name, (_, modified, _) in self.TIMES.items():
            with self.subTest(name=name):
                status, lines, body = split_response(self.site.get(b"/times/" + name.encode()))
                self.assertEqual((status, body), (b"HTTP/1.0 200 OK", b"far in time\n\r\n\r\n"))
                names = [line.split(b":", 1)[0] for line in lines]
                expected = [b"Connection", b"Server", b"Content-Length", b"Date", b"Last-Modified", b"Expires",
                            b"Cache-Control", b"Pragma", b"Content-Type"]
                if modified is None:
                    expected.remove(b"Last-Modified")
                self.assertEqual(names, expected)
                self.assertEqual(header(lines, "Last-Modified"), modified)
                self.assertEqual(lines[:3], [b"Connection: Close", b"Server: " + SERVER_STRING.encode(),
                                             b"Content-Length: 12"])
                self.assertEqual(lines[-3:], [b"Cache-Control: public", b"Pragma: public",
                                              b"Content-Type: text/plain"])
                date, expires = http_time(header(lines, "Date")), http_time(header(lines, "Expires"))
                self.assertIn(expires - date, (604800, 604801))

    def test_listed_with_the_date_local_time_gives(self):
        _, _, rows, _ = self.listing(self.site, b"/times/")
        folder = self.site.htdocs / "times"
        self.assertEqual(rows, sorted([PARENT_ROW] + [entry_row(name, name, folder / name, date)
                                                      for name, (_, _, date) in self.TIMES.items()]))


class FilesThatChange(unittest.TestCase):
    """A small file asked for again on the same connection is served as it is
    now, whatever changed in between: its bytes (same size, modification time
    put back), the file under its name, or its being there at all."""

    KA = b"Connection: Keep-Alive\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 6.0)\r\n"

    def fetch(self, sock, name):
        """The body of one file response; the line ends after it are read too."""
        sock.sendall(b"GET /%s HTTP/1.0\r\n%s\r\n" % (name.encode(), self.KA))
        data = b""
        while b"\r\n\r\n" not in data or len(data) < want:
            chunk = sock.recv(65536)
            self.assertTrue(chunk, data)
            data += chunk
            status, lines, body = split_response(data) if b"\r\n\r\n" in data else (None, [], b"")
            want = len(data) - len(body) + int(header(lines, "Content-Length") or 0) + 4
        self.assertEqual((status, header(lines, "Connection")), (b"HTTP/1.0 200 OK", b"Keep-Alive"))
        self.assertEqual(len(data), want)
        self.assertEqual(body[-4:], b"\r\n\r\n")
        return body[:-4]

    def test_each_change_shows_on_the_next_request(self):
        def rewrite(path):
            path.write_bytes(b"second\n")
            os.utime(path, (FIXED_MTIME, FIXED_MTIME))

        def replace(path):
            other = path.with_name("new-" + path.name)
            other.write_bytes(b"second\n")
            os.utime(other, (FIXED_MTIME, FIXED_MTIME))
            os.rename(other, path)

        changes = {"rewritten.txt": rewrite, "replaced.txt": replace, "removed.txt": os.unlink}
        with Site().expect_not_found() as site:
            for name in changes:
                site.write("htdocs/" + name, b"first!\n")
                os.utime(site.htdocs / name, (FIXED_MTIME, FIXED_MTIME))
            site.start()
            # Long enough for the files' times to lie seconds back, so that
            # a copy vouched for by them could have been kept.
            time.sleep(2.5)
            socks = {name: site.connect() for name in changes}
            try:
                for name, sock in socks.items():
                    self.assertEqual([self.fetch(sock, name), self.fetch(sock, name)], [b"first!\n"] * 2)
                for name, change in changes.items():
                    change(site.htdocs / name)
                for name, sock in socks.items():
                    with self.subTest(name=name):
                        if name == "removed.txt":
                            sock.sendall(b"GET /%s HTTP/1.0\r\n%s\r\n" % (name.encode(), self.KA))
                            _, _, body = split_response(recv_until_close(sock)[0])
                            self.assertEqual(body, not_found_body(b"/" + name.encode()))
                        else:
                            self.assertEqual(self.fetch(sock, name), b"second\n")
            finally:
                for sock in socks.values():
                    sock.close()


    def test_a_permission_change_shows_on_the_next_request(self):
        # The server runs as a service user, whom permissions bind.  A file
        # it may no longer open is not found on the connection that had it
        # open, just as on a new connection; one it still may open is served.
        nobody = pwd.getpwnam("nobody").pw_uid
        changes = {"unreadable.txt": (lambda path: path.chmod(0), None),
                   "still-readable.txt": (lambda path: path.chmod(0o444), b"first!\n")}
        if os.geteuid() == 0:
            def give_away(path):
                os.chown(path, 0, 0)

            def deny_by_acl(path):
                before = path.stat().st_mode
                deny_user(path, nobody)
                self.assertEqual(path.stat().st_mode, before, "only the change time may move")

            changes["given-away.txt"] = (give_away, None)
            if acls_supported(tempfile.gettempdir()):
                changes["denied-by-acl.txt"] = (deny_by_acl, None)
        with Site().expect_not_found() as site:
            for name in changes:
                site.write("htdocs/" + name, b"first!\n")
            if "given-away.txt" in changes:
                os.chown(site.htdocs / "given-away.txt", nobody, -1)
                (site.htdocs / "given-away.txt").chmod(0o600)
            site.start(as_nobody=True)
            socks = {name: site.connect() for name in changes}
            try:
                for name, sock in socks.items():
                    self.assertEqual([self.fetch(sock, name), self.fetch(sock, name)], [b"first!\n"] * 2)
                for name, (change, _) in changes.items():
                    change(site.htdocs / name)
                for name, (_, expected) in changes.items():
                    with self.subTest(name=name):
                        if expected is not None:
                            self.assertEqual(self.fetch(socks[name], name), expected)
                            continue
                        uri = b"/" + name.encode()
                        for sock in (socks[name], site.connect()):
                            with sock:
                                sock.sendall(b"GET %s HTTP/1.0\r\n%s\r\n" % (uri, self.KA))
                                _, _, body = split_response(recv_response(sock))
                                self.assertEqual(body, not_found_body(uri))
            finally:
                for sock in socks.values():
                    sock.close()

    def test_writes_through_a_shared_mapping_show(self):
        # A write through a shared mapping to a page that is already dirty
        # moves neither the modification nor the change time: only the
        # bytes tell that the file changed.
        with Site() as site:
            path = site.write("htdocs/mapped.txt", b"version 1\n")
            site.start()
            with open(path, "r+b") as f, mmap.mmap(f.fileno(), 0) as mapped, site.connect() as sock:
                mapped[:] = b"version 2\n"  # the page is dirty from here on
                time.sleep(3.5)  # both times are seconds old
                seen = [self.fetch(sock, "mapped.txt"), self.fetch(sock, "mapped.txt")]
                for text in (b"version 3\n", b"version 4\n"):
                    mapped[:] = text
                    seen.append(self.fetch(sock, "mapped.txt"))
            self.assertEqual(seen, [b"version 2\n", b"version 2\n", b"version 3\n", b"version 4\n"])

    def test_a_small_file_is_kept_open_only_while_its_connection_lasts(self):
        # The thread keeps the small file it served for the connection's
        # next response; once the connection ends it holds nothing.
        def holding(site):
            fds = "/proc/%d/fd" % site.pid
            links = []
            for fd in os.listdir(fds):
                try:
                    links.append(os.readlink(os.path.join(fds, fd)))
                except OSError:
                    pass
            return [l for l in links if l.endswith("kept.txt")]

        with Site() as site:
            site.write("htdocs/kept.txt", b"kept\n")
            site.start()
            with site.connect() as sock:
                self.assertEqual([self.fetch(sock, "kept.txt"), self.fetch(sock, "kept.txt")], [b"kept\n"] * 2)
                self.assertEqual(len(holding(site)), 1)
            self.assertTrue(wait_until(lambda: holding(site) == []), holding(site))


class HalfClose(unittest.TestCase):
    """Clients that shut down their sending side once the request is out."""

    @classmethod
    def setUpClass(cls):
        # "/missing" is asked for twice, each time ending in the not-found page.
        site = cls.site = cls.enterClassContext(
            Site().expect_error(r"^127\.0\.0\.1 - Incorrect function call '/missing'$"))
        site.write("htdocs/big.bin", BINARY * 64)
        site.write("htdocs/dir/a.txt", "a\n")
        site.start()

    def half_closed(self, raw):
        with self.site.connect() as s:
            s.sendall(raw)
            s.shutdown(socket.SHUT_WR)
            data, closed = recv_until_close(s)
        self.assertTrue(closed)
        return data

    def test_whole_response_after_half_close(self):
        msie = b"User-Agent: Mozilla/4.0 (compatible; MSIE 6.0)\r\nConnection: Keep-Alive\r\n"
        for uri, extra in ((b"/big.bin", b""), (b"/dir/", b""), (b"/missing", b""),
                           (b"/big.bin", msie), (b"/dir/", msie)):
            with self.subTest(uri=uri, keepalive=bool(extra)):
                # The same request from a client that keeps its sending side open.
                plain = self.site.request(b"GET " + uri + b" HTTP/1.1\r\n\r\n")
                data = self.half_closed(b"GET " + uri + b" HTTP/1.1\r\n" + extra + b"\r\n")
                self.assertEqual(split_response(data)[2], split_response(plain)[2])
        self.assertEqual(split_response(plain)[2].count(b"<A HREF=a.txt>a.txt</A>"), 1)


class LargeAndInterrupted(unittest.TestCase):
    """Files of 2 GiB and more, and clients that leave in the middle."""

    BIG = 2 ** 31 + 12345

    @classmethod
    def setUpClass(cls):
        site = cls.site = cls.enterClassContext(Site(loglevel=4))
        site.write("htdocs/big.iso", b"")
        os.truncate(site.htdocs / "big.iso", cls.BIG)           # sparse: no disk used
        site.write("htdocs/ok.txt", "still serving\n")
        site.start()

    def read_head_and_leave(self, uri, want_body):
        with self.site.connect() as s:
            s.sendall(b"GET " + uri + b" HTTP/1.0\r\n\r\n")
            data = b""
            deadline = time.monotonic() + 10
            while (b"\r\n\r\n" not in data or len(data.partition(b"\r\n\r\n")[2]) < want_body) \
                    and time.monotonic() < deadline:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
            # Leave abruptly: a reset, as a closed browser tab gives.
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
        return split_response(data)

    def connections_closed(self):
        log = self.site.access_log()
        return log.count("] New client [") == log.count("] Closing [")

    def test_true_length_of_a_big_file(self):
        status, lines, body = self.read_head_and_leave(b"/big.iso", 16)
        self.assertEqual(status, b"HTTP/1.0 200 OK")
        self.assertEqual(lines[2], b"Content-Length: %d" % self.BIG)
        self.assertEqual(header(lines, "Content-Type"), b"application/octet-stream")
        self.assertEqual(body[:16], b"\0" * 16)

    def test_client_gone_mid_download(self):
        self.read_head_and_leave(b"/big.iso", 1 << 20)
        # The connection's thread stops sending and ends; the server goes on.
        self.assertTrue(wait_until(self.connections_closed, timeout=20), self.site.access_log())
        status, _, body = split_response(self.site.get(b"/ok.txt"))
        self.assertEqual(body, b"still serving\n\r\n\r\n")
        self.assertTrue(wait_until(self.connections_closed, timeout=20))

    def test_a_file_that_shrinks_mid_download_ends_in_a_reset(self):
        # The head announced more than the file now holds: the client must
        # see an error, never a clean end, and the connection must carry no
        # further response, whose bytes it would take for the missing rest.
        size, left = 64 << 20, 16 << 20
        path = self.site.write("htdocs/shrinking.bin", b"")
        os.truncate(path, size)  # sparse zeros: any other byte is not the file's
        ka = b"Connection: Keep-Alive\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 6.0)\r\n"
        # A small receive buffer holds the server back well before `left`.
        with self.site.connect(timeout=10, rcvbuf=65536) as s:
            s.sendall(b"GET /shrinking.bin HTTP/1.0\r\n" + ka + b"\r\nGET /ok.txt HTTP/1.0\r\n" + ka + b"\r\n")
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = s.recv(65536)
                self.assertTrue(chunk, data)
                data += chunk
            os.truncate(path, left)
            while True:
                try:
                    chunk = s.recv(1 << 20)
                except ConnectionResetError:
                    end = "reset"
                    break
                except TimeoutError:
                    end = "kept open"
                    break
                if not chunk:
                    end = "closed"
                    break
                data += chunk
        status, lines, body = split_response(data)
        self.assertEqual((status, header(lines, "Content-Length")), (b"HTTP/1.0 200 OK", b"%d" % size))
        self.assertEqual(end, "reset", "after %d bytes of the file's %d" % (len(body), size))
        self.assertLess(len(body), size)
        self.assertEqual(body.count(b"\0"), len(body), "bytes of another response followed the file's")


if __name__ == "__main__":
    unittest.main()
