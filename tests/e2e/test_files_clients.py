"""Real clients download files whole: curl, wget and a reader that takes its time."""

import hashlib
import os
import shutil
import subprocess
import tempfile
import time
import unittest

from harness import Site, header, split_response

FILES = {
    "big.bin": os.urandom(10 * 1024 * 1024),
    # NUL bytes, lone CR and LF, and the head's own terminator inside the body.
    "mixed.dat": (bytes(range(256)) + b"\0\0\r\n\r\n\n\r") * 300 + b"\0",
}
SLOW = os.urandom(1024 * 1024)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class RealClients(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = cls.enterClassContext(Site())
        for name, content in FILES.items():
            cls.site.write("htdocs/dl/" + name, content)
        cls.site.write("htdocs/dl/slow.bin", SLOW)
        cls.site.start()
        cls.out = cls.enterClassContext(tempfile.TemporaryDirectory())

    def url(self, name):
        return "http://127.0.0.1:%d/dl/%s" % (self.site.port, name)

    def fetch_with(self, tool, command):
        if shutil.which(tool) is None:
            self.skipTest(tool + " is not installed")
        for name, content in FILES.items():
            with self.subTest(tool=tool, name=name):
                target = os.path.join(self.out, tool + "-" + name)
                run = subprocess.run(command(self.url(name), target), capture_output=True, timeout=120)
                self.assertEqual(run.returncode, 0, run.stderr)
                with open(target, "rb") as f:
                    self.assertEqual(sha256(f.read()), sha256(content))

    def test_curl(self):
        self.fetch_with("curl", lambda url, target: ["curl", "--silent", "--show-error", "--fail",
                                                     "--max-time", "60", "-o", target, url])

    def test_curl_http10(self):
        self.fetch_with("curl", lambda url, target: ["curl", "--silent", "--show-error", "--fail",
                                                     "--http1.0", "--max-time", "60", "-o", target, url])

    def test_wget(self):
        self.fetch_with("wget", lambda url, target: ["wget", "--quiet", "--tries=1", "--timeout=60",
                                                     "--no-proxy", "-O", target, url])

    def test_slow_reader_gets_every_byte(self):
        # A small receive window, small reads with short pauses, and a long
        # pause after every 256 KiB: the server's sends stay short and wait
        # for room again and again; nothing may be lost or repeated.
        with self.site.connect(timeout=10, rcvbuf=4096) as s:
            s.sendall(b"GET /dl/slow.bin HTTP/1.0\r\n\r\n")
            data = b""
            next_pause = 256 * 1024
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
                if len(data) >= next_pause:
                    next_pause += 256 * 1024
                    time.sleep(0.5)
                else:
                    time.sleep(0.001)
        status, lines, body = split_response(data)
        self.assertEqual(header(lines, "Content-Length"), b"%d" % len(SLOW))
        self.assertEqual(sha256(body), sha256(SLOW + b"\r\n\r\n"))


if __name__ == "__main__":
    unittest.main()
