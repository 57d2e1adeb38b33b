"""What an administrator sees: exit statuses of failed starts, the port as
printed, refused ports with file and line, log files that cannot be written,
the configuration check and the strict start it guards, --chdir, --pidfile,
the refusal of a tree at "/", the signals an operator sends, and media types
read from a mime.types file."""

import ctypes
import errno
import os
import pathlib
import pwd
import re
import resource
import shlex
import signal
import socket
import subprocess
import tempfile
import unittest

from harness import (SERVER_STRING, NoNetns, Site, free_port, header, host_binary, host_uses_address_sanitizer,
                     listening_pid, pid_alive, recv_until_close, run_host, split_response, wait_until)

BANNER = b"Velmorand 0.5.1\r\n"
CFG = "../etc/httpd.cfg"  # the server's name for the file, from bin/
SOURCE = pathlib.Path(os.environ.get("VELMORAND_SOURCE")
                      or pathlib.Path(__file__).resolve().parents[2]).resolve()


def content_type(site, path):
    status, headers, _ = split_response(site.request(b"GET %s HTTP/1.0\r\n\r\n" % path.encode()))
    assert status == b"HTTP/1.0 200 OK", status
    return header(headers, "Content-Type")


class FailedStarts(unittest.TestCase):
    def test_refused_ports_name_file_line_and_value(self):
        for value in ("99999", "65536", "0", "abc", "-1", "+81abc", "", "80 80"):
            raw = '# settings\nSERVER_HOSTNAME = "127.0.0.1"\nSERVER_PORT = "%s"\n' % value
            with self.subTest(value=value), Site(raw_cfg=raw) as site:
                refusal = 'ERROR: Invalid SERVER_PORT "%s" in %s line 3' % (value, CFG)
                site.expect_error("^%s$" % re.escape(refusal))
                site.start(wait=False)
                self.assertEqual(site.wait_exit(10), 1)
                self.assertEqual(site.stdout, BANNER)
                self.assertEqual(site.stderr.decode(),
                                 'Invalid SERVER_PORT "%s" in %s line 3: a port is a number from 1 '
                                 'to 65535\n' % (value, CFG))
                self.assertEqual(site.error_entries(), [refusal])
                self.assertFalse(site.path("etc/access.log").exists())

    def test_ignored_lines_are_hinted_at_on_start(self):
        port = free_port()
        for body, hint in (
                ('SERVER_HOSTNAME = "127.0.0.1"\n server_port = "1"\n', "1 line ignored (the first: line 2)"),
                ('SERVER_HOSTNAME = "127.0.0.1"\n# fine\n\nFOO\nSERVER_LOGLEVEL\t= "2"\n',
                 "2 lines ignored (the first: line 4)")):
            with self.subTest(hint=hint), Site(raw_cfg=body + 'SERVER_PORT = "%d"\n' % port,
                                               port=port) as site:
                site.start()
                self.assertEqual(site.stop(), 0)
                self.assertEqual(site.stderr.decode(),
                                 "Warning: %s: %s; run 'velmorand --check' to see why\n" % (CFG, hint))

    def test_a_later_valid_port_line_wins(self):
        port = free_port()
        raw = 'SERVER_HOSTNAME = "127.0.0.1"\nSERVER_PORT = "abc"\nSERVER_PORT = "%d"\n' % port
        with Site(raw_cfg=raw, port=port) as site:
            site.start()
            self.assertEqual(site.stop(), 0)

    def test_bind_failure_exits_1_and_shows_the_port_unsigned(self):
        # Seven attempts five seconds apart: the server gives up after about 35 s.
        port = free_port(32768, 60999)
        with socket.socket() as holder, Site(port=port) as site:
            site.expect_error(r"^bind\(\) error \[127\.0\.0\.1:%d\]$" % port)
            holder.bind(("127.0.0.1", port))
            holder.listen()
            site.start(["--daemon"], wait=False)
            # Said at the first failure, not after the half minute of retries.
            first = b"Bind error [127.0.0.1:%d]: Address already in use; retrying for 35 seconds\n" % port
            self.assertTrue(wait_until(lambda: site.stderr == first, 10), site.stderr)
            self.assertIsNone(site.proc.poll())
            self.assertEqual(site.wait_exit(60), 1)
            self.assertEqual(site.stdout,
                             BANNER + b"Binding to 'http://127.0.0.1:%d/'..." % port)
            self.assertEqual(site.stderr, first + b"\nBind error: Address already in use\n")
            self.assertEqual(site.error_entries(), ["bind() error [127.0.0.1:%d]" % port])

    def test_daemon_reports_a_failed_start(self):
        # The unresolvable name is said with its file and line, on the
        # terminal and in the error log.
        with Site(cfg={"SERVER_HOSTNAME": "nonexistent.invalid"}) as site:
            said = 'SERVER_HOSTNAME "nonexistent.invalid" in %s line 1 does not resolve to an IPv4 address' % CFG
            site.expect_error("^ERROR: %s$" % re.escape(said))
            site.start(["--daemon"], wait=False)
            self.assertEqual(site.wait_exit(30), 1)
            self.assertTrue(site.stdout.endswith(b"DNS Lookup failure.\r\n"), site.stdout)
            self.assertEqual(site.stderr.decode(), said + "\n")
            self.assertEqual(site.error_entries(), ["ERROR: " + said])

    def test_no_file_and_no_etc_directory_says_to_create_it(self):
        with Site() as site:
            site.remove("etc/httpd.cfg")
            site.etc.rmdir()
            site.start(wait=False)
            self.assertEqual(site.wait_exit(10), 1)
            self.assertEqual(site.stdout, BANNER + b"\r\nError reading configuration file\r\n")
            self.assertEqual(site.stderr.decode(), (
                "velmorand: no httpd.cfg found (in ., ../etc and '{e}'), and the directory '{e}' does not "
                "exist: create it (mkdir '{e}') and put httpd.cfg there, or start from the tree's bin/\n"
            ).format(e=site.etc))
            site.etc.mkdir()  # for the site's own look at the logs

    def test_log_file_that_cannot_be_appended_is_warned_about(self):
        with Site(loglevel=2) as site:
            site.path("etc/error.log").mkdir()
            site.write("htdocs/a.txt", b"a\n")
            site.start()
            # Standard error has its own pipe: its text may trail "OK." a little.
            wait_until(lambda: site.stderr.endswith(b"\n"), 5)
            self.assertEqual(site.stderr.decode(),
                             "Warning: cannot open log file '%s/error.log' for appending: "
                             "Is a directory; its lines are lost\n" % site.etc)
            status, _, _ = split_response(site.request(b"GET /a.txt HTTP/1.0\r\n\r\n"))
            self.assertEqual(status, b"HTTP/1.0 200 OK")
            self.assertTrue(site.wait_access("127.0.0.1 - HTTP Request: GET /a.txt"))
            self.assertEqual(site.stop(), 0)
            # The error log is a folder here: whatever it would hold is lost.
            site.remove("etc/error.log")

    def test_logs_not_there_yet_are_no_warning_and_not_created(self):
        with Site(loglevel=-1) as site:
            site.start()
            self.assertEqual(site.stop(), 0)
            self.assertEqual(site.stderr, b"")
            self.assertEqual(sorted(p.name for p in site.etc.iterdir()), ["httpd.cfg"])


class FailureWhileServing(unittest.TestCase):
    def test_no_connection_thread_ends_the_process_with_status_1(self):
        # The address space is capped at what the server holds now, so the
        # first connection's thread cannot get its stack.
        if host_uses_address_sanitizer():
            self.skipTest("AddressSanitizer's own allocations fail before the server's")
        with Site() as site:
            site.expect_error(r"^htloop\(\) failed\.\.\.$")
            site.start()
            with open("/proc/%d/status" % site.pid) as status:
                held = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
            resource.prlimit(site.pid, resource.RLIMIT_AS, (held * 1024 + 4096, resource.RLIM_INFINITY))
            with site.connect() as s:
                s.sendall(b"GET / HTTP/1.0\r\n\r\n")
                self.assertEqual(site.wait_exit(10), 1)
            self.assertEqual(site.error_entries(), ["htloop() failed..."])


class Check(unittest.TestCase):
    def check(self, site, *args):
        r = run_host(["--check", *args], site.bin, timeout=30)
        return r.returncode, r.stdout.decode(), r.stderr.decode()

    def test_clean_configuration_passes_and_shows_every_value(self):
        with Site(maxconn=7) as site:
            rc, out, err = self.check(site)
            self.assertEqual((rc, err), (0, ""))
            base = str(site.root)
            self.assertEqual(out, (
                "velmorand: reading ../etc/httpd.cfg\n"
                'SERVER_BASE_DIR  = "{b}"\n'
                'SERVER_BIN_DIR   = "{b}/bin"\n'
                'SERVER_CGI_DIR   = "{b}/cgi-bin"\n'
                'SERVER_ETC_DIR   = "{b}/etc"\n'
                'SERVER_HTTP_DIR  = "{b}/htdocs"\n'
                'SERVER_LOGLEVEL  = "1"\n'
                'SERVER_HOSTNAME  = "127.0.0.1"\n'
                'SERVER_PORT      = "{p}"\n'
                'SERVER_MAXCONN   = "7"\n'
                'SERVER_MAXIDLE   = "120"\n'
                'SERVER_MIMETYPES = ""\n'
                'SERVER_HTTP_MODE = "classic"\n'
                'SERVER_LOGFORMAT = "classic"\n'
                "velmorand: configuration ../etc/httpd.cfg is ok (0 warnings)\n").format(
                    b=base, p=site.port))
            # Checking starts nothing and writes nothing.
            self.assertEqual(sorted(p.name for p in site.etc.iterdir()), ["httpd.cfg"])

    def test_every_mistake_is_reported_with_its_line(self):
        # Each line with what the check says of it, in order.
        lines = [
            ('\ufeffSERVER_HOSTNAME = "127.0.0.1"', ["error: line ignored: it begins with a UTF-8 byte-order "
                                                    "mark, invisible in most editors (save the file as UTF-8 "
                                                    "without it): 'SERVER_HOSTNAME"]),
            ('SERVER_HOSTNAME = "127.0.0.1"', []),
            ("# a comment", []),
            ("", []),
            (' SERVER_LOGLEVEL = "2"', ["error: line ignored: it does not begin with a letter"]),
            ('SERVER_PORT "8080"', ['error: line ignored: no "="']),
            ('server_port = "8080"', ["error: line ignored: unknown key 'server_port'"]),
            ('SERVER_MAXIDLE\t= "5"', ['error: line ignored: a tab before "="']),
            ('SERVER_PROT = "8080"', ["error: line ignored: unknown key 'SERVER_PROT'"]),
            ("SERVER_LOGLEVEL = 2", ["warning: value not in double quotes"]),
            ('SERVER_MAXIDLE = "99999"', ['error: SERVER_MAXIDLE "99999" is out of range -32768..32767: '
                                          'stored as -31073']),
            ('SERVER_MAXCONN = "5000"', ["warning: SERVER_MAXCONN is held to 1..1000: 1000"]),
            ('SERVER_MAXCONN = "30', ["warning: a double quote at one end of the value only "
                                      "(read without it): 'SERVER_MAXCONN = \"30'",
                                      "warning: SERVER_MAXCONN is set again: this line replaces line 12"]),
            ('SERVER_MAXCONN = 40"  ', ["warning: a double quote at one end of the value only",
                                        "warning: SERVER_MAXCONN is set again: this line replaces line 13"]),
            ('SERVER_MIMETYPES = ""', []),
            ('SERVER_MAXCONN = "20 slots"', ['error: SERVER_MAXCONN "20 slots" is not a whole number: read as 20',
                                             "warning: SERVER_MAXCONN is set again: this line replaces line 14"]),
            ('SERVER_PORT = "70000"', ['error: SERVER_PORT "70000" is not a number from 1 to 65535: '
                                       'the server does not start']),
            ('SERVER_HOSTNAME = "%s"' % ("h" * 70), ["error: SERVER_HOSTNAME value longer than 63 characters: cut",
                                                     "warning: SERVER_HOSTNAME is set again: this line "
                                                     "replaces line 2"]),
            ('SERVER_HOSTNAME = "127.0.0.1"', ["warning: SERVER_HOSTNAME is set again: this line replaces "
                                               "line 18"]),
            ('SERVER_LOGLEVEL = "debug"', ['error: SERVER_LOGLEVEL "debug" is not a whole number: read as 0',
                                           "warning: SERVER_LOGLEVEL is set again: this line replaces line 10"]),
            ('SERVER_MAXIDLE = "30"   # seconds', ["warning: text after the closing double quote is read as "
                                                   "part of the value (a value holds no comment): "
                                                   "'SERVER_MAXIDLE = \"30\"   # seconds'",
                                                   'error: SERVER_MAXIDLE "30\"   # seconds" is not a whole '
                                                   "number: read as 30",
                                                   "warning: SERVER_MAXIDLE is set again: this line replaces "
                                                   "line 11"]),
            ('SERVER_HTTP_MODE = "Standard"', ['error: SERVER_HTTP_MODE "Standard" is neither "classic" nor '
                                               '"standard": "classic" is in force']),
            ('SERVER_LOGFORMAT = "common"', ['error: SERVER_LOGFORMAT "common" is neither "classic" nor '
                                             '"combined": "classic" is in force']),
            ('SERVER_LOGFORMAT = "combined"', ["warning: SERVER_LOGFORMAT is set again: this line replaces "
                                               "line 23"]),
        ]
        with Site(raw_cfg="".join(text + "\n" for text, _ in lines)) as site:
            rc, out, _ = self.check(site)
            self.assertEqual(rc, 1)
            reports = [l for l in out.splitlines() if l.startswith(CFG + ":")]
            want = [(n, problem) for n, (_, problems) in enumerate(lines, 1) for problem in problems]
            self.assertEqual(len(reports), len(want), out)
            for report, (n, problem) in zip(reports, want):
                with self.subTest(line=n):
                    self.assertTrue(report.startswith("%s:%d: %s" % (CFG, n, problem)), report)
            self.assertIn('SERVER_LOGLEVEL  = "0"\n', out)
            self.assertIn('SERVER_MAXCONN   = "20"\n', out)
            self.assertIn('SERVER_MAXIDLE   = "30"\n', out)
            # The port line is refused: the server would not start, so it has no port.
            self.assertIn("SERVER_PORT      = none (line 17 is refused)\n", out)
            self.assertIn('SERVER_MIMETYPES = ""\n', out)
            self.assertIn('SERVER_HTTP_MODE = "classic"\n', out)
            self.assertIn('SERVER_LOGFORMAT = "combined"\n', out)
            self.assertIn("has 14 errors and 13 warnings\n", out)

    def test_the_check_shows_what_the_start_does(self):
        # Every line the check does not name as an error starts the server
        # with the values it shows; every line the start refuses, the check
        # names as an error.  {p} is a free port.
        rows = [
            'SERVER_PORT = "{p}"',
            'SERVER_PORT = "{p}"   # web',
            'SERVER_PORT = {p}',
            'SERVER_PORT = "\t{p}"',
            'SERVER_PORT = "+{p}"',
            'SERVER_PORT = "70000"',
            'SERVER_PORT = "0"',
            'SERVER_PORT = "{p}"\nSERVER_PORT = "{p}x"',
            'SERVER_PORT = "{p}x"\nSERVER_PORT = "{p}"',
            'SERVER_PORT = "{p}"\nSERVER_HOSTNAME = "127.0.0.1" # loopback',
            'SERVER_PORT = "{p}"\nSERVER_HOSTNAME = "localhost',
            'SERVER_PORT = "{p}"\nSERVER_HOSTNAME = "nonexistent.invalid"',
        ]
        for row in rows:
            port = free_port()
            text = row.format(p=port)
            with self.subTest(text), Site(raw_cfg='SERVER_HOSTNAME = "127.0.0.1"\n' + text + "\n") as site:
                site.expect_error("^ERROR: ")
                rc, out, _ = self.check(site)
                shown = dict(re.findall(r"^(SERVER_\w+) += (.*)$", out, re.M))
                errors = {int(n) for n in re.findall(r"^%s:(\d+): error: " % re.escape(CFG), out, re.M)}
                site.start(wait=False)
                started = site.wait_stdout(b"OK.\r\n", 10)
                if started:
                    self.assertEqual(site.stdout, BANNER + b"Binding to 'http://%s:%s/'...OK.\r\n" % (
                        shown["SERVER_HOSTNAME"].strip('"').encode(), shown["SERVER_PORT"].strip('"').encode()))
                    self.assertEqual(site.stop(), 0)
                else:
                    self.assertEqual(site.wait_exit(10), 1)
                    said = re.search(r" line (\d+)", site.stderr.decode())
                    self.assertIsNotNone(said, site.stderr)
                    self.assertIn(int(said.group(1)), errors, out)
                    self.assertEqual(rc, 1)

    def test_directories_hostname_and_media_types(self):
        cases = [
            ({"SERVER_ETC_DIR": "/nonexistent/etc"},
             "error: SERVER_ETC_DIR '/nonexistent/etc' is not a directory"),
            ({"SERVER_HTTP_DIR": "/nonexistent/htdocs"},
             "error: SERVER_HTTP_DIR '/nonexistent/htdocs' is not a directory"),
            ({"SERVER_HOSTNAME": "nonexistent.invalid"},
             "1: error: SERVER_HOSTNAME 'nonexistent.invalid' does not resolve"),
            ({"SERVER_MIMETYPES": "/nonexistent/mime.types"},
             "warning: SERVER_MIMETYPES '/nonexistent/mime.types' cannot be read"),
        ]
        for cfg, problem in cases:
            with self.subTest(cfg=cfg), Site(cfg=cfg) as site:
                rc, out, _ = self.check(site)
                self.assertEqual(rc, 0 if problem.startswith("warning") else 1, out)
                self.assertIn("\n%s:%s" % (CFG, problem) if problem[0].isdigit() else "\n%s: %s" % (CFG, problem),
                              out)

    def test_log_file_that_cannot_be_appended(self):
        with Site() as site:
            site.path("etc/access.log").mkdir()
            rc, out, _ = self.check(site)
            self.assertEqual(rc, 1, out)
            self.assertIn("\n%s: error: the log file %s/access.log cannot be opened for appending: "
                          "Is a directory\n" % (CFG, site.etc), out)

    def check_as_user(self, site, directory, mode):
        """--check with the owner's permission bits `mode` on a directory of
        the tree: (status, stdout, user name).  Root may do anything, so as
        root the check runs as nobody, the way an operator runs it as the
        service user, in a tree that nobody owns."""
        root = os.geteuid() == 0
        as_user = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] if root else []
        if root:
            site.root.chmod(0o755)
            for d in (site.bin, site.etc, site.htdocs, site.cgi_bin):
                os.chown(d, 65534, 65534)
        directory.chmod(mode << 6)
        try:
            r = subprocess.run([*as_user, host_binary(), "--check"], cwd=site.bin, stdin=subprocess.DEVNULL,
                               capture_output=True, timeout=30)
        finally:
            directory.chmod(0o755)
        self.assertEqual(r.stderr, b"")
        return r.returncode, r.stdout.decode(), "nobody" if root else pwd.getpwuid(os.geteuid()).pw_name

    def test_etc_not_writable(self):
        with Site() as site:
            rc, out, _ = self.check_as_user(site, site.etc, 0o5)
            self.assertEqual(rc, 1, out)
            self.assertIn("\n%s: error: SERVER_ETC_DIR '%s' is not writable (the logs are written there): "
                          "Permission denied\n" % (CFG, site.etc), out)

    def test_directories_the_user_cannot_search_or_read(self):
        cases = [
            ("htdocs", 0o6, "SERVER_HTTP_DIR '{d}' cannot be searched by {u} "
                            "(every page would be not found): Permission denied"),
            ("htdocs", 0o3, "SERVER_HTTP_DIR '{d}' cannot be read by {u} "
                            "(the index page of / would list nothing): Permission denied"),
            ("cgi-bin", 0o6, "SERVER_CGI_DIR '{d}' cannot be searched by {u} "
                             "(no program would run): Permission denied"),
        ]
        for name, mode, warning in cases:
            with self.subTest(name=name, mode=oct(mode)), Site() as site:
                directory = site.path(name)
                rc, out, user = self.check_as_user(site, directory, mode)
                self.assertEqual(rc, 0, out)
                self.assertIn("\n%s: warning: %s\n" % (CFG, warning.format(d=directory, u=user)), out)
                self.assertIn("is ok (1 warning)\n", out)

    def test_no_file_anywhere_is_an_error_and_nothing_is_written(self):
        # A plain start would write the defaults and serve port 80 of every
        # address; --strict refuses, and the check says so.
        with Site() as site:
            site.remove("etc/httpd.cfg")
            rc, out, _ = self.check(site)
            self.assertEqual(rc, 1, out)
            self.assertTrue(out.startswith(
                "{e}/httpd.cfg: error: no httpd.cfg found (in ., ../etc and '{e}'): write one there; a plain "
                "start would write the defaults and serve them (port 80 of every address), --strict does not "
                "start\n".format(e=site.etc)), out)
            self.assertIn('SERVER_PORT      = "80"\n', out)
            self.assertEqual(list(site.etc.iterdir()), [])
            site.etc.rmdir()
            rc, out, _ = self.check(site)
            self.assertEqual(rc, 1, out)
            self.assertIn("and the directory '{e}' does not exist: create it (mkdir '{e}') and write httpd.cfg "
                          "there\n".format(e=site.etc), out)
            site.etc.mkdir()

    def test_same_search_order_as_the_server(self):
        with Site() as site:
            site.write("bin/httpd.cfg", 'SERVER_PORT = "1234"\n')
            rc, out, _ = self.check(site)
            self.assertEqual(rc, 0, out)
            self.assertTrue(out.startswith("velmorand: reading httpd.cfg\n"), out)
            self.assertIn('SERVER_PORT      = "1234"\n', out)


UNIT = SOURCE / "deploy" / "velmorand.service"


def unit_start_arguments():
    """The arguments the shipped unit's ExecStart= gives the host."""
    starts = [l for l in UNIT.read_text().splitlines() if l.startswith("ExecStart=")]
    assert len(starts) == 1, starts
    argv = shlex.split(starts[0][len("ExecStart="):])
    assert argv[0] == "/usr/bin/velmorand", argv
    return argv[1:]


class StrictStart(unittest.TestCase):
    """--strict, as the shipped unit starts the host: a configuration in
    which --check finds an error never goes live; plain starts read it as
    before."""

    TYPOS = [
        ("misspelt key", "", 'SERVER_PROT = "8080"\n', 3, "unknown key 'SERVER_PROT' (keys are upper case, "
                                                         "like SERVER_PORT)"),
        ("lower-case key", "", 'server_port = "8080"\n', 3, "unknown key 'server_port' (keys are upper case, "
                                                           "like SERVER_PORT)"),
        ("tab before =", "", 'SERVER_MAXIDLE\t= "5"\n', 3,
         'a tab before "=" (only spaces may stand there): \'SERVER_MAXIDLE\t= "5"\''),
        ("byte-order mark", "\ufeff# settings\n", "", 1,
         "it begins with a UTF-8 byte-order mark, invisible in most editors (save the file as UTF-8 "
         "without it): '# settings'"),
    ]

    def test_the_unit_starts_strictly(self):
        self.assertEqual(unit_start_arguments(), ["--strict"])

    def test_typos_refuse_a_strict_start_and_a_plain_one_reads_on(self):
        port = free_port()
        for what, head, tail, line, finding in self.TYPOS:
            raw = head + 'SERVER_HOSTNAME = "127.0.0.1"\nSERVER_PORT = "%d"\n' % port + tail
            with self.subTest(what), Site(raw_cfg=raw, port=port) as site:
                for args in (unit_start_arguments(), ["--strict", "--daemon"]):
                    site.start(args, wait=False)
                    self.assertEqual(site.wait_exit(30), 1)
                    self.assertEqual(site.stdout, b"")
                    self.assertEqual(site.stderr.decode(), (
                        "{c}:{n}: error: line ignored: {f}\n"
                        "velmorand: not starting (--strict): configuration {c} has 1 error and 0 warnings\n"
                    ).format(c=CFG, n=line, f=finding))
                    self.assertIsNone(listening_pid(port))
                    self.assertFalse(site.path("etc/access.log").exists())

                site.start()
                # Standard error has its own pipe: its text may trail "OK." a little.
                wait_until(lambda: site.stderr.endswith(b"\n"), 5)
                self.assertEqual(site.stderr.decode(), "Warning: %s: 1 line ignored (the first: line %d); "
                                 "run 'velmorand --check' to see why\n" % (CFG, line))
                status, _, _ = split_response(site.request(b"GET / HTTP/1.0\r\n\r\n"))
                self.assertEqual(status, b"HTTP/1.0 200 OK")
                self.assertEqual(site.stop(), 0)

    def test_a_forgotten_file_never_goes_live(self):
        # A plain start would write the defaults and bind port 80 of every
        # address; a strict one writes nothing and binds nothing.
        with Site() as site:
            site.remove("etc/httpd.cfg")
            try:
                site.start(unit_start_arguments(), wait=False, netns=True)
            except NoNetns as e:
                self.skipTest(str(e))
            self.assertEqual(site.wait_exit(10), 1)
            self.assertEqual(site.stdout, b"")
            self.assertEqual(site.stderr.decode(), (
                "{e}/httpd.cfg: error: no httpd.cfg found (in ., ../etc and '{e}'): write one there; a plain "
                "start would write the defaults and serve them (port 80 of every address), --strict does not "
                "start\n"
                "velmorand: not starting (--strict): configuration {e}/httpd.cfg has 1 error and 0 warnings\n"
            ).format(e=site.etc))
            self.assertEqual(list(site.etc.iterdir()), [])

    def test_a_site_without_programs_starts_with_a_warning(self):
        with Site() as site:
            site.remove("cgi-bin")
            site.write("htdocs/a.txt", b"a\n")
            site.start(unit_start_arguments())
            wait_until(lambda: site.stderr.endswith(b"\n"), 5)
            self.assertEqual(site.stderr.decode(), "%s: warning: SERVER_CGI_DIR '%s' is not a directory (no "
                             "program would run): No such file or directory\n" % (CFG, site.cgi_bin))
            self.assertEqual(site.get(b"/a.txt").split(b"\r\n\r\n", 1)[1], b"a\n\r\n\r\n")
            self.assertEqual(site.stop(), 0)

    def test_warnings_are_said_and_the_server_starts(self):
        raw = 'SERVER_HOSTNAME = "127.0.0.1"\nSERVER_PORT = "%d"\nSERVER_LOGLEVEL = 2\n'
        port = free_port()
        with Site(raw_cfg=raw % port, port=port) as site:
            site.write("htdocs/a.txt", b"a\n")
            site.start(unit_start_arguments())
            wait_until(lambda: site.stderr.endswith(b"\n"), 5)
            self.assertEqual(site.stderr.decode(), "%s:3: warning: value not in double quotes (read as "
                             "written): 'SERVER_LOGLEVEL = 2'\n" % CFG)
            self.assertEqual(site.get(b"/a.txt").split(b"\r\n\r\n", 1)[1], b"a\n\r\n\r\n")
            self.assertTrue(site.wait_access("127.0.0.1 - HTTP Request: GET /a.txt"))
            self.assertEqual(site.stop(), 0)


def tgkill(pid, tid, sig):
    """Sends sig to one thread of a process: 1 when sent, 0 when the thread has ended."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.syscall(SYS_TGKILL, pid, tid, sig) == 0:
        return 1
    if ctypes.get_errno() == errno.ESRCH:
        return 0
    raise OSError(ctypes.get_errno(), "tgkill")


SYS_TGKILL = {"x86_64": 234, "aarch64": 131}.get(os.uname().machine)


def taking_threads(pid, sig):
    """The threads of a process that do not block sig now (a sanitizer's own
    threads always do, and its other threads for moments)."""
    tids = []
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                blocked = int(next(l for l in f if l.startswith("SigBlk:")).split()[1], 16)
        except (OSError, StopIteration):
            continue
        if not blocked & (1 << (sig - 1)):
            tids.append(int(tid))
    return tids

# The error-log line of a signal sent to reopen logs or to reload.
HABIT_LINE = ("%s ignored: the logs are opened for every line, so nothing needs reopening, and the "
              "configuration is read only at start")


class Signals(unittest.TestCase):
    """What each signal an operator sends does, in the foreground (exit
    status) and detached (the pid file)."""

    def detached(self, site):
        """Starts the site with --daemon and a pid file: (pid, pid file)."""
        pidfile = site.root / "velmorand.pid"
        site.start(["--daemon", "--pidfile", str(pidfile)], wait=False)
        self.assertEqual(site.wait_exit(10), 0)
        pid = int(pidfile.read_text())
        self.addCleanup(self.kill_if_alive, pid)
        self.assertEqual(wait_until(lambda: listening_pid(site.port), 5), pid)
        return pid, pidfile

    @staticmethod
    def kill_if_alive(pid):
        if pid_alive(pid):
            os.kill(pid, signal.SIGKILL)

    def stop_lines(self, site):
        return [m for _, m in site.access_entries() if m == "Stopping " + SERVER_STRING]

    def test_term_int_and_quit_stop_with_the_stop_line(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGQUIT):
            with self.subTest(sig.name, mode="foreground"), Site() as site:
                site.start()
                self.assertEqual(site.stop(sig), 0)
                self.assertEqual(self.stop_lines(site), ["Stopping " + SERVER_STRING])
                self.assertIsNone(listening_pid(site.port))
            with self.subTest(sig.name, mode="detached"), Site() as site:
                pid, pidfile = self.detached(site)
                os.kill(pid, sig)
                self.assertTrue(wait_until(lambda: not pid_alive(pid), 10))
                self.assertFalse(pidfile.exists())
                self.assertEqual(self.stop_lines(site), ["Stopping " + SERVER_STRING])

    def test_usr1_and_usr2_are_logged_while_a_download_goes_on(self):
        # Each signal goes to every thread of the server that takes it, the
        # one sending the file included: none of them may cut the download.
        blob = os.urandom(4 << 20)
        with Site() as site:
            for name in ("SIGUSR1", "SIGUSR2"):
                site.expect_error("^%s$" % re.escape(HABIT_LINE % name))
            site.write("htdocs/big.bin", blob)
            site.start()
            with site.connect(timeout=30, rcvbuf=4096) as s:
                s.sendall(b"GET /big.bin HTTP/1.0\r\n\r\n")
                got = s.recv(65536)
                sent = {}
                for sig in (signal.SIGUSR1, signal.SIGUSR2):
                    # A thread being started (glibc starts it with every
                    # signal blocked) or starting another blocks them all
                    # for a moment: look again until one takes the signal.
                    threads = wait_until(lambda: taking_threads(site.pid, sig), 10)
                    sent[sig] = sum(tgkill(site.pid, tid, sig) for tid in threads)
                rest, closed = recv_until_close(s, 60)
            self.assertTrue(closed)
            self.assertTrue(all(sent.values()), sent)
            sent = sum(sent.values())
            # ThreadSanitizer runs a handler only once its thread leaves its wait.
            self.assertTrue(wait_until(lambda: len(site.error_entries()) == sent, 20), site.error_log())
            _, headers, body = split_response(got + rest)
            self.assertEqual(body, blob + b"\r\n\r\n")
            self.assertIsNone(site.proc.poll())
            status, _, _ = split_response(site.request(b"GET /big.bin HTTP/1.0\r\n\r\n", timeout=30))
            self.assertEqual(status, b"HTTP/1.0 200 OK")
            self.assertEqual(set(site.error_entries()), {HABIT_LINE % "SIGUSR1", HABIT_LINE % "SIGUSR2"})
            self.assertEqual(site.stop(), 0)

    def test_hangup_ends_a_foreground_server_and_is_ignored_by_a_detached_one(self):
        with Site() as site:
            site.start()
            self.assertEqual(site.stop(signal.SIGHUP), -signal.SIGHUP)
            self.assertEqual(self.stop_lines(site), [])
        with Site() as site:
            site.expect_error("^%s$" % re.escape(HABIT_LINE % "SIGHUP"))
            site.write("htdocs/a.txt", b"a\n")
            pid, pidfile = self.detached(site)
            os.kill(pid, signal.SIGHUP)
            self.assertTrue(site.wait_error(HABIT_LINE % "SIGHUP"))
            status, _, _ = split_response(site.request(b"GET /a.txt HTTP/1.0\r\n\r\n"))
            self.assertEqual(status, b"HTTP/1.0 200 OK")
            self.assertTrue(pid_alive(pid))
            self.assertEqual(pidfile.read_text(), "%d\n" % pid)
            os.kill(pid, signal.SIGTERM)
            self.assertTrue(wait_until(lambda: not pid_alive(pid), 10))
            self.assertFalse(pidfile.exists())
            self.assertEqual(self.stop_lines(site), ["Stopping " + SERVER_STRING])


class Directories(unittest.TestCase):
    def test_chdir_runs_the_tree_from_anywhere(self):
        for option in ("-C", "--chdir"):
            with self.subTest(option=option), Site() as site:
                site.write("htdocs/a.txt", b"a\n")
                r = run_host([option, str(site.bin), "--check"], "/", timeout=30)
                self.assertEqual(r.returncode, 0, r.stdout)
                site.start([option, str(site.bin)])
                status, _, _ = split_response(site.request(b"GET /a.txt HTTP/1.0\r\n\r\n"))
                self.assertEqual(status, b"HTTP/1.0 200 OK")
                self.assertEqual(site.stop(), 0)

    def test_chdir_to_a_missing_directory(self):
        r = run_host(["-C", "/nonexistent/bin"], "/", timeout=10)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(r.stderr, b"velmorand: cannot change to '/nonexistent/bin': "
                                   b"No such file or directory\n")

    def test_refuses_a_tree_at_the_root(self):
        # Started in /tmp the tree would be /: nothing is read or written.
        for args, cwd in (([], "/tmp"), (["--check"], "/tmp"), (["-C", "/"], "/tmp")):
            with self.subTest(args=args):
                r = run_host(args, cwd, timeout=10)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, b"")
                self.assertRegex(r.stderr.decode(),
                                 r"^velmorand: refusing to start in '/(tmp)?': its parent is '/'.*\n"
                                 r"Start it from the tree's bin/ directory .* or use --chdir ")


class PidFile(unittest.TestCase):
    def test_written_after_detaching_and_removed_on_stop(self):
        with Site() as site:
            pidfile = site.root / "run" / "velmorand.pid"
            pidfile.parent.mkdir()
            site.start(["--daemon", "--pidfile", str(pidfile)], wait=False)
            self.assertEqual(site.wait_exit(10), 0)
            # The parent exits only once the file is there.
            pid = int(pidfile.read_text())
            self.assertEqual(pidfile.read_text(), "%d\n" % pid)
            self.assertNotEqual(pid, site.proc.pid)
            try:
                self.assertEqual(wait_until(lambda: listening_pid(site.port), 5), pid)
                site.expect_error(r"^127\.0\.0\.1 - Incorrect function call '/x'$")
                status, _, _ = split_response(site.request(b"GET /x HTTP/1.0\r\n\r\n"))
                self.assertEqual(status, b"HTTP/1.0 200 OK")
            finally:
                os.kill(pid, signal.SIGTERM)
                gone = wait_until(lambda: not pid_alive(pid), 10)
                if not gone:
                    os.kill(pid, signal.SIGKILL)
            self.assertTrue(gone)
            self.assertFalse(pidfile.exists())
            self.assertEqual(site.access_entries()[-1], (0, "Stopping " + SERVER_STRING))

    def test_unwritable_pid_file_fails_the_start(self):
        with Site() as site:
            site.start(["--daemon", "--pidfile", "/nonexistent/velmorand.pid"], wait=False)
            self.assertEqual(site.wait_exit(10), 1)
            self.assertIn(b"velmorand: cannot write the pid file '/nonexistent/velmorand.pid': "
                          b"No such file or directory\n", site.stderr)
            self.assertTrue(wait_until(lambda: listening_pid(site.port) is None, 5))

    def test_pidfile_needs_daemon(self):
        with Site() as site:
            for args in (["--pidfile", "x.pid"], ["--daemon", "--pidfile"], ["--check", "--daemon"],
                         ["--check", "--strict"]):
                with self.subTest(args=args):
                    r = run_host(args, site.bin)
                    self.assertEqual(r.returncode, 2)
                    self.assertRegex(r.stderr, rb"^velmorand: [^\n]+\nUsage: velmorand")
            self.assertFalse(site.path("bin/x.pid").exists())


MIME_TYPES = """\
# type            extensions
text/javascript   js mjs
image/svg+xml     svg svgz
application/wasm\twasm
text/x-other      html mp3
application/x-late js
"""


class MediaTypes(unittest.TestCase):
    FILES = ("a.js", "b.svg", "c.wasm", "d.html", "e.mp3", "f.JS", "g.unknown", "noext", "h.mjs")

    def site_with(self, cfg):
        site = Site(cfg=cfg)
        site.open()
        self.addCleanup(site.close)
        for name in self.FILES:
            site.write("htdocs/" + name, b"x\n")
        return site

    def types(self, site):
        return {name: content_type(site, "/" + name).decode() for name in self.FILES}

    def test_file_extends_the_table_for_its_misses_only(self):
        site = self.site_with({"SERVER_MIMETYPES": "../etc/mime.types"})
        site.write("etc/mime.types", MIME_TYPES)
        site.start()
        self.assertEqual(self.types(site), {
            "a.js": "text/javascript",           # the first line naming js wins
            "b.svg": "image/svg+xml",
            "c.wasm": "application/wasm",
            "d.html": "text/html",               # the built-in rows keep their answers
            "e.mp3": "video/mpeg",
            "f.JS": "application/octet-stream",  # case-sensitive, as the table
            "g.unknown": "application/octet-stream",
            "noext": "text/plain",
            "h.mjs": "text/javascript",
        })
        self.assertEqual(site.stop(), 0)
        self.assertEqual(site.stderr, b"")

    def test_without_the_key_answers_stay(self):
        site = self.site_with({})
        site.start()
        got = self.types(site)
        self.assertEqual(got["a.js"], "application/octet-stream")
        self.assertEqual(got["b.svg"], "application/octet-stream")
        self.assertEqual(got["d.html"], "text/html")
        self.assertEqual(site.stop(), 0)

    def test_missing_file_warns_and_serves_with_the_table(self):
        site = self.site_with({"SERVER_MIMETYPES": "/nonexistent/mime.types"})
        warning = ("WARNING: cannot read SERVER_MIMETYPES file '/nonexistent/mime.types': "
                   "No such file or directory")
        site.expect_error("^%s$" % re.escape(warning))
        site.start()
        wait_until(lambda: site.stderr.endswith(b"\n"), 5)
        self.assertEqual(site.stderr.decode(),
                         "Warning: cannot read SERVER_MIMETYPES file '/nonexistent/mime.types': "
                         "No such file or directory; using the built-in media types\n")
        self.assertEqual(site.error_entries(), [warning])
        self.assertEqual(self.types(site)["a.js"], "application/octet-stream")
        self.assertEqual(site.stop(), 0)

    def test_the_systems_mime_types(self):
        if not os.path.isfile("/etc/mime.types"):
            self.skipTest("/etc/mime.types is not installed (Debian package media-types)")
        site = self.site_with({"SERVER_MIMETYPES": "/etc/mime.types"})
        site.start()
        got = self.types(site)
        self.assertEqual(got["c.wasm"], "application/wasm")
        self.assertEqual(got["b.svg"], "image/svg+xml")
        self.assertEqual(got["e.mp3"], "video/mpeg")
        self.assertEqual(site.stop(), 0)


if __name__ == "__main__":
    unittest.main()
