"""Under the standard mode a file takes one byte range: 206 Partial Content
with the range's exact bytes, 416 for a range the file cannot satisfy, the
whole file for a malformed Range, several ranges or an If-Range that no
longer names it; and real clients resume a download with it."""

import os
import shutil
import subprocess
import tempfile
import unittest

from harness import SharedSiteCase, get
from test_files_validators import OLD_DATE, OLD_NS, entity_tag, file_head, recv_until_end_of, stamped

SMALL = bytes(range(256)) * 40  # 10240 bytes: sent with its head in one piece
LARGE = os.urandom(3 * 1024 * 1024 + 17)  # sent through the kernel
HUGE = 3 * 2**30  # a sparse file past every 32-bit offset
MARK = b"past two gibibytes"
MARK_AT = 2**31 + 5
TYPE = b"application/octet-stream"


def partial(tag, content, first, last):
    head = file_head(b"206 Partial Content", tag, last - first + 1, ctype=TYPE)
    line = b"Content-Range: bytes %d-%d/%d\r\n" % (first, last, len(content))
    return head.replace(b"Expires:", line + b"Expires:", 1) + content[first:last + 1]


def unsatisfiable(tag, length):
    head = file_head(b"416 Range Not Satisfiable", tag, 0, ctype=None)
    return head.replace(b"Expires:", b"Content-Range: bytes */%d\r\nExpires:" % length, 1)


def whole(tag, content):
    return file_head(b"200 OK", tag, len(content), ctype=TYPE) + content


class Ranges(SharedSiteCase):
    site_options = {"http_mode": "standard"}

    @classmethod
    def prepare_site(cls, site):
        for name, content in (("small.bin", SMALL), ("large.bin", LARGE)):
            site.write("htdocs/" + name, content)
            os.utime(site.path("htdocs/" + name), ns=(OLD_NS, OLD_NS))
        with open(site.path("htdocs/huge.bin"), "wb") as f:
            f.truncate(HUGE)
            f.seek(MARK_AT)
            f.write(MARK)
        os.utime(site.path("htdocs/huge.bin"), ns=(OLD_NS, OLD_NS))

    def fetch(self, raw):
        data, how = recv_until_end_of(self.site, raw, 30)
        self.assertEqual(how, "eof", data[:2000])
        return stamped(data)

    def test_ranges_table(self):
        for name, content in (("small.bin", SMALL), ("large.bin", LARGE)):
            n = len(content)
            tag = entity_tag(self.site.path("htdocs/" + name))
            rows = [
                ("the first bytes", b"bytes=0-9", (0, 9)),
                ("the middle", b"bytes=100-4195", (100, 4195)),
                ("a suffix", b"bytes=-10", (n - 10, n - 1)),
                ("an open range", b"bytes=%d-" % (n - 300), (n - 300, n - 1)),
                ("the last byte", b"bytes=%d-%d" % (n - 1, n - 1), (n - 1, n - 1)),
                ("a last past the end", b"bytes=5-%d" % (n * 2), (5, n - 1)),
                ("a last past every number", b"bytes=5-99999999999999999999999", (5, n - 1)),
                ("a suffix longer than the file", b"bytes=-%d" % (n * 2), (0, n - 1)),
                ("the unit in capitals, blanks around", b" BYTES=0-9 ", (0, 9)),
                ("an empty element after the range", b"bytes=0-9, ,", (0, 9)),
                ("a first at the end", b"bytes=%d-" % n, "416"),
                ("a first past every number", b"bytes=99999999999999999999999-", "416"),
                ("an empty suffix", b"bytes=-0", "416"),
                ("a last before its first", b"bytes=9-0", "whole"),
                ("no number", b"bytes=abc", "whole"),
                ("another unit", b"items=0-9", "whole"),
                ("text after the range", b"bytes=0-9x", "whole"),
                ("no range at all", b"bytes=", "whole"),
                ("a negative first", b"bytes=--5", "whole"),
                ("two ranges", b"bytes=0-9,20-29", "whole"),
                ("two ranges, one unsatisfiable", b"bytes=0-9,%d-" % n, "whole"),
                ("thousands of overlapping ranges", b"bytes=" + b"0-," * 600 + b"0-", "whole"),
            ]
            for what, value, expected in rows:
                with self.subTest(name=name, range=what):
                    got = self.fetch(get(b"/" + name.encode(), b"Range: " + value))
                    if expected == "whole":
                        self.assertEqual(got, whole(tag, content))
                    elif expected == "416":
                        self.assertEqual(got, unsatisfiable(tag, n))
                    else:
                        self.assertEqual(got, partial(tag, content, *expected))

    def test_if_range_table(self):
        tag = entity_tag(self.site.path("htdocs/small.bin"))
        rows = [
            ("the tag", [b"If-Range: " + tag], True),
            ("the date", [b"If-Range: " + OLD_DATE], True),
            ("another tag", [b"If-Range: \"1-2-3\""], False),
            ("the tag as weak, which the strong comparison refuses", [b"If-Range: W/" + tag], False),
            ("another date", [b"If-Range: Mon, 04 Jan 2010 07:11:14 GMT"], False),
            ("garbage", [b"If-Range: soon"], False),
            ("two If-Range lines, both the tag", [b"If-Range: " + tag, b"If-Range: " + tag], False),
        ]
        for what, headers, honoured in rows:
            with self.subTest(what):
                got = self.fetch(get(b"/small.bin", b"Range: bytes=10-19", *headers))
                self.assertEqual(got, partial(tag, SMALL, 10, 19) if honoured else whole(tag, SMALL))

    def test_a_range_in_doubt_gets_the_whole_file(self):
        tag = entity_tag(self.site.path("htdocs/small.bin"))
        for what, headers in [
            ("two Range lines", [b"Range: bytes=0-9", b"Range: bytes=0-9"]),
            ("a Range longer than any single range", [b"Range: bytes=0-9" + b" " * 200]),
            ("a range with If-None-Match of the tag", None),
        ]:
            with self.subTest(what):
                if headers is None:
                    got = self.fetch(get(b"/small.bin", b"Range: bytes=0-9", b"If-None-Match: " + tag))
                    self.assertEqual(got, file_head(b"304 Not Modified", tag, None, ctype=None))
                else:
                    self.assertEqual(self.fetch(get(b"/small.bin", *headers)), whole(tag, SMALL))

    def test_head_takes_no_range(self):
        """Only GET has ranges: HEAD gets the whole file's head."""
        tag = entity_tag(self.site.path("htdocs/small.bin"))
        got = self.fetch(b"HEAD /small.bin HTTP/1.0\r\nRange: bytes=0-9\r\n\r\n")
        self.assertEqual(got, file_head(b"200 OK", tag, len(SMALL), ctype=TYPE))

    def test_offsets_past_two_gibibytes(self):
        tag = entity_tag(self.site.path("htdocs/huge.bin"))
        head = b"206 Partial Content"
        for what, value, first, body in [
            ("a range at the mark", b"bytes=%d-%d" % (MARK_AT, MARK_AT + len(MARK) - 1), MARK_AT, MARK),
            ("the bytes before and after it", b"bytes=%d-%d" % (MARK_AT - 2, MARK_AT + len(MARK) + 1),
             MARK_AT - 2, b"\0\0" + MARK + b"\0\0"),
            ("a suffix", b"bytes=-4", HUGE - 4, b"\0" * 4),
        ]:
            with self.subTest(what):
                got = self.fetch(get(b"/huge.bin", b"Range: " + value))
                expected = file_head(head, tag, len(body), ctype=TYPE).replace(
                    b"Expires:", b"Content-Range: bytes %d-%d/%d\r\nExpires:" % (first, first + len(body) - 1, HUGE),
                    1) + body
                self.assertEqual(got, expected)
        got = self.fetch(get(b"/huge.bin", b"Range: bytes=%d-" % HUGE))
        self.assertEqual(got, unsatisfiable(tag, HUGE))
        got = self.fetch(get(b"/huge.bin", b"If-None-Match: " + tag))
        self.assertEqual(got, file_head(b"304 Not Modified", tag, None, ctype=None))


class ResumingClients(SharedSiteCase):
    """curl and wget continue a download that was cut, to the file itself."""

    site_options = {"http_mode": "standard"}

    @classmethod
    def prepare_site(cls, site):
        site.write("htdocs/dl/large.bin", LARGE)
        os.utime(site.path("htdocs/dl/large.bin"), ns=(OLD_NS, OLD_NS))

    def setUp(self):
        self.out = tempfile.mkdtemp(prefix="velmorand-resume-")
        self.addCleanup(shutil.rmtree, self.out)

    def url(self):
        return "http://127.0.0.1:%d/dl/large.bin" % self.site.port

    def run_tool(self, tool, args):
        if shutil.which(tool) is None:
            self.skipTest(tool + " is not installed")
        run = subprocess.run([tool] + args, capture_output=True, timeout=60, cwd=self.out)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run

    def partly_downloaded(self, name, have):
        target = os.path.join(self.out, name)
        with open(target, "wb") as f:
            f.write(LARGE[:have])
        return target

    def test_curl_continues_a_partial_file(self):
        for have in (1, 1000000, len(LARGE) - 1):
            with self.subTest(have=have):
                target = self.partly_downloaded("curl.bin", have)
                run = self.run_tool("curl", ["--silent", "--show-error", "--fail", "--max-time", "30",
                                             "-C", "-", "-o", target, "-w", "%{http_code}", self.url()])
                self.assertEqual(run.stdout, b"206")
                with open(target, "rb") as f:
                    self.assertTrue(f.read() == LARGE, "the resumed file differs from the served one")

    def test_wget_continues_a_partial_file(self):
        target = self.partly_downloaded("large.bin", 1234567)
        self.run_tool("wget", ["--quiet", "--tries=1", "--timeout=30", "--no-proxy", "-c", self.url()])
        with open(target, "rb") as f:
            self.assertTrue(f.read() == LARGE, "the continued file differs from the served one")

    def test_curl_fetches_nothing_when_the_file_is_unchanged(self):
        """curl -z sends the local file's date: an unchanged file is not sent."""
        local = self.partly_downloaded("reference.bin", 10)
        os.utime(local, ns=(OLD_NS, OLD_NS))
        fetched = os.path.join(self.out, "fetched.bin")
        run = self.run_tool("curl", ["--silent", "--show-error", "--fail", "--max-time", "30", "-z", local,
                                     "-o", fetched, "-w", "%{http_code} %{size_download}", self.url()])
        self.assertEqual(run.stdout, b"304 0")
        self.assertFalse(os.path.exists(fetched))
        # A local copy older than the file's date fetches it whole.
        os.utime(local, ns=(OLD_NS - 10**9, OLD_NS - 10**9))
        run = self.run_tool("curl", ["--silent", "--show-error", "--fail", "--max-time", "30", "-z", local,
                                     "-o", fetched, "-w", "%{http_code}", self.url()])
        self.assertEqual(run.stdout, b"200")
        with open(fetched, "rb") as f:
            self.assertTrue(f.read() == LARGE, "the fetched file differs from the served one")


if __name__ == "__main__":
    unittest.main()
