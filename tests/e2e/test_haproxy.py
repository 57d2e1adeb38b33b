"""Velmorand behind haproxy, as deploy/ ships it: three instances behind the
balancer of haproxy.cfg, and one instance behind the front end of
haproxy-front.cfg (TLS, IPv6, gzip, HTTP/2, keep-alive), fetched with curl.

The shipped configurations are used with only their addresses, certificate,
admin socket and check interval replaced (each replacement must hit exactly
as often as expected, so the test follows the file).  haproxy runs in the
foreground as a child of the test, with its configuration in a temporary
folder, and is killed by its PID.  Every wait is bounded.
"""

import gzip
import json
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


def start_haproxy(binary, config, log):
    """haproxy in the foreground (-db: no master process, so the PID is its own)."""
    return subprocess.Popen([binary, "-db", "-f", str(config)], stdin=subprocess.DEVNULL,
                            stdout=log, stderr=subprocess.STDOUT)


def stop_haproxy(proxy):
    if proxy.poll() is None:
        proxy.send_signal(signal.SIGTERM)
        try:
            proxy.wait(5)
        except subprocess.TimeoutExpired:
            proxy.kill()
            proxy.wait(5)


def haproxy_check(binary, config):
    """haproxy -c on a configuration: (status, output)."""
    r = subprocess.run([binary, "-c", "-f", str(config)], stdin=subprocess.DEVNULL, capture_output=True,
                       text=True, timeout=30)
    return r.returncode, r.stdout + r.stderr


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
        status, out = haproxy_check(binary, config)
        self.assertEqual(status, 0, out)
        self.proxy = start_haproxy(binary, config, self.log)
        self.addCleanup(stop_haproxy, self.proxy)
        self.assertTrue(harness.wait_until(lambda: self.proxy.poll() is not None or
                                           self.states() == dict.fromkeys(NAMES, "UP"), 10),
                        "instances not all UP: %s\n%s" % (self.states(), self.proxy_log()))
        self.assertIsNone(self.proxy.poll(), self.proxy_log())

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


def ipv6_loopback():
    """Whether this machine has ::1 to listen on."""
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def adapt_front(text, http_port, tls_port, backend_port, pem, ipv6):
    """The shipped front end on loopback ports, with a throwaway certificate;
    without ::1 its IPv6 sockets go."""
    edits = [
        (r"\bcrt /etc/haproxy/velmorand\.pem\b", "crt %s" % pem, 2),
        (r"(?m)^(\s*bind\s+)0\.0\.0\.0:80$", r"\g<1>%s:%d" % (harness.HOST, http_port), 1),
        (r"(?m)^(\s*bind\s+)0\.0\.0\.0:443 ", r"\g<1>%s:%d " % (harness.HOST, tls_port), 1),
        (r"(?m)^(\s*server\s+web1\s+)127\.0\.0\.1:8080$", r"\g<1>%s:%d" % (harness.HOST, backend_port), 1),
    ]
    if ipv6:
        edits += [(r"(?m)^(\s*bind\s+)\[::\]:80 v6only$", r"\g<1>[::1]:%d v6only" % http_port, 1),
                  (r"(?m)^(\s*bind\s+)\[::\]:443 v6only ", r"\g<1>[::1]:%d v6only " % tls_port, 1)]
    else:
        edits += [(r"(?m)^\s*bind\s+\[::\]:(80|443) v6only.*\n", "", 2)]
    return harness.edit_haproxy_config(text, edits)


# Compressible text, larger than one buffer of haproxy's.
TEXT = b"".join(b"line %05d of a text that haproxy compresses for its clients\n" % i for i in range(2000))


TRANSFER_END = "\n--end of transfer--\n"  # what the test has curl print after each URL's figures


class FrontEnd(unittest.TestCase):
    """One instance behind haproxy-front.cfg, one haproxy for the class;
    every case is a real curl through it."""

    @classmethod
    def setUpClass(cls):
        cls.binary = harness.haproxy_binary()
        if cls.binary is None:
            raise unittest.SkipTest("haproxy is not installed (Debian package haproxy)")
        if shutil.which("openssl") is None:
            raise unittest.SkipTest("openssl is not installed (Debian package openssl)")
        cls.ipv6 = ipv6_loopback()
        cls.site = cls.enterClassContext(harness.Site(loglevel=2)).expect_not_found()
        cls.site.write("htdocs/text.txt", TEXT)
        cls.site.write("htdocs/index.html", page("web1"))
        cls.site.write("htdocs/blob.bin", bytes(range(256)) * 64)
        # A CGI program that writes nothing, counting its runs, and one that is not there.
        cls.site.write("cgi-bin/silent.cgi", "#!/bin/sh\necho run >> \"$DOCUMENT_ROOT/../silent.runs\"\n", 0o755)
        cls.site.expect_error(r"^execve\(\) error \[.*/cgi-bin/nothere\]\[\(null\)\]$")
        cls.site.expect_error(r"^CGI \[.*/cgi-bin/silent\.cgi\] wrote no output$")
        cls.site.start()

        cls.dir = pathlib.Path(tempfile.mkdtemp(prefix="velmorand-front-"))
        cls.addClassCleanup(shutil.rmtree, cls.dir, ignore_errors=True)
        cls.cert, key, cls.pem = cls.dir / "cert.pem", cls.dir / "key.pem", cls.dir / "site.pem"
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", str(key), "-out", str(cls.cert), "-days", "2", "-subj", "/CN=localhost",
                        "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1"],
                       stdin=subprocess.DEVNULL, capture_output=True, check=True, timeout=60)
        cls.pem.write_bytes(cls.cert.read_bytes() + key.read_bytes())
        cls.http, cls.tls = harness.free_port(), harness.free_port()
        cls.config = cls.dir / "haproxy.cfg"
        cls.config.write_text(adapt_front((SOURCE / "deploy" / "haproxy-front.cfg").read_text(), cls.http,
                                          cls.tls, cls.site.port, cls.pem, cls.ipv6))
        cls.log = open(cls.dir / "haproxy.log", "wb")
        cls.addClassCleanup(cls.log.close)
        cls.proxy = start_haproxy(cls.binary, cls.config, cls.log)
        cls.addClassCleanup(stop_haproxy, cls.proxy)

        def listening():
            try:
                socket.create_connection((harness.HOST, cls.tls), timeout=1).close()
                return True
            except OSError:
                return cls.proxy.poll() is not None
        if not harness.wait_until(listening, 10) or cls.proxy.poll() is not None:
            raise AssertionError("haproxy did not start:\n" + (cls.dir / "haproxy.log").read_text())

    def curl(self, urls, *args):
        """curl through the front end, all URLs in one run (so it may reuse its
        connection): [(curl's figures, {header: first value}, body)] per URL."""
        cmd = ["curl", "-sS", "--noproxy", "*", "--max-time", "20", "--cacert", str(self.cert),
               "--resolve", "localhost:%d:%s" % (self.tls, harness.HOST),
               "-w", "%{json}\n%{header_json}\n" + TRANSFER_END, *args]
        bodies = [self.dir / ("body%d" % i) for i in range(len(urls))]
        for url, body in zip(urls, bodies):
            cmd += ["-o", str(body), url]
        r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        transfers = r.stdout.split(TRANSFER_END)[:-1]
        self.assertEqual(len(transfers), len(urls), r.stdout)
        got = []
        for text, body in zip(transfers, bodies):
            figures, headers = text.split("\n", 1)
            headers = {k.lower(): v[0] for k, v in json.loads(headers).items()}
            got.append((json.loads(figures), headers, body.read_bytes()))
        return got

    def url(self, path, tls=False, host="localhost"):
        return "%s://%s:%d%s" % ("https" if tls else "http", host, self.tls if tls else self.http, path)

    def test_haproxy_accepts_the_configuration(self):
        status, out = haproxy_check(self.binary, self.config)
        self.assertEqual(status, 0, out)
        self.assertIn("Configuration file is valid", out)

    def test_tls_ends_at_the_front_end(self):
        [(figures, headers, body)] = self.curl([self.url("/text.txt", tls=True)], "--http1.1")
        self.assertEqual((figures["scheme"].lower(), figures["http_version"], figures["response_code"]),
                         ("https", "1.1", 200))
        self.assertEqual(figures["ssl_verify_result"], 0)
        self.assertEqual(body, TEXT)
        self.assertEqual(headers.get("server"), harness.SERVER_STRING)
        self.assertTrue(self.site.wait_access("127.0.0.1 - HTTP Request: GET /text.txt"))

    def test_http2_to_clients(self):
        got = self.curl([self.url("/text.txt", tls=True), self.url("/index.html", tls=True)], "--http2")
        self.assertEqual([f["http_version"] for f, _, _ in got], ["2", "2"])
        self.assertEqual([b for _, _, b in got], [TEXT, page("web1")])
        self.assertEqual([f["num_connects"] for f, _, _ in got], [1, 0])

    def test_cgi_program_that_writes_nothing_gets_a_whole_page_once(self):
        # No 502 from the front end, and no request run again: one page each.
        got = self.curl([self.url("/cgi-bin/nothere", tls=True), self.url("/cgi-bin/silent.cgi", tls=True)],
                        "--http2")
        page = harness.error_page(500, b"Internal Server Error", b"The program sent no response.")
        self.assertEqual([(f["http_version"], f["response_code"], b) for f, _, b in got], [("2", 200, page)] * 2)
        self.assertEqual(self.site.path("silent.runs").read_text(), "run\n")
        runs = [m for _, m in self.site.access_entries() if m.startswith("Executing CGI [") and "/nothere " in m]
        self.assertEqual(len(runs), 1, runs)

    def test_ipv6_clients(self):
        if not self.ipv6:
            self.skipTest("no ::1 on this machine")
        for tls in (False, True):
            with self.subTest(tls=tls):
                [(figures, _, body)] = self.curl([self.url("/index.html", tls=tls, host="[::1]")], "-g")
                self.assertEqual((figures["response_code"], figures["remote_ip"]), (200, "::1"))
                self.assertEqual(body, page("web1"))

    def test_gzip_for_clients_that_accept_it(self):
        accept = ("-H", "Accept-Encoding: gzip")
        for tls in (False, True):
            with self.subTest(tls=tls):
                [zipped, binary] = self.curl([self.url("/text.txt", tls), self.url("/blob.bin", tls)], *accept)
                [plain] = self.curl([self.url("/text.txt", tls)])
                self.assertEqual(zipped[1].get("content-encoding"), "gzip")
                self.assertLess(len(zipped[2]), len(TEXT) // 4)
                self.assertEqual(gzip.decompress(zipped[2]), TEXT)
                self.assertNotIn("content-encoding", plain[1])
                self.assertEqual(plain[2], TEXT)
                # Only the text types are compressed.
                self.assertNotIn("content-encoding", binary[1])
                self.assertEqual(binary[2], bytes(range(256)) * 64)

    def test_keep_alive_for_every_client(self):
        clients = [
            ("HTTP/1.1", ["--http1.1"], False),
            ("HTTP/1.0 asking for keep-alive", ["--http1.0", "-H", "Connection: keep-alive"], False),
            ("a browser that is not MSIE", ["--http1.1", "-A", "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0"],
             False),
            ("HTTP/1.1 over TLS", ["--http1.1"], True),
        ]
        paths = ["/text.txt", "/missing", "/index.html"]
        for what, args, tls in clients:
            with self.subTest(what):
                got = self.curl([self.url(p, tls) for p in paths], *args)
                self.assertEqual([f["response_code"] for f, _, _ in got], [200, 200, 200])
                self.assertEqual([f["num_connects"] for f, _, _ in got], [1, 0, 0])
                self.assertEqual(got[0][2], TEXT)
                self.assertIn(b"could not be found", got[1][2])
        # The server itself closes after each response for such clients.
        direct = subprocess.run(["curl", "-sS", "--noproxy", "*", "--max-time", "20", "-w", "%{num_connects}\n",
                                 "-o", "/dev/null", "http://%s:%d/text.txt" % (harness.HOST, self.site.port),
                                 "-o", "/dev/null", "http://%s:%d/index.html" % (harness.HOST, self.site.port)],
                                stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        self.assertEqual(direct.stdout.split(), ["1", "1"], direct.stderr)


if __name__ == "__main__":
    unittest.main()
