"""Socket activation: the host serves on a listening socket passed the way
systemd passes one (descriptor 3, LISTEN_FDS, LISTEN_PID) instead of binding
the configured port, refuses anything that is not a listening IPv4 TCP
socket, hides the socket from CGI programs, and a stop leaves the socket
listening, so that a server started on it next takes the clients queued
meanwhile: no client is refused across a restart."""

import errno
import os
import pathlib
import shlex
import shutil
import signal
import socket
import subprocess
import threading
import time
import unittest

from harness import (HOST, Site, free_port, host_binary, listening_pid, recv_until_close, split_response, wait_until)

PAGE = b"passed\n"


def listening_socket(port=None, family=socket.AF_INET, kind=socket.SOCK_STREAM, listen=True):
    """A socket as a socket unit makes one: bound to the loopback, listening."""
    s = socket.socket(family, kind)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("::1" if family == socket.AF_INET6 else HOST, port if port is not None else free_port()))
    if listen and kind == socket.SOCK_STREAM:
        s.listen(128)
    return s


def fetch(port, path=b"/a.txt", timeout=10):
    """One request on a new connection: (status, body), or the OSError."""
    try:
        with socket.create_connection((HOST, port), timeout=timeout) as s:
            s.sendall(b"GET %s HTTP/1.0\r\n\r\n" % path)
            data, _ = recv_until_close(s, timeout)
    except OSError as e:
        return e
    try:
        status, _, body = split_response(data)
    except AssertionError:  # not a whole response: what came instead
        return data
    return status, body


def with_page(site):
    site.write("htdocs/a.txt", PAGE)
    return site


class PassedSocket(unittest.TestCase):
    def test_serves_on_the_passed_socket_and_binds_nothing(self):
        with listening_socket() as sock, Site() as site:
            port = sock.getsockname()[1]
            with_page(site)
            site.write("cgi-bin/seen.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                       "env | grep '^LISTEN_'; for f in /proc/$$/fd/*; do readlink $f; done | grep -c socket\n"
                       "exit 0\n",
                       mode=0o755)
            site.start(listener=sock)
            self.assertEqual(fetch(port), (b"HTTP/1.0 200 OK", PAGE + b"\r\n\r\n"))
            # The configured port is not bound; the operator hears which decides.
            self.assertIsNone(listening_pid(site.port))
            wait_until(lambda: site.stderr.endswith(b"\n"), 5)
            self.assertEqual(site.stderr.decode(), "Warning: serving on the socket the service manager passed, "
                             "%s:%d; SERVER_PORT %d is not used (the socket unit's ListenStream= decides)\n"
                             % (HOST, port, site.port))
            # A program inherits neither the variables nor the descriptor.
            self.assertEqual(fetch(port, b"/cgi-bin/seen.cgi"), (b"HTTP/1.0 200 OK", b"0\n"))
            self.assertEqual(site.stop(), 0)
            # The stop leaves the socket listening, with what it queued meanwhile.
            with socket.create_connection((HOST, port), timeout=5) as waiting:
                waiting.sendall(b"GET /a.txt HTTP/1.0\r\n\r\n")
                site.start(listener=sock)
                data, _ = recv_until_close(waiting, 10)
            self.assertEqual(split_response(data)[2], PAGE + b"\r\n\r\n")
            self.assertEqual(site.stop(), 0)

    def test_the_same_port_as_configured_is_no_warning(self):
        with Site() as site, listening_socket(site.port) as sock:
            with_page(site)
            site.start(listener=sock)
            self.assertEqual(fetch(site.port), (b"HTTP/1.0 200 OK", PAGE + b"\r\n\r\n"))
            self.assertEqual(site.stop(), 0)
            self.assertEqual(site.stderr, b"")

    def test_what_is_not_a_listening_tcp_socket_refuses_the_start(self):
        why = "velmorand: descriptor 3, passed by the service manager (LISTEN_FDS), cannot be served on: %s\n"
        unlistened = listening_socket(listen=False)
        datagram = listening_socket(kind=socket.SOCK_DGRAM)
        ipv6 = listening_socket(family=socket.AF_INET6)
        pipe_r, pipe_w = os.pipe()
        self.addCleanup(lambda: [s.close() for s in (unlistened, datagram, ipv6)])
        self.addCleanup(os.close, pipe_r)
        self.addCleanup(os.close, pipe_w)
        cases = [
            ("not listening", unlistened, why % "it does not listen"),
            ("datagram", datagram, why % "it is not a TCP stream socket (ListenStream=)"),
            ("IPv6", ipv6, why % "it is not an IPv4 socket (ListenStream=0.0.0.0:PORT or ADDRESS:PORT)"),
            ("a pipe", pipe_r, why % "it is not a socket"),
        ]
        for what, passed, said in cases:
            with self.subTest(what), Site() as site:
                site.start(["--strict"], listener=passed, wait=False)
                self.assertEqual(site.wait_exit(10), 1)
                self.assertEqual((site.stdout, site.stderr.decode()), (b"", said))
                self.assertFalse(site.path("etc/access.log").exists())

    def test_two_sockets_refuse_the_start(self):
        with Site() as site:
            r = subprocess.run(["/bin/sh", "-c", 'LISTEN_PID=$$ LISTEN_FDS=2; export LISTEN_PID LISTEN_FDS; '
                                'exec "$0" --strict', host_binary()],
                               cwd=site.bin, capture_output=True, timeout=10)
            self.assertEqual((r.returncode, r.stdout), (1, b""))
            self.assertEqual(r.stderr.decode(), "velmorand: the service manager passed LISTEN_FDS=2 sockets; the "
                             "server serves on one (one ListenStream= in the socket unit)\n")

    def test_variables_meant_for_another_process_are_dropped(self):
        # LISTEN_PID of another process: nothing was passed to this one, it
        # binds as configured, and its programs see no LISTEN_ variable.
        with Site() as site:
            site.write("cgi-bin/seen.cgi", "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                       "env | grep -c '^LISTEN_'\nexit 0\n", mode=0o755)
            site.start(env=dict(os.environ, LISTEN_PID="1", LISTEN_FDS="1"))
            self.assertEqual(fetch(site.port, b"/cgi-bin/seen.cgi"), (b"HTTP/1.0 200 OK", b"0\n"))
            self.assertEqual(site.stop(), 0)

    def test_systemd_socket_activate_starts_it_on_first_connection(self):
        launcher = shutil.which("systemd-socket-activate")
        if launcher is None:
            self.skipTest("systemd-socket-activate is not installed (Debian package systemd)")
        port = free_port()
        with Site() as site:
            with_page(site)
            proc = subprocess.Popen([launcher, "-l", "%s:%d" % (HOST, port), host_binary(), "--strict"],
                                    cwd=site.bin, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.PIPE, start_new_session=True)
            try:
                self.assertTrue(wait_until(lambda: listening_pid(port) == proc.pid, 10))
                self.assertEqual(fetch(port), (b"HTTP/1.0 200 OK", PAGE + b"\r\n\r\n"))
                # The host runs in the launcher's place, under its process id.
                self.assertEqual(os.path.realpath("/proc/%d/exe" % proc.pid), os.path.realpath(host_binary()))
            finally:
                proc.terminate()
                proc.wait(10)
                proc.stderr.close()
            self.assertEqual(proc.returncode, 0)
            self.assertEqual(site.access_entries()[-1], (0, "Stopping Velmorand 0.5.1"))


UNIT = pathlib.Path(__file__).resolve().parents[2] / "deploy" / "velmorand.service"


def reload_commands():
    """The ExecReload= lines of the shipped unit, in order, as argument lists."""
    lines = [l[len("ExecReload="):] for l in UNIT.read_text().splitlines() if l.startswith("ExecReload=")]
    return [shlex.split(l) for l in lines]


class Reload(unittest.TestCase):
    """systemctl reload runs the unit's ExecReload= lines in order, stopping
    at the first that fails: the check of the new file as the service user,
    then the restart (as root, "+"), which the socket keeps refusal-free."""

    def test_the_unit_checks_before_it_restarts(self):
        commands = reload_commands()
        self.assertEqual(commands, [["/usr/bin/velmorand", "--check"],
                                    ["+/usr/bin/systemctl", "--no-block", "restart", "%n"]])

    def test_a_bad_new_file_leaves_the_server_alone_and_says_why(self):
        check = reload_commands()[0]
        with listening_socket() as sock, Site() as site:
            port = sock.getsockname()[1]
            with_page(site)
            site.start(listener=sock)
            good = site.path("etc/httpd.cfg").read_text()
            site.write("etc/httpd.cfg", good + 'SERVER_PROT = "8081"\n')
            r = subprocess.run([host_binary(), *check[1:]], cwd=site.bin, capture_output=True, text=True,
                               timeout=30)
            self.assertEqual(r.returncode, 1)
            self.assertIn("../etc/httpd.cfg:3: error: line ignored: unknown key 'SERVER_PROT'", r.stdout)
            # No restart followed: the server that runs is the one started.
            self.assertEqual(fetch(port), (b"HTTP/1.0 200 OK", PAGE + b"\r\n\r\n"))
            self.assertIsNone(site.proc.poll())
            site.write("etc/httpd.cfg", good)
            r = subprocess.run([host_binary(), *check[1:]], cwd=site.bin, capture_output=True, text=True,
                               timeout=30)
            self.assertEqual(r.returncode, 0, r.stdout)
            self.assertEqual(site.stop(), 0)


class FirstRequestAtTheStop(unittest.TestCase):
    """A client that connected just before a stop has its request on the
    way: the draining stop gives it a moment to arrive and answers it, on a
    socket of the server's own as on one handed over.  One that never asks
    does not hold the stop."""

    def test_a_request_sent_just_after_the_stop_is_answered(self):
        for passed in (False, True):
            with self.subTest(passed=passed), listening_socket() as sock, Site(loglevel=4) as site:
                with_page(site)
                site.start(listener=sock if passed else None)
                port = sock.getsockname()[1] if passed else site.port
                with socket.create_connection((HOST, port), timeout=10) as s, \
                        socket.create_connection((HOST, port), timeout=10) as silent:
                    self.assertTrue(wait_until(lambda: sum(m.startswith("New client")
                                                           for _, m in site.access_entries()) == 2, 10))
                    site.proc.send_signal(signal.SIGTERM)
                    self.assertTrue(site.wait_access("Stopping Velmorand 0.5.1"))
                    s.sendall(b"GET /a.txt HTTP/1.0\r\n\r\n")
                    data, _ = recv_until_close(s, 10)
                    self.assertEqual(split_response(data)[2], PAGE + b"\r\n\r\n")
                    # The one that never asked is closed once the moment is over.
                    self.assertEqual(site.wait_exit(10), 0)
                    self.assertEqual(recv_until_close(silent, 5)[0], b"")


class RestartUnderLoad(unittest.TestCase):
    """Clients connect without pause while the server on the passed socket is
    stopped and started again, three times: the kernel queues them in the
    socket's backlog meanwhile, so none is refused and each gets its page."""

    CLIENTS = 4
    RESTARTS = 3

    def test_no_connection_refused_across_restarts(self):
        with listening_socket() as sock, Site() as site:
            port = sock.getsockname()[1]
            with_page(site)
            site.start(["--drain", "5"], listener=sock)
            results = []
            lock = threading.Lock()
            stop = threading.Event()

            def client():
                while not stop.is_set():
                    r = fetch(port)
                    with lock:
                        results.append(r)

            threads = [threading.Thread(target=client) for _ in range(self.CLIENTS)]
            for t in threads:
                t.start()
            try:
                for _ in range(self.RESTARTS):
                    served = len(results)
                    self.assertTrue(wait_until(lambda: len(results) >= served + 20, 10))
                    self.assertEqual(site.stop(), 0)
                    site.start(["--drain", "5"], listener=sock)
                served = len(results)
                self.assertTrue(wait_until(lambda: len(results) >= served + 20, 10))
            finally:
                stop.set()
                for t in threads:
                    t.join(30)
            self.assertEqual(site.stop(), 0)
            refused = [r for r in results if isinstance(r, OSError) and r.errno == errno.ECONNREFUSED]
            failed = [r for r in results if r != (b"HTTP/1.0 200 OK", PAGE + b"\r\n\r\n")]
            self.assertEqual((len(refused), failed[:5]), (0, []), "%d of %d failed" % (len(failed), len(results)))
            starts = [m for _, m in site.access_entries() if m.startswith("Starting ")]
            self.assertEqual(len(starts), self.RESTARTS + 1)


if __name__ == "__main__":
    unittest.main()
