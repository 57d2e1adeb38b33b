"""Start-up and stopping of the host: progress lines, configuration file,
failure texts, signals, exit statuses and the host's own options."""

import os
import resource
import signal
import subprocess
import time
import unittest

from harness import (SERVER_STRING, NoNetns, Site, free_port, host_binary, listening_pid, pid_alive, run_host,
                     signed16, split_response, wait_until)

BANNER = b"Velmorand 0.5.1\r\n"


def binding_line(host, port):
    return b"Binding to 'http://%s:%d/'...OK.\r\n" % (host.encode(), signed16(port))


class StartupLines(unittest.TestCase):
    def test_banner_binding_and_ok(self):
        # The port is printed as it is, also above 32767.
        for low, high in ((20000, 32767), (32768, 60999)):
            port = free_port(low, high)
            with self.subTest(port=port), Site(port=port).expect_not_found() as site:
                site.start()
                self.assertEqual(site.stdout, BANNER + binding_line("127.0.0.1", port))
                status, _, _ = split_response(site.request(b"GET /x HTTP/1.0\r\n\r\n"))
                self.assertEqual(status, b"HTTP/1.0 200 OK")
                self.assertEqual(site.stop(), 0)
                # Nothing is printed during normal operation or when stopping.
                self.assertEqual(site.stdout, BANNER + binding_line("127.0.0.1", port))
                self.assertEqual(site.stderr, b"")

    def test_hostname_any_in_any_case(self):
        # "any" in any letter case binds every address without a name lookup;
        # run in a private network namespace so nothing outside loopback opens.
        for name in ("any", "ANY", "aNy"):
            with self.subTest(name=name), Site(cfg={"SERVER_HOSTNAME": name}) as site:
                try:
                    site.start(netns=True)
                except NoNetns as e:
                    self.skipTest("no network namespace: %s" % e)
                self.assertEqual(site.stdout, BANNER + binding_line(name, site.port))
                self.assertEqual(site.stop(), 0)

    def test_hostname_is_resolved(self):
        with Site(cfg={"SERVER_HOSTNAME": "localhost"}).expect_not_found() as site:
            site.start()
            self.assertEqual(site.stdout, BANNER + binding_line("localhost", site.port))
            status, _, _ = split_response(site.request(b"GET /x HTTP/1.0\r\n\r\n"))
            self.assertEqual(status, b"HTTP/1.0 200 OK")
            self.assertEqual(site.stop(), 0)

    def test_hostname_that_does_not_resolve(self):
        with Site(cfg={"SERVER_HOSTNAME": "nonexistent.invalid"}) as site:
            site.expect_error(r'^ERROR: SERVER_HOSTNAME "nonexistent\.invalid" in \.\./etc/httpd\.cfg line 1 ')
            site.start(wait=False)
            # A start-up failure exits with status 1, its text unchanged.
            self.assertEqual(site.wait_exit(30), 1)
            self.assertEqual(site.stdout, BANNER + b"Binding to 'http://nonexistent.invalid:%d/'..."
                             b"DNS Lookup failure.\r\n" % signed16(site.port))

    def test_httpd_cfg_in_working_directory_wins(self):
        # Candidate 1 ("httpd.cfg" beside the program) is read before etc/httpd.cfg.
        with Site() as site:
            other = free_port()
            site.write("bin/httpd.cfg", 'SERVER_HOSTNAME = "127.0.0.1"\nSERVER_PORT = "%d"\n' % other)
            site.start()
            self.assertEqual(site.stdout, BANNER + binding_line("127.0.0.1", other))
            self.assertEqual(site.stop(), 0)


class TooFewDescriptors(unittest.TestCase):
    def test_what_the_server_needs_to_serve_is_made_before_ok(self):
        # Descriptors are numbered from the lowest free one, so a limit at
        # the number one of the accept loop's eventfds gets in a running
        # server leaves no room for that eventfd: a failed start, never a
        # server that says "OK." and then cannot wait for anything.
        with Site() as site:
            site.start()
            fds = "/proc/%d/fd" % site.pid
            held = {int(n): os.readlink(os.path.join(fds, n)) for n in os.listdir(fds)}
        eventfds = sorted(n for n, target in held.items() if target == "anon_inode:[eventfd]")
        self.assertEqual(len(eventfds), 2, held)
        for nofile in eventfds:
            with self.subTest(nofile=nofile), Site() as site:
                site.expect_error(r"^eventfd\(\) error$")
                site.start(nofile=nofile, wait=False)
                self.assertEqual(site.wait_exit(10), 1)
                self.assertEqual(site.stdout, BANNER + b"Binding to 'http://127.0.0.1:%d/'..." % site.port)
                self.assertTrue(site.stderr.endswith(b"\neventfd() failed: Too many open files\n"),
                                site.stderr)
        # With room for what it holds (and some to spare for a sanitizer's
        # own), the same server starts and stops.
        with Site() as site:
            site.start(nofile=max(held) + 16)
            self.assertEqual(site.stop(), 0)


class ConfigurationCreation(unittest.TestCase):
    def test_new_file_written_with_derived_directories(self):
        # No httpd.cfg anywhere: the defaults (host "any", port 80) are written to
        # etc/httpd.cfg.  Port 80 on every address is bound inside a private
        # network namespace, so the test never touches the machine's port 80.
        with Site() as site:
            site.remove("etc/httpd.cfg")
            try:
                site.start(netns=True)
            except NoNetns as e:
                self.skipTest("no network namespace: %s" % e)
            self.assertEqual(
                site.stdout,
                BANNER + b"Creating configuration file...done.\n" + binding_line("any", 80))
            base = str(site.root)
            expected = (
                "# This file contains system settings for Velmorand.\n\n"
                'SERVER_BASE_DIR = "%s"\n'
                'SERVER_BIN_DIR  = "%s/bin"\n'
                'SERVER_CGI_DIR  = "%s/cgi-bin"\n'
                'SERVER_ETC_DIR  = "%s/etc"\n'
                'SERVER_HTTP_DIR = "%s/htdocs"\n'
                'SERVER_LOGLEVEL = "1"\n'
                'SERVER_HOSTNAME = "any"\n'
                'SERVER_PORT     = "80"\n'
                'SERVER_MAXCONN  = "50"\n'
                'SERVER_MAXIDLE  = "120"\n') % ((base,) * 5)
            self.assertEqual(site.path("etc/httpd.cfg").read_text(), expected)
            self.assertEqual(site.access_entries(),
                             [(1, "Creating configuration file..."),
                              (0, "Starting " + SERVER_STRING)])
            self.assertEqual(site.stop(), 0)

            # A second start reads the new file and creates nothing.
            site.start(netns=True)
            self.assertEqual(site.stdout, BANNER + binding_line("any", 80))
            self.assertEqual(site.path("etc/httpd.cfg").read_text(), expected)
            self.assertEqual(site.stop(), 0)
            self.assertEqual([m for _, m in site.access_entries()].count(
                "Creating configuration file..."), 1)

    def test_failed_write_leaves_no_file_and_ends_the_start(self):
        # A file size limit below the new file's size, above a log line's:
        # the write fails (SIGXFSZ, the signal at the limit, must not end the
        # host).  The start says why and exits 1 (the next start would read
        # a truncated file otherwise), and no part of the file stays behind,
        # neither under its name nor under a temporary one.
        limit = 300

        def limited():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        with Site().expect_error(r"^ERROR: Could not write configuration file "
                                 r"'.*/etc/httpd\.cfg': File too large$") as site:
            site.remove("etc/httpd.cfg")
            self.assertGreater(5 * len(str(site.root)) + 200, limit)  # the file would be larger
            done = subprocess.run([host_binary()], cwd=site.bin, stdin=subprocess.DEVNULL,
                                  capture_output=True, timeout=10, preexec_fn=limited)
            self.assertEqual(done.returncode, 1)
            self.assertEqual(done.stdout, BANNER + b"Creating configuration file...failed: File too large\n"
                             b"\r\nError reading configuration file\r\n")
            self.assertEqual(sorted(p.name for p in site.etc.iterdir()), ["access.log", "error.log"])
            self.assertEqual(site.access_entries(), [(1, "Creating configuration file...")])
            self.assertEqual(len(site.error_entries()), 1)

    def test_missing_etc_directory(self):
        with Site() as site:
            site.remove("etc")
            site.start(wait=False)
            self.assertEqual(site.wait_exit(10), 1)
            self.assertEqual(site.stdout, BANNER + b"\r\nError reading configuration file\r\n")
            self.assertFalse(site.path("etc").exists())
            self.assertEqual(sorted(p.name for p in site.root.rglob("*")),
                             ["bin", "cgi-bin", "htdocs"])


class Stopping(unittest.TestCase):
    def test_signal_writes_stop_line_and_host_exits_zero(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig=sig.name), Site() as site:
                site.start()
                self.assertEqual(site.stop(sig), 0)
                self.assertEqual(site.access_entries(),
                                 [(0, "Starting " + SERVER_STRING),
                                  (0, "Stopping " + SERVER_STRING)])
                with self.assertRaises(ConnectionRefusedError):
                    site.connect(2)

    def test_stop_while_clients_are_connected(self):
        # Connections waiting for their clients' heads are not waited for: the
        # host exits at once, also when every slot is taken and more clients
        # wait to be accepted.  The idle limit is far above the stop's wait, so
        # no slot frees meanwhile.
        for maxconn, clients in ((None, 1), (2, 3)):
            with self.subTest(maxconn=maxconn, clients=clients), \
                    Site(maxconn=maxconn, maxidle=60) as site:
                site.start()
                held = [site.connect() for _ in range(clients)]
                try:
                    for s in held:
                        s.sendall(b"GET /x HTTP/1.0\r\n")
                    time.sleep(0.3)
                    self.assertEqual(site.stop(timeout=10), 0)
                finally:
                    for s in held:
                        s.close()
                self.assertEqual(site.access_entries()[-1], (0, "Stopping " + SERVER_STRING))


class HostOptions(unittest.TestCase):
    def test_version_help_and_bad_argument(self):
        with Site() as site:
            version = run_host(["--version"], site.bin)
            self.assertEqual(version.returncode, 0)
            self.assertIn(SERVER_STRING.encode(), version.stdout)

            helptext = run_host(["--help"], site.bin)
            self.assertEqual(helptext.returncode, 0)
            self.assertIn(b"--daemon", helptext.stdout)

            # What is wrong is named first, then the usage follows.
            drain = "--drain takes a number of seconds from 0 to 86400, not '%s'"
            for bad, said in ((["--bogus"], "unknown option '--bogus'"), (["extra"], "unknown option 'extra'"),
                              (["--daemon", "-x"], "unknown option '-x'"), (["--drain"], "--drain needs a value"),
                              (["--drain", "x"], drain % "x"), (["--drain", "-1"], drain % "-1"),
                              (["--drain", "5s"], drain % "5s"), (["--drain", "86401"], drain % "86401"),
                              (["--chdir"], "--chdir needs a value"),
                              (["--pidfile", "p"], "--pidfile goes with --daemon"),
                              (["--check", "--strict"], "--check goes with no --daemon or --strict")):
                with self.subTest(args=bad):
                    r = run_host(bad, site.bin)
                    self.assertEqual(r.returncode, 2)
                    self.assertEqual(r.stdout, b"")
                    self.assertEqual(r.stderr, b"velmorand: %s\n%s" % (said.encode(), helptext.stdout))
            # None of these started a server: no log was written.
            self.assertFalse(site.path("etc/access.log").exists())

    def test_daemon_detaches_after_startup(self):
        with Site(loglevel=2).expect_not_found() as site:
            site.start(["--daemon"], wait=False)
            # The process we started exits once the server listens; the detached
            # child serves.  Start-up lines still reached our terminal first.
            self.assertEqual(site.wait_exit(10), 0)
            self.assertEqual(site.stdout, BANNER + binding_line("127.0.0.1", site.port))
            pid = wait_until(lambda: listening_pid(site.port), 5)
            self.assertIsNotNone(pid, "nothing listens after --daemon")
            try:
                self.assertEqual(os.readlink("/proc/%d/cwd" % pid), str(site.bin))
                self.assertEqual(os.path.realpath("/proc/%d/exe" % pid),
                                 os.path.realpath(site.proc.args[0]))
                status, _, _ = split_response(site.request(b"GET /x HTTP/1.0\r\n\r\n"))
                self.assertEqual(status, b"HTTP/1.0 200 OK")
                # daemon(0, 0) points the standard streams at /dev/null.
                for fd in (0, 1, 2):
                    self.assertEqual(os.readlink("/proc/%d/fd/%d" % (pid, fd)), "/dev/null")
            finally:
                os.kill(pid, signal.SIGTERM)
                gone = wait_until(lambda: not pid_alive(pid), 10)
                if not gone:
                    os.kill(pid, signal.SIGKILL)
            self.assertTrue(gone, "daemon did not stop on SIGTERM")
            self.assertEqual(site.access_entries()[-1], (0, "Stopping " + SERVER_STRING))


if __name__ == "__main__":
    unittest.main()
