"""Client bytes in the access and error logs: every line stays one line.

A control byte in a request URI or a CGI program name is written as \\xHH,
and so is every byte of a character that is not printable; a backslash as
\\\\; printable text (UTF-8 included) is written as it came.
The checks read the log files as raw bytes.
"""

import unittest

from harness import LOG_STAMP, Site, recv_until_close, wait_until

import re

# (raw URI bytes, the URI as the log line shows it)
CASES = [
    (b"/esc\x1b[2J\x1b[31mred", b"/esc\\x1B[2J\\x1B[31mred"),
    (b"/bel\x07bs\x08del\x7f", b"/bel\\x07bs\\x08del\\x7F"),
    # A CR that would make a terminal overwrite the line with a forged one.
    (b"/cr\r\x1b[KStopping", b"/cr\\x0D\\x1B[KStopping"),
    (b"/tab\tvt\x0bff\x0cnul-less\x01\x1f", b"/tab\\x09vt\\x0Bff\\x0Cnul-less\\x01\\x1F"),
    (b"/back\\slash\\x41", b"/back\\\\slash\\\\x41"),
    # Escapes of the URI's own syntax are text, not bytes: they stay as sent.
    (b"/pct%0A%1B", b"/pct%0A%1B"),
    # Well-formed UTF-8 of printable characters passes unchanged ...
    (b"/caf\xc3\xa9-\xe2\x82\xac-\xf0\x9f\x98\x80", b"/caf\xc3\xa9-\xe2\x82\xac-\xf0\x9f\x98\x80"),
    # ... a byte outside it does not, nor a C1 control (U+009B is an 8-bit CSI).
    (b"/latin1\xe9\xff", b"/latin1\\xE9\\xFF"),
    (b"/c1\xc2\x9b31m", b"/c1\\xC2\\x9B31m"),
    (b"/cut\xe2\x82", b"/cut\\xE2\\x82"),
    (b"/overlong\xc0\xaf", b"/overlong\\xC0\\xAF"),
    (b"/nel\xc2\x85ls\xe2\x80\xa8ps\xe2\x80\xa9", b"/nel\\xC2\\x85ls\\xE2\\x80\\xA8ps\\xE2\\x80\\xA9"),
    # A right-to-left override: "/a\u202Etxt.exe" reads as "/aexe.txt".
    (b"/a\xe2\x80\xaetxt.exe", b"/a\\xE2\\x80\\xAEtxt.exe"),
    # A zero width space: "/adm\u200Bin" reads as "/admin".
    (b"/adm\xe2\x80\x8bin", b"/adm\\xE2\\x80\\x8Bin"),
    # Text hidden in tag characters: "/ok" to the eye, "rm" inside.
    ("/ok\U000E0072\U000E006D".encode(), b"/ok\\xF3\\xA0\\x81\\xB2\\xF3\\xA0\\x81\\xAD"),
]


def hexbytes(text):
    return b"".join(b"\\x%02X" % b for b in text.encode())


# Code points that are not printable (Python's str.isprintable() refuses
# them: controls, format characters, separators, spaces other than U+0020,
# surrogates, private use, noncharacters, unassigned) are written as the
# escapes of their bytes; printable ones of any script as they came.
UNPRINTABLE = [0x00A0, 0x00AD, 0x0378, 0x061C, 0x180E, 0x200B, 0x200D, 0x2060, 0x2064, 0x206A, 0x3000,
               0xE000, 0xFDD0, 0xFEFF, 0xFFF9, 0xFFFE, 0xFFFF, 0x1D173, 0x40000, 0xE0000, 0xE0001, 0xE0041,
               0xE007F, 0xF0000, 0x10FFFF]
PRINTABLE = [0x00A1, 0x00E9, 0x0416, 0x05D0, 0x0627, 0x0915, 0x2010, 0x20AC, 0x3042, 0x4E2D, 0xAC00, 0xFE0F,
             0xFFFD, 0x1F600, 0x20000, 0xE0100]
CASES += [
    (("/u%X-%s-" % (code, chr(code))).encode(),
     ("/u%X-" % code).encode() + (hexbytes(chr(code)) if code in UNPRINTABLE else chr(code).encode()) + b"-")
    for code in UNPRINTABLE + PRINTABLE]

# A program that reports a log-in, its name reversed inside an override and
# its pop: "user admin logged in" to the eye.
BIDI_CGI = ("#!/bin/sh\n"
            "printf 'Content-Type: text/plain\\r\\n\\r\\nok\\n'\n"
            "printf 'user \\342\\200\\256nimda\\342\\200\\254 logged in\\n' >&2\n")

LINE = re.compile(LOG_STAMP.encode() + rb" - (\[\d+\] )?[\x20-\x7e\x80-\xff]*")


class LogEscapingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Every request URI below ends in the not-found page; the CGI case's
        # program does not exist.
        cls.site = cls.enterClassContext(Site(loglevel=2).expect_not_found())
        cls.site.expect_error(r"^execve\(\) error \[%s/no\\x1B\]0;title\\x07such\]\[\(null\)\]$"
                              % re.escape(str(cls.site.cgi_bin)))
        cls.site.write("cgi-bin/bidi.cgi", BIDI_CGI, 0o755)
        cls.site.expect_error(r"^CGI stderr \[%s/bidi\.cgi\]: " % re.escape(str(cls.site.cgi_bin)))
        cls.site.start()

    def raw_lines(self, name):
        data = (self.site.etc / name).read_bytes()
        self.assertTrue(data.endswith(b"\n"), data[-200:])
        lines = data[:-1].split(b"\n")
        for line in lines:
            self.assertRegex(line, LINE)
        return lines

    def test_request_uri_in_both_logs(self):
        for raw, shown in CASES:
            with self.subTest(uri=raw):
                with self.site.connect() as s:
                    s.sendall(b"GET " + raw + b" HTTP/1.0\r\n\r\n")
                    data, closed = recv_until_close(s)
                self.assertTrue(closed)
                self.assertIn(b"could not be found", data)
                access = b" - [2] 127.0.0.1 - HTTP Request: GET " + shown
                error = b" - 127.0.0.1 - Incorrect function call '" + shown + b"'"
                self.assertTrue(any(line.endswith(access) for line in self.raw_lines("access.log")),
                                self.raw_lines("access.log")[-3:])
                self.assertTrue(
                    self.site.wait_error("127.0.0.1 - Incorrect function call '%s'"
                                         % shown.decode("utf-8", "replace")),
                    self.raw_lines("error.log")[-3:])
                self.assertTrue(any(line.endswith(error) for line in self.raw_lines("error.log")))

    def test_cgi_program_name(self):
        # The child reports a program it cannot start with a line prepared
        # before fork, through the same formatter.
        with self.site.connect() as s:
            s.sendall(b"GET /cgi-bin/no\x1b]0;title\x07such HTTP/1.0\r\n\r\n")
            recv_until_close(s)
        program = str(self.site.cgi_bin).encode() + b"/no\\x1B]0;title\\x07such"
        self.assertTrue(self.site.wait_error(
            "execve() error [%s][(null)]" % program.decode()), self.site.error_log()[-500:])
        self.assertIn(b" - [1] Executing CGI [" + program + b" (null)]", b"\n".join(
            self.raw_lines("access.log")))

    def test_cgi_standard_error_line(self):
        data, closed = self.site.exchange(b"GET /cgi-bin/bidi.cgi HTTP/1.0\r\n\r\n")
        self.assertTrue(closed)
        self.assertTrue(data.endswith(b"\r\n\r\nok\n"), data)
        line = (b" - CGI stderr [" + str(self.site.cgi_bin).encode() +
                b"/bidi.cgi]: user \\xE2\\x80\\xAEnimda\\xE2\\x80\\xAC logged in")
        self.assertTrue(wait_until(lambda: any(l.endswith(line) for l in self.raw_lines("error.log"))),
                        self.raw_lines("error.log")[-3:])

    def test_longest_message_escaped_whole_on_one_line(self):
        # The message is cut to 1022 characters first, then every one of its
        # bytes may take four: the line still ends with its own LF.
        uri = b"/" + b"\x1b" * 1022
        with self.site.connect() as s:
            s.sendall(b"GET " + uri + b" HTTP/1.0\r\n\r\n")
            recv_until_close(s)
        message = (b"127.0.0.1 - HTTP Request: GET " + uri)[:1022]
        shown = message.replace(b"\x1b", b"\\x1B")
        lines = [l for l in self.raw_lines("access.log") if l.endswith(b" - [2] " + shown)]
        self.assertEqual(len(lines), 1, "no such line (lines have %r bytes)"
                         % [len(l) for l in self.raw_lines("access.log")])

    def test_server_text_is_not_escaped(self):
        # The server's own lines and fixed parts come out as they always did.
        access = self.raw_lines("access.log")
        self.assertRegex(access[0], LOG_STAMP.encode() + rb" - \[0\] Starting Velmorand 0\.5\.1$")


if __name__ == "__main__":
    unittest.main()
