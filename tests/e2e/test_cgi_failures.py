"""CGI programs that die, fail or write nothing.

A program whose leader is killed by a signal gives a cut response: the
client sees a reset, the error log names the signal.  One that exits with a
non-zero status keeps its reply as written, and the error log names the
status.  One that cannot start, or ends (or falls silent past the idle
limit) without writing a byte, gets the 500 page, a complete response.
Real /bin/sh and Python programs; curl as a real client.
"""

import os
import re
import shutil
import subprocess
import sys
import unittest

from harness import (HOST, KERNEL_TELLS_NO_ENDS, SharedSiteCase, Site, error_page, kernel_tells_ends, pid_alive,
                     recv_until_end, split_response, wait_until)

HEAD = b"HTTP/1.1 200 OK\r\nConnection: Close\r\n"
TEXT = b"Content-Type: text/plain\r\n\r\n"
BULK = 100000  # bytes of body a dying program writes first: more than a pipe holds
NO_OUTPUT_PAGE = error_page(500, b"Internal Server Error", b"The program sent no response.")


def sh(body):
    return "#!/bin/sh\n" + body + "\n"


def writes_bulk():
    return "printf 'Content-Type: text/plain\\r\\n\\r\\n'\nhead -c %d /dev/zero | tr '\\0' x\n" % BULK


PROGRAMS = {
    "killed.cgi": sh(writes_bulk() + "kill -9 $$"),
    # Killed as soon as its few bytes are written.
    "quickkilled.cgi": sh("printf 'Content-Type: text/plain\\r\\n\\r\\npartial\\n'\nkill -9 $$"),
    # No core file: the test waits for no dump.
    "abort.py": "#!%s\nimport os, resource, sys\n"
                "resource.setrlimit(resource.RLIMIT_CORE, (0, 0))\n"
                "sys.stdout.buffer.write(b'Content-Type: text/plain\\r\\n\\r\\n' + b'x' * %d)\n"
                "sys.stdout.flush()\nos.abort()\n" % (sys.executable, BULK),
    # A leader killed while its child still holds the output open.
    "orphaned.cgi": sh(writes_bulk() + "/bin/sleep 30 &\necho $! > \"$DOCUMENT_ROOT/../orphaned.child\"\n"
                       "kill -9 $$"),
    "failed.cgi": sh("printf 'Content-Type: text/plain\\r\\n\\r\\npartial page\\n'\nexit 3"),
    "fine.cgi": sh("printf 'Content-Type: text/plain\\r\\n\\r\\nfine\\n'"),
    "silent.cgi": sh("exit 0"),
    "silentfail.cgi": sh("echo 'cannot go on' >&2\nexit 2"),
    "silentkilled.cgi": sh("kill -9 $$"),
    "noexec.cgi": sh("echo never"),
}


class CgiFailuresTest(SharedSiteCase):
    site_options = {"maxidle": 60}
    # Every line a program's end gives is read back by the tests.
    expected_errors = (r"^CGI ", r"^execve\(\) error ")

    @classmethod
    def prepare_site(cls, site):
        for name, text in PROGRAMS.items():
            site.write("cgi-bin/" + name, text, 0o644 if name == "noexec.cgi" else 0o755)

    def program(self, name):
        return str(self.site.cgi_bin / name)

    def run_program(self, uri):
        with self.site.connect(20) as s:
            s.sendall(b"GET " + uri.encode() + b" HTTP/1.1\r\n\r\n")
            return recv_until_end(s, 20)

    @unittest.skipUnless(kernel_tells_ends(), KERNEL_TELLS_NO_ENDS)
    def test_program_killed_mid_reply_is_a_cut_response(self):
        bulk = HEAD + TEXT + b"x" * BULK
        cases = [
            # (what, program, what it would have sent, how it ended, runs)
            ("kill -9 $$", "killed.cgi", bulk, "ended by signal 9 (SIGKILL)", 1),
            ("abort()", "abort.py", bulk, "ended by signal 6 (SIGABRT)", 1),
            ("killed while its child holds the output", "orphaned.cgi", bulk, "ended by signal 9 (SIGKILL)", 1),
            # Ended before the server could look at it: every run is cut.
            ("kill -9 $$ at once", "quickkilled.cgi", HEAD + TEXT + b"partial\n", "ended by signal 9 (SIGKILL)",
             10),
        ]
        for what, name, whole, how, runs in cases:
            with self.subTest(what):
                before = len(self.site.error_entries())
                for _ in range(runs):
                    data, end = self.run_program("/cgi-bin/" + name)
                    self.assertEqual(end, "reset", data[-100:])
                    self.assertTrue(whole.startswith(data), data[:200])
                line = "CGI [%s] %s" % (self.program(name), how)
                self.assertTrue(wait_until(lambda: self.site.error_entries()[before:].count(line) == runs, 10),
                                self.site.error_entries()[before:])
        # The leader's child ended with it, at once, not after a silence.
        child = int(self.site.path("orphaned.child").read_text())
        self.assertTrue(wait_until(lambda: not pid_alive(child), 10))

    @unittest.skipUnless(kernel_tells_ends(), KERNEL_TELLS_NO_ENDS)
    def test_non_zero_exit_keeps_the_reply_and_is_logged(self):
        # It ends at once: every run is logged.
        before = len(self.site.error_entries())
        for _ in range(10):
            data, end = self.run_program("/cgi-bin/failed.cgi")
            self.assertEqual((data, end), (HEAD + TEXT + b"partial page\n", "eof"))
        line = "CGI [%s] exited with status 3" % self.program("failed.cgi")
        self.assertTrue(wait_until(lambda: self.site.error_entries()[before:].count(line) == 10, 10),
                        self.site.error_entries()[before:])
        # A status of 0 says nothing.
        before = len(self.site.error_entries())
        self.assertEqual(self.run_program("/cgi-bin/fine.cgi"), (HEAD + TEXT + b"fine\n", "eof"))
        self.assertEqual(self.site.error_entries()[before:], [])

    def test_program_that_writes_nothing_gets_the_500_page(self):
        cases = [
            # (uri, the error lines it gives)
            ("/cgi-bin/silent.cgi", ["CGI [%(p)s] wrote no output"]),
            ("/cgi-bin/silentfail.cgi",
             ["CGI stderr [%(p)s]: cannot go on", "CGI [%(p)s] exited with status 2",
              "CGI [%(p)s] wrote no output"]),
            ("/cgi-bin/silentkilled.cgi",
             ["CGI [%(p)s] ended by signal 9 (SIGKILL)", "CGI [%(p)s] wrote no output"]),
            ("/cgi-bin/nothere", ["execve() error [%(p)s][(null)]"]),
            ("/cgi-bin/noexec.cgi", ["execve() error [%(p)s][(null)]"]),
            ("/cgi-bin/", ["execve() error [%(p)s][(null)]"]),  # the directory itself
        ]
        for uri, lines in cases:
            with self.subTest(uri):
                if any(" ended by " in line or " exited with " in line for line in lines) and not kernel_tells_ends():
                    self.skipTest(KERNEL_TELLS_NO_ENDS)
                before = len(self.site.error_entries())
                data, end = self.run_program(uri)
                status, _, body = split_response(data)
                self.assertEqual((status, body, end), (b"HTTP/1.1 200 OK", NO_OUTPUT_PAGE, "eof"))
                path = str(self.site.cgi_bin) + "/" + uri.split("/")[2]
                want = [line % {"p": path} for line in lines]
                self.assertTrue(wait_until(lambda: len(self.site.error_entries()) >= before + len(want), 10))
                self.assertEqual(self.site.error_entries()[before:], want)

    @unittest.skipUnless(shutil.which("curl"), "needs curl")
    def test_curl_gets_a_whole_page_from_a_missing_program(self):
        url = "http://%s:%d/cgi-bin/nothere" % (HOST, self.site.port)
        done = subprocess.run(["curl", "-sS", "--max-time", "10", "-D", "-", url],
                              capture_output=True, timeout=20)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertTrue(done.stdout.endswith(NO_OUTPUT_PAGE), done.stdout[-300:])


class CgiSilentPastTheIdleLimitTest(unittest.TestCase):
    def test_silent_program_gets_the_500_page_at_the_idle_limit(self):
        with Site(maxidle=2, maxconn=1) as site:
            site.write("cgi-bin/mute.cgi", sh("echo $$ > \"$DOCUMENT_ROOT/../mute.pid\"\nexec /bin/sleep 60"),
                       0o755)
            program = site.cgi_bin / "mute.cgi"
            site.expect_error(r"^CGI \[%s\] wrote no output$" % re.escape(str(program)))
            site.start()
            with site.connect(20) as s:
                s.sendall(b"GET /cgi-bin/mute.cgi HTTP/1.1\r\n\r\n")
                data, end = recv_until_end(s, 20)
            status, _, body = split_response(data)
            self.assertEqual((status, body, end), (b"HTTP/1.1 200 OK", NO_OUTPUT_PAGE, "eof"))
            pid = int(site.path("mute.pid").read_text())
            self.addCleanup(lambda: pid_alive(pid) and os.kill(pid, 9))
            self.assertTrue(wait_until(lambda: not pid_alive(pid), 10))
            self.assertEqual(site.error_entries(), ["CGI [%s] wrote no output" % program])


if __name__ == "__main__":
    unittest.main()
