"""Under the standard mode a file carries Last-Modified and an entity tag, and a
GET or HEAD whose If-None-Match or If-Modified-Since it meets is answered
304 Not Modified, without a body; the classic mode sends neither."""

import os
import re
import time
import unittest

from harness import HTTP_DATE, SERVER_STRING, SharedSiteCase, get, recv_response, recv_until_end

OLD = 1262589073  # Mon, 04 Jan 2010 07:11:13 GMT
OLD_NS = OLD * 10**9 + 123456789
OLD_DATE = b"Mon, 04 Jan 2010 07:11:13 GMT"
BODY = b"the file's own bytes\n"

# The head's own dates change with every response.
NOW_DATES = re.compile((r"^(Date|Expires): " + HTTP_DATE + r"\r$").encode(), re.M)


def stamped(data):
    return NOW_DATES.sub(rb"\1: <date>\r", data)


def entity_tag(path):
    st = os.stat(path)
    return b'"%x-%x-%x"' % (st.st_ino, st.st_size, st.st_mtime_ns)


def file_head(status, tag, length, last_modified=OLD_DATE, protocol=b"HTTP/1.0", connection=b"close",
              ctype=b"text/plain"):
    """The head of a file response under the standard mode, dates stamped."""
    lines = [protocol + b" " + status, b"Connection: " + connection, b"Server: " + SERVER_STRING.encode()]
    if length is not None:
        lines.append(b"Content-Length: %d" % length)
    lines += [b"Date: <date>", b"Last-Modified: " + last_modified, b"ETag: " + tag, b"Accept-Ranges: bytes",
              b"Expires: <date>", b"Cache-Control: public", b"Pragma: public"]
    if ctype is not None:
        lines.append(b"Content-Type: " + ctype)
    return b"\r\n".join(lines) + b"\r\n\r\n"


def ok(tag, body=BODY, **kw):
    return file_head(b"200 OK", tag, len(body), **kw) + body


def not_modified(tag, **kw):
    return file_head(b"304 Not Modified", tag, None, ctype=None, **kw)


class Conditions(SharedSiteCase):
    site_options = {"http_mode": "standard"}

    @classmethod
    def prepare_site(cls, site):
        site.write("htdocs/page.txt", BODY)
        os.utime(site.path("htdocs/page.txt"), ns=(OLD_NS, OLD_NS))
        # Modified "now" as far as the server can tell: a file whose time lies ahead.
        site.write("htdocs/fresh.txt", BODY)
        ahead = (int(time.time()) + 3600) * 10**9
        os.utime(site.path("htdocs/fresh.txt"), ns=(ahead, ahead))

    def fetch(self, raw):
        """All the server sends for raw on a connection of its own until it
        closes it, dates stamped."""
        data, how = recv_until_end_of(self.site, raw)
        self.assertEqual(how, "eof", data)
        return stamped(data)

    def test_conditions_table(self):
        tag = entity_tag(self.site.path("htdocs/page.txt"))
        other = b'"1-2-3"'
        rows = [
            ("no condition", [], 200),
            ("If-None-Match: the tag", [b"If-None-Match: " + tag], 304),
            ("If-None-Match: the tag as weak", [b"If-None-Match: W/" + tag], 304),
            ("If-None-Match: a list holding the tag", [b"If-None-Match: " + other + b", W/\"x\"," + tag], 304),
            ("If-None-Match: two lines, the tag in the second",
             [b"If-None-Match: " + other, b"If-None-Match: " + tag], 304),
            ("If-None-Match: *", [b"If-None-Match: *"], 304),
            ("If-None-Match: another tag", [b"If-None-Match: " + other], 200),
            ("If-None-Match: the tag unquoted", [b"If-None-Match: " + tag.strip(b'"')], 200),
            ("If-None-Match: the tag after a broken element", [b"If-None-Match: junk, " + tag], 200),
            ("If-None-Match: the tag cut", [b"If-None-Match: " + tag[:-1]], 200),
            ("If-Modified-Since: the same date", [b"If-Modified-Since: " + OLD_DATE], 304),
            ("If-Modified-Since: a later date", [b"If-Modified-Since: Tue, 05 Jan 2010 00:00:00 GMT"], 304),
            ("If-Modified-Since: an earlier date", [b"If-Modified-Since: Mon, 04 Jan 2010 07:11:12 GMT"], 200),
            ("If-Modified-Since: the date as RFC 850 writes it",
             [b"If-Modified-Since: Monday, 04-Jan-10 07:11:13 GMT"], 304),
            ("If-Modified-Since: the date as asctime writes it",
             [b"If-Modified-Since: Mon Jan  4 07:11:13 2010"], 304),
            ("If-Modified-Since: garbage", [b"If-Modified-Since: yesterday"], 200),
            ("If-Modified-Since: a day that does not exist",
             [b"If-Modified-Since: Mon, 31 Feb 2010 07:11:13 GMT"], 200),
            ("If-Modified-Since: text after the date",
             [b"If-Modified-Since: " + OLD_DATE + b"; length=21"], 200),
            ("both: the tag does not match, the date would",
             [b"If-None-Match: " + other, b"If-Modified-Since: Tue, 05 Jan 2010 00:00:00 GMT"], 200),
            ("both: the tag matches, the date would not",
             [b"If-Modified-Since: Mon, 04 Jan 2010 07:11:12 GMT", b"If-None-Match: " + tag], 304),
        ]
        for what, headers, status in rows:
            with self.subTest(what):
                got = self.fetch(get(b"/page.txt", *headers))
                self.assertEqual(got, ok(tag) if status == 200 else not_modified(tag))

    def test_http11_client_gets_the_same_conditions(self):
        tag = entity_tag(self.site.path("htdocs/page.txt"))
        raw = get(b"/page.txt", b"Host: x", b"Connection: close", b"If-None-Match: " + tag,
                  protocol=b"HTTP/1.1")
        self.assertEqual(self.fetch(raw), not_modified(tag, protocol=b"HTTP/1.1"))

    def test_head_is_answered_like_get(self):
        tag = entity_tag(self.site.path("htdocs/page.txt"))
        for what, headers, expected in [
            ("no condition", [], file_head(b"200 OK", tag, len(BODY))),
            ("If-None-Match: the tag", [b"If-None-Match: " + tag], not_modified(tag)),
            ("If-Modified-Since: the same date", [b"If-Modified-Since: " + OLD_DATE], not_modified(tag)),
        ]:
            with self.subTest(what):
                raw = b"HEAD /page.txt HTTP/1.0\r\n" + b"".join(h + b"\r\n" for h in headers) + b"\r\n"
                self.assertEqual(self.fetch(raw), expected)

    def test_a_file_modified_just_now_has_a_weak_tag(self):
        """Within a second of its modification a file may change again
        without its time moving: its tag is weak, and still revalidates."""
        path = self.site.path("htdocs/fresh.txt")
        weak = b"W/" + entity_tag(path)
        st = os.stat(path)
        date = time.strftime("%a, %d %b %Y %H:%M:%S GMT", time.gmtime(st.st_mtime)).encode()
        self.assertEqual(self.fetch(get(b"/fresh.txt")), ok(weak, last_modified=date))
        for tag in (weak, weak[2:]):
            with self.subTest(tag):
                self.assertEqual(self.fetch(get(b"/fresh.txt", b"If-None-Match: " + tag)),
                                 not_modified(weak, last_modified=date))

    def test_a_file_changed_between_requests_of_one_connection_has_new_validators(self):
        """A small file's descriptor is kept for the connection's next
        request: a change in place must still show in its validators."""
        path = self.site.path("htdocs/kept.txt")
        self.site.write("htdocs/kept.txt", BODY)
        os.utime(path, ns=(OLD_NS, OLD_NS))
        first_tag = entity_tag(path)
        keep = (b"Connection: Keep-Alive", b"User-Agent: MSIE")
        with self.site.connect() as s:
            s.sendall(get(b"/kept.txt", *keep))
            self.assertEqual(stamped(recv_response(s)), ok(first_tag, connection=b"keep-alive"))
            changed = BODY.upper()
            with open(path, "r+b") as f:  # the same inode and size
                f.write(changed)
            later = OLD_NS + 10**9
            os.utime(path, ns=(later, later))
            second_tag = entity_tag(path)
            self.assertNotEqual(first_tag, second_tag)
            s.sendall(get(b"/kept.txt", b"If-None-Match: " + first_tag))
            rest, how = recv_until_end(s)
            self.assertEqual(how, "eof")
            self.assertEqual(stamped(rest), ok(second_tag, body=changed,
                                               last_modified=b"Mon, 04 Jan 2010 07:11:14 GMT"))


    def test_a_file_changed_while_it_is_sent_cuts_its_response(self):
        """The bytes of a file that changes while it goes out may be of two
        versions: the response is cut (a reset), so that no client keeps
        them under the validators of the first.  The same file left alone
        ends cleanly."""
        path = self.site.path("htdocs/moving.bin")
        self.site.write("htdocs/moving.bin", os.urandom(32 * 1024 * 1024))
        os.utime(path, ns=(OLD_NS, OLD_NS))
        for what, change, ending in [("left alone", False, "eof"), ("touched", True, "reset")]:
            with self.subTest(what):
                with self.site.connect(timeout=30, rcvbuf=4096) as s:
                    s.sendall(get(b"/moving.bin"))
                    head = s.recv(100)  # the server now waits for room to send the rest
                    self.assertTrue(head.startswith(b"HTTP/1.0 200 OK\r\n"), head)
                    if change:
                        later = OLD_NS + 10**9
                        os.utime(path, ns=(later, later))
                    _, how = recv_until_end(s, 30)
                    self.assertEqual(how, ending)


class ClassicHasNoValidators(SharedSiteCase):
    site_options = {"http_mode": "classic"}

    @classmethod
    def prepare_site(cls, site):
        site.write("htdocs/page.txt", BODY)
        os.utime(site.path("htdocs/page.txt"), ns=(OLD_NS, OLD_NS))

    def test_conditions_and_ranges_are_ignored(self):
        tag = entity_tag(self.site.path("htdocs/page.txt"))
        expected = (b"HTTP/1.0 200 OK\r\nConnection: Close\r\nServer: " + SERVER_STRING.encode() +
                    b"\r\nContent-Length: %d\r\nDate: <date>\r\nLast-Modified: " % len(BODY) + OLD_DATE +
                    b"\r\nExpires: <date>\r\nCache-Control: public\r\nPragma: public\r\n"
                    b"Content-Type: text/plain\r\n\r\n" + BODY + b"\r\n\r\n")
        for headers in ([b"If-None-Match: " + tag], [b"If-None-Match: *"], [b"If-Modified-Since: " + OLD_DATE],
                        [b"Range: bytes=0-3"], [b"Range: bytes=0-3", b"If-Range: " + OLD_DATE]):
            with self.subTest(headers):
                self.assertEqual(stamped(self.site.get(b"/page.txt", *headers)), expected)


def recv_until_end_of(site, raw, timeout=5.0):
    """Sends raw on a connection of its own and reads until it ends: (bytes, how)."""
    with site.connect(timeout) as s:
        s.sendall(raw)
        return recv_until_end(s, timeout)


if __name__ == "__main__":
    unittest.main()
