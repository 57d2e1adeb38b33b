"""CGI programs never outlive their request or the server.

A program ends, with every process of its group, once its response is
complete, when its client is gone, when its leader was killed and what it
left behind holds the output open, and when the server stops; a process that
left the group with setsid is left alone.  Programs start with SIGCHLD and SIGPIPE at their
defaults, so real interpreters wait for their children and a writer to a
closed pipe ends.  Each program writes its PID (and its child's) to a file
first, so the test can see the processes themselves end.
"""

import os
import re
import signal
import socket
import struct
import sys
import unittest

from harness import (KERNEL_SIGNALS_NO_GROUPS, KERNEL_TELLS_NO_ENDS, Site, kernel_signals_groups, kernel_tells_ends,
                     pid_alive, recv_until_end, wait_until)

HEAD = b"HTTP/1.1 200 OK\r\nConnection: Close\r\n"
TEXT = b"Content-Type: text/plain\r\n\r\n"

# Records the shell's PID as <tree>/<name>.pid, where <name> is the query.
RECORD = "echo $$ > '%(root)s/'\"$QUERY_STRING\".pid\n"

# "stubborn" in the query makes the program ignore SIGTERM (and so what it runs).
STUBBORN = "case \"$QUERY_STRING\" in *stubborn*) trap '' TERM;; esac\n"

PROGRAMS = {
    # Writes for ever; at its default SIGPIPE ends it once its output is closed.
    "loop.cgi": "#!/bin/sh\n%(record)s"
                "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                "while :; do echo x; done\n",
    # Writes for ever, deaf to SIGPIPE and SIGTERM: every failed write is an
    # error line, until SIGKILL.
    "deaf.cgi": "#!/bin/sh\ntrap '' PIPE TERM\n%(record)s"
                "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                "while :; do echo x; done\n",
    # Silent once started, waiting for a child that holds its output open;
    # "stubborn" in the query makes both ignore SIGTERM.
    "family.cgi": "#!/bin/sh\n"
                  "case \"$QUERY_STRING\" in *stubborn*) trap '' TERM;; esac\n"
                  "/bin/sleep 30 &\n"
                  "echo $! > '%(root)s/'\"$QUERY_STRING\".child\n"
                  "%(record)s"
                  "printf 'Content-Type: text/plain\\r\\n\\r\\nstarted\\n'\n"
                  "wait\n",
    # Closes its output, then floods its standard error.
    "flood.cgi": "#!/bin/sh\n"
                 "printf 'Content-Type: text/plain\\r\\n\\r\\nbye\\n'\n"
                 "exec 1>&-\n"
                 "sleep 0.2\n"
                 "i=1\n"
                 "while [ $i -le 5000 ]; do echo \"err $i\" >&2; i=$((i+1)); done\n",
    # What a program's own child tells it.
    "child.py": "#!%(python)s\n"
                "import subprocess\n"
                "status = subprocess.call(['sh', '-c', 'exit 3'])\n"
                "print('Content-Type: text/plain\\r\\n\\r\\n%%d' %% status)\n",
    "quick.cgi": "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\nok\\n'\n",
    # Answer whole, and leave something running that no limit would reach:
    # "stubborn" in the query makes it ignore SIGTERM.
    "closesall.cgi": "#!/bin/sh\n%(stubborn)s%(record)s"
                     "printf 'Content-Type: text/plain\\r\\n\\r\\nanswered\\n'\n"
                     "exec </dev/null >&- 2>&- /bin/sleep 60\n",
    "closesout.cgi": "#!/bin/sh\n%(stubborn)s%(record)s"
                     "printf 'Content-Type: text/plain\\r\\n\\r\\nanswered\\n'\n"
                     "exec >&- /bin/sleep 60\n",
    "background.cgi": "#!/bin/sh\n%(stubborn)s"
                      "/bin/sleep 60 </dev/null >/dev/null 2>&1 &\n"
                      "echo $! > '%(root)s/'\"$QUERY_STRING\".pid\n"
                      "printf 'Content-Type: text/plain\\r\\n\\r\\nanswered\\n'\n",
    # Leaves one child in its group and one that left it with setsid; it
    # answers once the second has left (it records its PID after setsid).
    "detach.cgi": "#!/bin/sh\n"
                  "setsid /bin/sh -c 'echo $$ > \"$0\"; exec /bin/sleep 60' '%(root)s/detached.pid'"
                  " </dev/null >/dev/null 2>&1 &\n"
                  "while [ ! -s '%(root)s/detached.pid' ]; do /bin/sleep 0.05; done\n"
                  "/bin/sleep 60 </dev/null >/dev/null 2>&1 &\n"
                  "echo $! > '%(root)s/attached.pid'\n"
                  "printf 'Content-Type: text/plain\\r\\n\\r\\nanswered\\n'\n",
    # The writer of a pipeline ends when its reader has read enough.
    "pipeline.cgi": "#!/bin/sh\n"
                    "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                    "(while :; do echo x; done) | head -n 1\n",
}


class CgiEndingTest(unittest.TestCase):
    def site(self, **kw):
        site = Site(**kw).open()
        self.addCleanup(site.close)
        root = str(site.root)
        for name, text in PROGRAMS.items():
            site.write("cgi-bin/" + name, text % {"root": root, "record": RECORD % {"root": root},
                                                  "stubborn": STUBBORN,
                                                  "python": sys.executable}, 0o755)
        site.start()
        return site

    def pid_of(self, site, name):
        """The PID a program recorded; the test kills it at the end if it lives."""
        path = site.path(name)
        self.assertTrue(wait_until(lambda: path.exists() and path.read_text().strip() != "", 10), name)
        pid = int(path.read_text())
        self.addCleanup(lambda: pid_alive(pid) and os.kill(pid, signal.SIGKILL))
        return pid

    def start_program(self, site, uri, until=b"\r\n\r\n"):
        """A connection whose program has started and sent `until`."""
        s = site.connect(10)
        self.addCleanup(s.close)
        s.sendall(b"GET " + uri + b" HTTP/1.1\r\n\r\n")
        seen = b""
        while until not in seen:
            chunk = s.recv(4096)
            self.assertTrue(chunk, seen)
            seen += chunk
        self.assertTrue(seen.startswith(HEAD), seen)
        return s, seen

    def gone(self, pids, timeout=10):
        self.assertTrue(wait_until(lambda: not any(pid_alive(p) for p in pids), timeout),
                        "still running: %s" % [p for p in pids if pid_alive(p)])

    def program_lines(self, site, name):
        prefix = "CGI stderr [%s]" % (site.cgi_bin / name)
        return [m for m in site.error_entries() if m.startswith(prefix)]

    def test_programs_start_with_sigchld_and_sigpipe_at_their_defaults(self):
        site = self.site(maxidle=20)
        cases = [
            # SIGCHLD ignored, the child would be reaped unwaited: 0, or -1.
            ("python3 gets its child's status", b"child.py", b"3\n"),
            # SIGPIPE ignored, the loop would spin on failed writes for ever.
            ("a pipeline's writer ends with its reader", b"pipeline.cgi", b"x\n"),
        ]
        for what, program, body in cases:
            with self.subTest(what):
                self.assertEqual(site.exchange(b"GET /cgi-bin/" + program + b" HTTP/1.1\r\n\r\n", 10),
                                 (HEAD + TEXT + body, True))
        self.assertEqual(site.error_log(), "")

    def test_program_ends_when_its_client_is_gone(self):
        cases = [
            # (what, program, how the client leaves, error lines logged)
            ("writer, client closes", "loop.cgi", "close", 0),
            # Writes fail from the moment its output is closed until SIGKILL.
            ("writer deaf to SIGPIPE and SIGTERM, client closes", "deaf.cgi", "close", 100),
            ("silent family, client resets", "family.cgi", "reset", 0),
            ("silent family ignoring SIGTERM, client resets", "family.cgi", "reset", 0),
        ]
        for what, program, leave, logged in cases:
            with self.subTest(what):
                # One slot: the next request is served once the runner is done.
                site = self.site(maxconn=1, maxidle=60)
                name = program.split(".")[0] + ("-stubborn" if "ignoring" in what else "")
                site.expect_error(r"^CGI stderr \[%s\]" % re.escape(str(site.cgi_bin / program)))
                s, _ = self.start_program(site, b"/cgi-bin/%s?%s" % (program.encode(), name.encode()))
                pids = [self.pid_of(site, name + ".pid")]
                if program == "family.cgi":
                    pids.append(self.pid_of(site, name + ".child"))
                if leave == "reset":
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                s.close()
                self.gone(pids)
                self.assertEqual(site.exchange(b"GET /cgi-bin/quick.cgi HTTP/1.1\r\n\r\n", 10),
                                 (HEAD + TEXT + b"ok\n", True))
                # A dying writer's failed writes reach the log bounded.
                lines = self.program_lines(site, program)
                self.assertEqual(len(lines), logged + (1 if logged else 0), lines[-3:])
                if logged:
                    self.assertIn("I/O error", lines[0])
                    self.assertRegex(lines[-1], r"\] cut: \d+ more lines after its output ended$")

    def test_processes_end_with_a_complete_response(self):
        site = self.site(maxidle=60)
        cases = [
            # (what, program)
            ("closes its streams and keeps running", "closesall.cgi"),
            ("closes only its output and keeps running", "closesout.cgi"),
            # Its leader ends at once.
            ("leaves a child with its streams elsewhere", "background.cgi"),
        ]
        for what, program in cases:
            for stubborn in (False, True):
                with self.subTest(what, ignores_sigterm=stubborn):
                    if program == "background.cgi" and not kernel_signals_groups():
                        self.skipTest(KERNEL_SIGNALS_NO_GROUPS)
                    name = program.split(".")[0] + ("-stubborn" if stubborn else "")
                    with site.connect(10) as s:
                        s.sendall(b"GET /cgi-bin/%s?%s HTTP/1.1\r\n\r\n" % (program.encode(), name.encode()))
                        data, how = recv_until_end(s, 10)
                    pid = self.pid_of(site, name + ".pid")
                    # The response is whole, and its close did not wait for SIGKILL.
                    self.assertEqual((data, how), (HEAD + TEXT + b"answered\n", "eof"))
                    if stubborn:
                        self.assertTrue(pid_alive(pid), "SIGKILL came before the grace time")
                    self.gone([pid])
        self.assertEqual(site.error_log(), "")

    @unittest.skipUnless(kernel_signals_groups(), KERNEL_SIGNALS_NO_GROUPS)
    def test_processes_end_with_a_program_that_ended_at_once(self):
        # Its leader ends as soon as it has started its child and answered,
        # often before the server has read a byte of its output: in every
        # run the child ends all the same.
        site = self.site(maxidle=60)
        pids = []
        for run in range(10):
            name = b"quick-%d" % run
            self.assertEqual(site.exchange(b"GET /cgi-bin/background.cgi?%s HTTP/1.1\r\n\r\n" % name, 10),
                             (HEAD + TEXT + b"answered\n", True))
            pids.append(self.pid_of(site, name.decode() + ".pid"))
        self.gone(pids)
        self.assertEqual(site.error_log(), "")

    @unittest.skipUnless(kernel_signals_groups(), KERNEL_SIGNALS_NO_GROUPS)
    def test_process_that_left_the_group_outlives_its_request(self):
        site = self.site()
        self.assertEqual(site.exchange(b"GET /cgi-bin/detach.cgi HTTP/1.1\r\n\r\n", 10),
                         (HEAD + TEXT + b"answered\n", True))
        attached = self.pid_of(site, "attached.pid")
        detached = self.pid_of(site, "detached.pid")
        self.gone([attached])
        self.assertTrue(pid_alive(detached))

    def test_client_that_half_closes_still_gets_a_writer_to_its_end(self):
        # Shutting down the sending side is no leaving: the output keeps coming.
        site = self.site(maxidle=60)
        s, seen = self.start_program(site, b"/cgi-bin/loop.cgi?halfclosed")
        s.shutdown(socket.SHUT_WR)
        s.settimeout(10)
        while len(seen) < 1 << 20:
            chunk = s.recv(65536)
            self.assertTrue(chunk, len(seen))
            seen += chunk
        self.assertTrue(pid_alive(self.pid_of(site, "halfclosed.pid")))

    @unittest.skipUnless(kernel_tells_ends(), KERNEL_TELLS_NO_ENDS)
    def test_group_ends_after_its_leader_was_killed(self):
        cases = [
            # The client waits: a killed leader cuts the response at once,
            # whatever its child still holds open.
            ("client waits", False),
            ("client goes away", True),
        ]
        for what, leaves in cases:
            with self.subTest(what):
                site = self.site(maxidle=30)
                program = site.cgi_bin / "family.cgi"
                site.expect_error(r"^CGI \[%s\] ended by signal 9 \(SIGKILL\)$" % re.escape(str(program)))
                s, seen = self.start_program(site, b"/cgi-bin/family.cgi?killed", b"started\n")
                shell = self.pid_of(site, "killed.pid")
                child = self.pid_of(site, "killed.child")
                os.kill(shell, signal.SIGKILL)
                if leaves:
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    s.close()
                else:
                    rest, how = recv_until_end(s, 20)
                    self.assertEqual((seen + rest, how), (HEAD + TEXT + b"started\n", "reset"))
                self.gone([child])

    def test_standard_error_after_the_output_ended_is_bounded(self):
        site = self.site()
        program = site.cgi_bin / "flood.cgi"
        site.expect_error(r"^CGI stderr \[%s\]" % re.escape(str(program)))
        self.assertEqual(site.exchange(b"GET /cgi-bin/flood.cgi HTTP/1.1\r\n\r\n", 10),
                         (HEAD + TEXT + b"bye\n", True))
        self.assertTrue(wait_until(lambda: any(" cut: " in m for m in site.error_entries()), 5),
                        site.error_entries()[-3:])
        lines = site.error_entries()
        self.assertEqual(lines[:100], ["CGI stderr [%s]: err %d" % (program, i) for i in range(1, 101)])
        [cut] = lines[100:]
        self.assertRegex(cut, r"^CGI stderr \[%s\] cut: \d+ more lines after its output ended$"
                         % re.escape(str(program)))
        self.assertLessEqual(int(cut.split(" cut: ")[1].split()[0]), 4900)

    def test_stop_ends_the_programs_it_was_running(self):
        site = self.site(maxconn=4, maxidle=60)
        pids = []
        for name in (b"first", b"second", b"stubborn"):
            self.start_program(site, b"/cgi-bin/family.cgi?" + name, b"started\n")
            pids += [self.pid_of(site, name.decode() + ".pid"), self.pid_of(site, name.decode() + ".child")]
        self.assertTrue(all(pid_alive(p) for p in pids))
        self.assertEqual(site.stop(signal.SIGTERM, timeout=20), 0)
        self.gone(pids, 5)


if __name__ == "__main__":
    unittest.main()
