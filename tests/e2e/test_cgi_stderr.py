"""What a CGI program writes to its standard error lands in error.log.

Each line becomes one error-log line "CGI stderr [PROGRAM]: TEXT", control
bytes escaped, long lines cut, a last line without LF written too; nothing
of it reaches the client or the server's own standard error.  Real /bin/sh,
/usr/bin/php and /usr/bin/perl programs.
"""

import re
import unittest

from harness import Site, error_page, split_response

HEAD = b"HTTP/1.0 200 OK\r\nConnection: Close\r\n"
TEXT = b"Content-Type: text/plain\r\n\r\n"

PROGRAMS = {
    "lines.cgi": ("#!/bin/sh\n"
                  "printf 'Content-Type: text/plain\\r\\n\\r\\nout\\n'\n"
                  "echo 'first line' >&2\n"
                  "printf 'crlf ends\\r\\n' >&2\n"
                  "printf 'esc \\033[31mred\\033[0m bel\\007 back\\\\slash\\n' >&2\n"
                  "printf 'nul\\000dropped\\n' >&2\n"
                  "printf '\\n' >&2\n"
                  "printf 'no line end' >&2\n", 0o755),
    "long.cgi": ("#!/bin/sh\n"
                 "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                 "head -c 5000 /dev/zero | tr '\\0' x >&2\n"
                 "echo ' and more' >&2\n"
                 "echo 'next line' >&2\n", 0o755),
    # Output and error lines interleaved, far more than a pipe holds of each.
    "both.cgi": ("#!/bin/sh\n"
                 "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                 "i=0\n"
                 "while [ $i -lt 3000 ]; do\n"
                 "  i=$((i+1)); echo \"out $i\"; echo \"err $i\" >&2\n"
                 "done\n", 0o755),
    "parse.php": '<?php\necho "Content-Type: text/plain\\r\\n\\r\\n"\necho "x";\n',
    "die.pl": 'print "Content-Type: text/plain\\r\\n\\r\\nbefore\\n";\ndie "no database here\\n";\n',
    "warn.pl": '$| = 1; print "Content-Type: text/plain\\r\\n\\r\\nok\\n";\nwarn "careful";\n',
}


class CgiStandardErrorTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = cls.enterClassContext(Site())
        for name, program in PROGRAMS.items():
            text, mode = program if isinstance(program, tuple) else (program, 0o644)
            cls.site.write("cgi-bin/" + name, text, mode)
            # Every program's standard error is what the tests read back.
            cls.site.expect_error(r"^CGI stderr \[%s\]: " % re.escape(str(cls.site.cgi_bin / name)))
        # perl's die and php's parse error end with status 255; the parse error writes no output.
        for name in ("die.pl", "parse.php"):
            cls.site.expect_error(r"^CGI \[%s\] exited with status 255$" % re.escape(str(cls.site.cgi_bin / name)))
        cls.site.expect_error(r"^CGI \[%s\] wrote no output$" % re.escape(str(cls.site.cgi_bin / "parse.php")))
        cls.site.start()

    def run_program(self, name):
        data, closed = self.site.exchange(b"GET /cgi-bin/" + name.encode() + b" HTTP/1.0\r\n\r\n", 20)
        self.assertTrue(closed)
        return data

    def lines_of(self, name):
        prefix = "CGI stderr [%s]: " % (self.site.cgi_bin / name)
        return [m[len(prefix):] for m in self.site.error_entries() if m.startswith(prefix)]

    def test_each_line_one_log_line(self):
        self.assertEqual(self.run_program("lines.cgi"), HEAD + TEXT + b"out\n")
        self.assertEqual(self.lines_of("lines.cgi"), [
            "first line",
            "crlf ends",
            "esc \\x1B[31mred\\x1B[0m bel\\x07 back\\\\slash",
            "nuldropped",
            "",
            "no line end",
        ])
        self.assertNotIn(b"first line", self.site.stderr)

    def test_long_line_is_cut_and_the_next_kept(self):
        self.run_program("long.cgi")
        prefix = "CGI stderr [%s]: " % (self.site.cgi_bin / "long.cgi")
        # The log message holds 1022 characters: the rest of the line is dropped.
        self.assertEqual(self.lines_of("long.cgi"), ["x" * (1022 - len(prefix)), "next line"])

    def test_output_and_errors_interleaved(self):
        data = self.run_program("both.cgi")
        self.assertEqual(data, HEAD + TEXT + b"".join(b"out %d\n" % i for i in range(1, 3001)))
        self.assertEqual(self.lines_of("both.cgi"), ["err %d" % i for i in range(1, 3001)])

    def test_php_parse_error(self):
        status, _, body = split_response(self.run_program("parse.php"))
        self.assertEqual((status, body), (b"HTTP/1.0 200 OK", error_page(
            500, b"Internal Server Error", b"The program sent no response.")))
        [line] = self.lines_of("parse.php")
        self.assertTrue(line.startswith("PHP Parse error:  syntax error"), line)
        self.assertTrue(line.endswith("%s on line 3" % (self.site.cgi_bin / "parse.php")), line)

    def test_perl_die_and_warn(self):
        self.assertEqual(self.run_program("die.pl"), HEAD + TEXT + b"before\n")
        self.assertEqual(self.lines_of("die.pl"), ["no database here"])
        self.assertEqual(self.run_program("warn.pl"), HEAD + TEXT + b"ok\n")
        self.assertEqual(self.lines_of("warn.pl"),
                         ["careful at %s line 2." % (self.site.cgi_bin / "warn.pl")])


if __name__ == "__main__":
    unittest.main()
