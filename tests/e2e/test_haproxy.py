"""Three Velmorand instances behind haproxy, as deploy/haproxy.cfg ships it.

The shipped configuration is used with only its addresses, its admin socket
and its check interval replaced (each replacement must hit exactly as often
as expected, so the test follows the file).  haproxy runs in the foreground
as a child of the test, with its configuration and admin socket in a
temporary folder, and is killed by its PID.  Every wait is bounded.
"""

import os
import pathlib
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

import harness

SOURCE = pathlib.Path(os.environ.get("VELMORAND_SOURCE")
                      or pathlib.Path(__file__).resolve().parents[2]).resolve()
HEALTH = b"velmorand-ok\n"
NAMES = ("web1", "web2", "web3")


def page(name):
    return ("<HTML><BODY>served by %s</BODY></HTML>\n" % name).encode()


def adapt(text, front_port, ports, admin_socket):
    """The shipped file with test addresses; each edit must match as expected."""
    edits = [
        (r"(?m)^(\s*bind\s+):80\s*$", r"\g<1>%s:%d" % (harness.HOST, front_port), 1),
        (r"/run/haproxy/velmorand-admin\.sock", str(admin_socket), 1),
        (r"\binter 2s\b", "inter 200ms", 1),
    ]
    edits += [(r"(?m)^(\s*server\s+%s\s+)127\.0\.0\.1:%d\b" % (name, 8081 + i),
               r"\g<1>%s:%d" % (harness.HOST, port), 1)
              for i, (name, port) in enumerate(zip(NAMES, ports))]
    return harness.edit_haproxy_config(text, edits)


class Balancer(unittest.TestCase):
    """haproxy in front of three instances, fresh for every test."""

    def setUp(self):
        binary = harness.haproxy_binary()
        if binary is None:
            self.skipTest("haproxy is not installed (Debian package haproxy)")
        self.sites = {}
        for name in NAMES:
            site = harness.Site(loglevel=2)
            self.addCleanup(site.close)
            site.open()
            site.write("htdocs/index.html", page(name))
            site.write("htdocs/health.txt", HEALTH)
            site.start()
            self.sites[name] = site

        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="velmorand-haproxy-"))
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)
        self.admin = self.dir / "admin.sock"
        self.port = harness.free_port()
        config = self.dir / "haproxy.cfg"
        config.write_text(adapt((SOURCE / "deploy" / "haproxy.cfg").read_text(), self.port,
                                [self.sites[n].port for n in NAMES], self.admin))
        self.log = open(self.dir / "haproxy.log", "wb")
        self.addCleanup(self.log.close)
        # -db: stay in the foreground, no master process, so the PID is haproxy's own.
        self.proxy = subprocess.Popen([binary, "-db", "-f", str(config)], stdin=subprocess.DEVNULL,
                                      stdout=self.log, stderr=subprocess.STDOUT)
        self.addCleanup(self.stop_proxy)
        self.assertTrue(harness.wait_until(lambda: self.proxy.poll() is not None or
                                           self.states() == dict.fromkeys(NAMES, "UP"), 10),
                        "instances not all UP: %s\n%s" % (self.states(), self.proxy_log()))
        self.assertIsNone(self.proxy.poll(), self.proxy_log())

    def stop_proxy(self):
        if self.proxy.poll() is None:
            self.proxy.send_signal(signal.SIGTERM)
            try:
                self.proxy.wait(5)
            except subprocess.TimeoutExpired:
                self.proxy.kill()
                self.proxy.wait(5)

    def proxy_log(self):
        self.log.flush()
        return (self.dir / "haproxy.log").read_text(errors="replace")[-4000:]

    def states(self):
        """{server: status} of the backend from the admin socket's "show stat"."""
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(2)
                s.connect(str(self.admin))
                s.sendall(b"show stat\n")
                data = harness.recv_until_close(s, 2)[0].decode()
        except OSError:
            return {}
        lines = data.splitlines()
        if not lines or not lines[0].startswith("# "):
            return {}
        columns = lines[0][2:].split(",")
        rows = [dict(zip(columns, line.split(","))) for line in lines[1:] if line]
        return {r["svname"]: r["status"].split()[0] for r in rows
                if r.get("pxname") == "velmorand" and r.get("svname") in NAMES}

    def wait_state(self, name, state):
        ok = harness.wait_until(lambda: self.states().get(name) == state, 10)
        self.assertTrue(ok, "%s not %s: %s\n%s" % (name, state, self.states(), self.proxy_log()))

    def fetch(self, path=b"/index.html"):
        """One request through the balancer: (status line, headers, body)."""
        with socket.create_connection((harness.HOST, self.port), timeout=5) as s:
            s.sendall(b"GET " + path + b" HTTP/1.0\r\n\r\n")
            data, closed = harness.recv_until_close(s, 5)
        self.assertTrue(closed, "balancer kept the connection open: %r" % data)
        return harness.split_response(data)

    def served_by(self, count):
        """Fetch /index.html `count` times; the instance that answered each."""
        by_page = {page(n): n for n in NAMES}
        names = []
        for _ in range(count):
            status, headers, body = self.fetch()
            self.assertEqual(status, b"HTTP/1.0 200 OK")
            self.assertEqual(harness.header(headers, "Server"), harness.SERVER_STRING.encode())
            self.assertEqual(harness.header(headers, "Content-Length"), str(len(body)).encode())
            self.assertIn(body, by_page, "body is no instance's page")
            names.append(by_page[body])
        return names

    def requests_logged(self, name, path="/index.html"):
        entries = self.sites[name].access_entries()
        return sum(1 for _, m in entries if m == "127.0.0.1 - HTTP Request: GET %s" % path)

    def assert_round_robin(self, names, members):
        """Every member in turn: each window of len(members) holds each exactly once."""
        k = len(members)
        self.assertEqual(set(names), set(members), names)
        for i in range(len(names) - k + 1):
            self.assertEqual(sorted(names[i:i + k]), sorted(members), names)

    def test_round_robin_passes_files_through_unchanged(self):
        names = self.served_by(9)
        self.assert_round_robin(names, NAMES)
        for name in NAMES:
            with self.subTest(name):
                self.assertTrue(harness.wait_until(lambda: self.requests_logged(name) == 3, 5),
                                self.sites[name].access_log())
        # Any byte value crosses the balancer as the instance sent it.
        blob = bytes(range(256)) * 64
        for site in self.sites.values():
            site.write("htdocs/blob.bin", blob)
        for _ in NAMES:
            status, headers, body = self.fetch(b"/blob.bin")
            self.assertEqual(status, b"HTTP/1.0 200 OK")
            self.assertEqual(harness.header(headers, "Content-Type"), b"application/octet-stream")
            self.assertEqual(body, blob)

    def test_stopped_instance_is_routed_around_and_rejoins(self):
        port = self.sites["web2"].port
        self.assertEqual(self.sites["web2"].stop(), 0)
        # Before the check notices: refused connections are retried elsewhere.
        self.assertNotIn("web2", self.served_by(6))
        self.wait_state("web2", "DOWN")
        self.assertEqual(self.states(), {"web1": "UP", "web2": "DOWN", "web3": "UP"})
        self.assert_round_robin(self.served_by(6), ("web1", "web3"))

        # A new instance on the same port is checked back into the rotation.
        back = harness.Site(loglevel=2, port=port)
        self.addCleanup(back.close)
        back.open()
        back.write("htdocs/index.html", page("web2"))
        back.write("htdocs/health.txt", HEALTH)
        back.start()
        self.sites["web2"] = back
        self.wait_state("web2", "UP")
        self.assert_round_robin(self.served_by(6), NAMES)
        self.assertEqual(self.requests_logged("web2"), 2)

    def test_health_check_reads_the_static_file(self):
        # The instance still answers, but its not-found page (status 200) for
        # the health file does not hold the text: it leaves the rotation.
        self.sites["web3"].expect_error(r"^127\.0\.0\.1 - Incorrect function call '/health\.txt'$")
        self.sites["web3"].remove("htdocs/health.txt")
        self.wait_state("web3", "DOWN")
        self.assertIsNone(self.sites["web3"].proc.poll())
        status, _, body = harness.split_response(
            self.sites["web3"].request(b"GET /health.txt HTTP/1.0\r\n\r\n"))
        self.assertEqual(status, b"HTTP/1.0 200 OK")
        self.assertIn(b"could not be found", body)
        self.assert_round_robin(self.served_by(6), ("web1", "web2"))

        self.sites["web3"].write("htdocs/health.txt", HEALTH)
        self.wait_state("web3", "UP")
        self.assert_round_robin(self.served_by(6), NAMES)


if __name__ == "__main__":
    unittest.main()
