"""CGI programs that outlast their client or stop producing output.

Every site has a single connection slot, so a later request is served only
once the slot of the earlier CGI connection has been given back.  The Perl
programs write their PID to a file first, so the test can see the process
itself end.
"""

import os
import re
import resource
import socket
import struct
import unittest

from harness import SERVER_STRING, Site, pid_alive, recv_until_close, split_response, wait_until

HEAD = b"HTTP/1.1 200 OK\r\nConnection: Close\r\n"
NO_PIPE_PAGE = (
    b"<HTML><HEAD><TITLE>500 Internal Server Error</TITLE></HEAD>\n"
    b"<BODY BGCOLOR=#F0F0F0 TEXT=#000000 LINK=#0000FF ALINK=#0000FF VLINK=#0000FF>\n"
    b"<H1>500 Internal Server Error</H1>\nUnable to create pipe.\n"
    b"<HR>\n<ADDRESS>" + SERVER_STRING.encode() + b"</ADDRESS>\n</BODY></HTML>\n")
QUICK = b"GET /cgi-bin/quick.cgi HTTP/1.1\r\n\r\n"
QUICK_ANSWER = HEAD + b"Content-Type: text/plain\r\n\r\nok\n"

# Writes its PID to <tree>/<program>.pid, then its head and "started".
PERL_START = """$| = 1;
open my $f, '>', '%(root)s/%(name)s.pid' or die; print $f $$; close $f;
print "Content-Type: text/plain\\r\\n\\r\\nstarted\\n";
"""

PROGRAMS = {
    # Silent after its first line; "ignoreterm" makes it outlive SIGTERM.
    "hang.pl": """$SIG{TERM} = 'IGNORE' if $ENV{QUERY_STRING} eq 'ignoreterm';
%(start)s
sleep 60;
""",
    # Keeps writing, more slowly than nothing but for longer than the idle limit.
    "drip.pl": """%(start)s
for my $i (1 .. 8) { select(undef, undef, undef, 0.5); print "line $i\\n"; }
""",
    # Answers only after a while: the client has long shut down its sending side.
    "late.pl": """%(start)s
select(undef, undef, undef, 1.0);
print "late line\\n";
""",
    # Writes on when its output is closed: no SIGPIPE ends it.
    "tick.pl": """$SIG{PIPE} = 'IGNORE';
%(start)s
for (1 .. 600) { syswrite(STDOUT, "tick\\n"); select(undef, undef, undef, 0.05); }
""",
}


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


# Shell programs that start a child of their own (in the background, so the
# shell stays the leader of the program's process group) and record both PIDs.
# "ignoreterm" makes the shell and its child ignore SIGTERM.
FAMILY = """#!/bin/sh
[ "$QUERY_STRING" = ignoreterm ] && trap '' TERM
/bin/sleep 30 &
echo $! > '%(root)s/family.child'
echo $$ > '%(root)s/family.pid'
printf 'Content-Type: text/plain\\r\\n\\r\\nstarted\\n'
printf 'half a line' >&2
wait
"""

# The shell ends soon after its output, leaving its child running (the
# moment's sleep first: the server takes hold of a program as it starts, and
# never signals one that ended before that).
ORPHAN = """#!/bin/sh
/bin/sleep 0.5
/bin/sleep 30 > /dev/null &
echo $! > '%(root)s/orphan.child'
printf 'Content-Type: text/plain\\r\\n\\r\\ndone\\n'
"""


class CgiLimitsTest(unittest.TestCase):
    def site(self, **kw):
        site = Site(maxconn=1, **kw).open()
        self.addCleanup(site.close)
        root = str(site.root)
        for name, text in PROGRAMS.items():
            site.write("cgi-bin/" + name, text % {
                "root": root, "start": PERL_START % {"root": root, "name": name}})
        site.write("cgi-bin/family.cgi", FAMILY % {"root": root}, 0o755)
        site.write("cgi-bin/orphan.cgi", ORPHAN % {"root": root}, 0o755)
        site.write("cgi-bin/quick.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nok\\n'\n",
                   0o755)
        site.start()
        return site

    def program_pid(self, site, name, suffix=".pid"):
        path = site.path(name + suffix)
        self.assertTrue(wait_until(lambda: path.exists() and path.read_text().strip() != "", 10))
        pid = int(path.read_text())
        # The test owns what its tree started: never leave a program behind.
        self.addCleanup(lambda: alive(pid) and os.kill(pid, 9))
        return pid

    def test_program_and_its_children_end_at_the_idle_limit(self):
        cases = [
            ("the group ends on SIGTERM", b""),
            ("the group ignores SIGTERM: SIGKILL follows", b"?ignoreterm"),
        ]
        for name, query in cases:
            with self.subTest(name):
                site = self.site(maxidle=2)
                program = site.cgi_bin / "family.cgi"
                site.expect_error(r"^CGI stderr \[%s\]: half a line$" % re.escape(str(program)))
                data, closed = site.exchange(b"GET /cgi-bin/family.cgi" + query + b" HTTP/1.1\r\n\r\n",
                                             timeout=20)
                self.assertEqual((data, closed),
                                 (HEAD + b"Content-Type: text/plain\r\n\r\nstarted\n", True))
                shell = self.program_pid(site, "family")
                child = self.program_pid(site, "family", ".child")
                self.assertTrue(wait_until(lambda: not pid_alive(shell) and not pid_alive(child), 10),
                                "shell %d or its child %d still runs" % (shell, child))
                # The last line without its LF is written when the program ends.
                self.assertEqual(site.error_entries(), ["CGI stderr [%s]: half a line" % program])

    def test_children_of_an_ended_program_end_with_its_request(self):
        # A program that closed its output has answered: what it left running,
        # here still holding its standard error, ends with the request.
        site = self.site(maxidle=60)
        self.assertEqual(site.exchange(b"GET /cgi-bin/orphan.cgi HTTP/1.1\r\n\r\n", 10),
                         (HEAD + b"Content-Type: text/plain\r\n\r\ndone\n", True))
        child = self.program_pid(site, "orphan", ".child")
        self.assertTrue(wait_until(lambda: not pid_alive(child), 10), "child %d still runs" % child)
        self.assertEqual(site.exchange(QUICK, 10), (QUICK_ANSWER, True))

    def test_client_that_half_closes_gets_the_whole_response(self):
        # Shutting down only the sending side after the request says "done
        # sending", not "gone": the program's late output still arrives.
        site = self.site()
        with site.connect(10) as s:
            s.sendall(b"GET /cgi-bin/late.pl HTTP/1.1\r\n\r\n")
            s.shutdown(socket.SHUT_WR)
            data, closed = recv_until_close(s, 10)
        self.assertEqual((data, closed),
                         (HEAD + b"Content-Type: text/plain\r\n\r\nstarted\nlate line\n", True))

    def test_silent_program_ends_at_the_idle_limit(self):
        cases = [
            ("ends on SIGTERM", b""),
            ("ignores SIGTERM: SIGKILL follows", b"?ignoreterm"),
        ]
        for name, query in cases:
            with self.subTest(name):
                site = self.site(maxidle=2)
                data, closed = site.exchange(b"GET /cgi-bin/hang.pl" + query + b" HTTP/1.1\r\n\r\n",
                                             timeout=20)
                self.assertEqual((data, closed),
                                 (HEAD + b"Content-Type: text/plain\r\n\r\nstarted\n", True))
                pid = self.program_pid(site, "hang.pl")
                self.assertTrue(wait_until(lambda: not alive(pid), 10), "program %d still runs" % pid)
                self.assertEqual(site.exchange(QUICK, 10), (QUICK_ANSWER, True))
                self.assertEqual(site.error_log(), "")

    def test_program_that_keeps_writing_outlasts_the_idle_limit(self):
        site = self.site(maxidle=2)
        data, closed = site.exchange(b"GET /cgi-bin/drip.pl HTTP/1.1\r\n\r\n", timeout=20)
        lines = b"".join(b"line %d\n" % i for i in range(1, 9))
        self.assertEqual((data, closed),
                         (HEAD + b"Content-Type: text/plain\r\n\r\nstarted\n" + lines, True))

    def test_client_that_goes_away_while_the_program_runs(self):
        cases = [
            # The program writes on: a failed send tells.
            ("writing program", "tick.pl", False, {}),
            # The program writes nothing more: a reset on the socket tells.
            ("silent program, client resets", "hang.pl", True, {}),
            # A closed client looks like one that only shut down its sending
            # side, so with nothing to send the idle limit ends it.
            ("silent program, client closes", "hang.pl", False, {"maxidle": 2}),
        ]
        for name, program, reset, kw in cases:
            with self.subTest(name):
                site = self.site(**kw)
                with site.connect(10) as s:
                    s.sendall(b"GET /cgi-bin/" + program.encode() + b" HTTP/1.1\r\n\r\n")
                    seen = b""
                    while b"started\n" not in seen:
                        chunk = s.recv(4096)
                        self.assertTrue(chunk, seen)
                        seen += chunk
                    self.assertTrue(seen.startswith(HEAD), seen)
                    if reset:
                        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                pid = self.program_pid(site, program)
                # The slot is free again long before the program would end,
                # and the program ends with its client.
                self.assertEqual(site.exchange(QUICK, 10), (QUICK_ANSWER, True))
                self.assertTrue(wait_until(lambda: not alive(pid), 10), "program %d still runs" % pid)
                self.assertEqual(site.error_log(), "")

    def test_no_descriptor_left_for_a_pipe(self):
        # The server's descriptor limit leaves room for the client's socket and
        # `spare` more: with 1 the first pipe fails; with 2 or 3 the first is
        # made and the second fails; with 4 the third (standard error) fails.
        # Those made must be closed again before the log line can find a
        # descriptor.
        for spare in (1, 2, 3, 4):
            with self.subTest(spare=spare):
                site = self.site().expect_error(r"^pipe\(\) error$")
                fds = "/proc/%d/fd" % site.pid
                used = set(os.listdir(fds))
                free = [n for n in range(4096) if str(n) not in used]
                soft, hard = resource.prlimit(site.pid, resource.RLIMIT_NOFILE)
                # Accepted first: the server takes no client while fewer
                # descriptors are free than a request may need.
                def accepted():
                    for n in set(os.listdir(fds)) - used:
                        try:
                            if os.readlink(os.path.join(fds, n)).startswith("socket:"):
                                return True
                        except OSError:
                            pass
                    return False

                with site.connect(10) as s:
                    self.assertTrue(wait_until(accepted, 10))
                    resource.prlimit(site.pid, resource.RLIMIT_NOFILE, (free[spare] + 1, hard))
                    s.sendall(b"GET /cgi-bin/quick.cgi HTTP/1.1\r\n\r\n")
                    data, closed = recv_until_close(s, 10)
                status, _, body = split_response(data)
                self.assertEqual((status, body, closed), (b"HTTP/1.1 200 OK", NO_PIPE_PAGE, True))
                self.assertEqual(site.error_entries(), ["pipe() error"])
                # Nothing stays open, and the next program runs once there is room.
                self.assertTrue(wait_until(lambda: set(os.listdir(fds)) == used, 5),
                                (used, os.listdir(fds)))
                resource.prlimit(site.pid, resource.RLIMIT_NOFILE, (soft, hard))
                self.assertEqual(site.exchange(QUICK, 10), (QUICK_ANSWER, True))


if __name__ == "__main__":
    unittest.main()
