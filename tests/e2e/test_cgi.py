"""CGI programs end to end: the two head lines, the output relayed unchanged,
the whole environment, the body on standard input, the interpreters, a
program that cannot start (the 500 page), and the descriptors and signals a program inherits.

One server runs for the whole class, on a port above 32767 (its CGI
SERVER_PORT must still read as a positive number), with real /bin/sh,
/usr/bin/php and /usr/bin/perl programs in its cgi-bin.
"""

import os
import pathlib
import shutil
import subprocess
import unittest

from harness import SERVER_STRING, SharedSiteCase, Site, error_page, free_port, recv_until_close, split_response

SOURCE = pathlib.Path(os.environ.get("VELMORAND_SOURCE") or pathlib.Path(__file__).resolve().parents[2])

CONTENT_TEXT = b"Content-Type: text/plain\r\n\r\n"


def cgi_head(protocol=b"HTTP/1.1"):
    """The only head lines the server itself writes for a CGI response."""
    return protocol + b" 200 OK\r\nConnection: Close\r\n"


def sh_program(body):
    """A /bin/sh program that first writes a plain-text head of its own."""
    return "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n" + body + "\n"


# 20000 bytes of every byte value (NUL, CR, LF and 0xFF included), after a head:
# more than two relay reads, and nothing of it may be changed.
PAYLOAD = b"Content-Type: application/octet-stream\r\n\r\n" + bytes(i % 256 for i in range(20000))

# Each shell program reads its own argument vector or environment from /proc,
# as the kernel set them up at execve.
PROGRAMS = {
    # The shell's own environment block, in the order the server built it.
    "env.cgi": (sh_program("/bin/cat /proc/$$/environ"), 0o755),
    "argv.cgi": (sh_program("/bin/cat /proc/$$/cmdline"), 0o755),
    "argv": (sh_program("/bin/cat /proc/$$/cmdline"), 0o755),
    "argv.PHP": (sh_program("/bin/cat /proc/$$/cmdline"), 0o755),
    "argv.pl.cgi": (sh_program("/bin/cat /proc/$$/cmdline"), 0o755),
    # Scripts for the interpreters need neither "#!" nor execute permission.
    "argv.php": ('<?php echo "Content-Type: text/plain\\r\\n\\r\\n"; readfile("/proc/self/cmdline");\n',
                 0o644),
    "argv.pl": ('print "Content-Type: text/plain\\r\\n\\r\\n";\n'
                'open my $f, "<", "/proc/self/cmdline" or die; binmode $f; binmode STDOUT;\n'
                'local $/; print <$f>;\n', 0o644),
    # Echoes standard input while it reads it.
    "echo.cgi": (sh_program("exec /bin/cat"), 0o755),
    # Its own descriptors; ls holds one more open to read the listing.
    "fds.cgi": (sh_program("exec /bin/ls /proc/self/fd"), 0o755),
    "sleep.cgi": (sh_program("exec /bin/sleep 2"), 0o755),
    # Its signal mask and ignored signals as they came through execve, with
    # no shell in between to change them (cat also prints this text after).
    "signals.cgi": ("#!/bin/cat /proc/self/status\n", 0o755),
    "noexec.cgi": (sh_program("echo never"), 0o644),
}


class CgiTest(SharedSiteCase):
    # Only the programs that are meant to fail may log.
    expected_errors = (r"^execve\(\) error \[",)

    @classmethod
    def make_site(cls):
        return Site(loglevel=1, port=free_port(32768, 60999))

    @classmethod
    def prepare_site(cls, site):
        site.write("payload.bin", PAYLOAD)
        site.write("cgi-bin/blob.cgi", "#!/bin/sh\nexec /bin/cat '%s'\n" % site.path("payload.bin"),
                   0o755)
        for name, (text, mode) in PROGRAMS.items():
            site.write("cgi-bin/" + name, text, mode)

    def cgi(self, name):
        return str(self.site.cgi_bin / name)

    def exchange(self, raw, timeout=10):
        data, closed = self.site.exchange(raw, timeout)
        self.assertTrue(closed, "connection still open after %r" % raw[:80])
        return data

    # ---- head and output -------------------------------------------------------

    def test_head_lines_then_output_unchanged_then_close(self):
        cases = [
            (b"HTTP/1.0", b"HTTP/1.0", b""),
            (b"HTTP/1.1", b"HTTP/1.1", b""),
            (b"http/1.1", b"HTTP/1.1", b""),
            # Keep-alive as the server would grant it elsewhere: still closed.
            (b"HTTP/1.1", b"HTTP/1.1",
             b"Connection: Keep-Alive\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 6.0)\r\n"),
        ]
        for sent, answered, headers in cases:
            with self.subTest(protocol=sent, headers=headers):
                data = self.exchange(b"GET /cgi-bin/blob.cgi " + sent + b"\r\n" + headers + b"\r\n")
                self.assertEqual(data, cgi_head(answered) + PAYLOAD)

    # ---- environment -------------------------------------------------------------

    def environment(self, raw, protocol=b"HTTP/1.1"):
        """Sends raw on a new connection: (the program's environment entries, client port)."""
        with self.site.connect(10) as s:
            port = s.getsockname()[1]
            s.sendall(raw)
            data, closed = recv_until_close(s, 10)
        self.assertTrue(closed)
        prefix = cgi_head(protocol) + CONTENT_TEXT
        self.assertTrue(data.startswith(prefix), data[:200])
        block = data[len(prefix):]
        self.assertTrue(block.endswith(b"\0"), block[-100:])
        return [e.decode() for e in block[:-1].split(b"\0")], port

    def common(self, **values):
        """Named values the expected tables refer to."""
        site = self.site
        return dict(htdocs=str(site.htdocs), path=os.environ["PATH"], port=site.port,
                    program=self.cgi("env.cgi"), server=SERVER_STRING, **values)

    def test_environment_of_a_request(self):
        # One request end to end; the variations of the builders are unit tests.
        cases = [
            ("GET with every field, path info and a query",
             b"GET /cgi-bin/env.cgi/a%20b/c?x=1&y=/2 HTTP/1.1\r\nHost: example.org:8080\r\n"
             b"Cookie: k=v; k2=v2\r\nUser-Agent: TestAgent/1.0\r\nConnection: Keep-Alive\r\n\r\n",
             ["DOCUMENT_ROOT={htdocs}",
              "GATEWAY_INTERFACE=CGI/1.1",
              "HTTP_CONNECTION=Keep-Alive",
              "HTTP_COOKIE=k=v; k2=v2",
              "HTTP_HOST=example.org",
              "HTTP_USER_AGENT=TestAgent/1.0",
              "PATH={path}",
              "PATH_INFO=/a%20b/c",
              "QUERY_STRING=x=1&y=/2",
              "REMOTE_ADDR=127.0.0.1",
              "REMOTE_PORT={client}",
              "REQUEST_METHOD=GET",
              "REQUEST_URI=/cgi-bin/env.cgi/a%20b/c?x=1&y=/2",
              "SCRIPT_FILENAME={program}",
              "SCRIPT_NAME=/cgi-bin/env.cgi",
              "SERVER_NAME=127.0.0.1",
              "SERVER_PORT={port}",
              "SERVER_PROTOCOL=HTTP/1.1",
              "SERVER_SIGNATURE=<ADDRESS>{server}</ADDRESS>",
              "SERVER_SOFTWARE={server}"]),
        ]
        self.assertGreater(self.site.port, 32767)
        for name, raw, table in cases:
            with self.subTest(name):
                entries, client = self.environment(raw, raw.split(b"\r\n")[0].split(b" ")[2])
                values = self.common(client=client)
                self.assertEqual(entries, [row.format(**values) for row in table])

    def test_long_cookie_is_cut_to_the_entry_size(self):
        # A 1023-character cookie: the entry holds 1022 characters in all.
        cookie = b"c" * 1023
        entries, _ = self.environment(
            b"GET /cgi-bin/env.cgi HTTP/1.1\r\nCookie: " + cookie + b"\r\n\r\n")
        [entry] = [e for e in entries if e.startswith("HTTP_COOKIE=")]
        self.assertEqual(entry, "HTTP_COOKIE=" + "c" * (1022 - len("HTTP_COOKIE=")))

    # ---- standard input ------------------------------------------------------------

    def test_body_arrives_exactly_on_standard_input(self):
        cases = [
            ("GET: input ends at once", b"GET", b""),
            ("POST without a body", b"POST", b""),
            ("POST of every byte value", b"POST", bytes(range(256)) * 4),
            # Larger than a pipe holds, echoed while it is read.
            ("POST of 1 MiB", b"POST", os.urandom(1 << 20)),
        ]
        for name, method, body in cases:
            with self.subTest(name):
                raw = method + b" /cgi-bin/echo.cgi HTTP/1.1\r\n"
                if method == b"POST":
                    raw += b"Content-Length: %d\r\n" % len(body)
                data = self.exchange(raw + b"\r\n" + body, timeout=30)
                self.assertEqual(data, cgi_head() + CONTENT_TEXT + body)

    # ---- programs and interpreters ---------------------------------------------------

    def test_interpreters_by_exact_extension(self):
        cases = [
            # uri, program file, interpreter (None: the program runs as itself)
            ("/cgi-bin/argv.php", "argv.php", "/usr/bin/php"),
            ("/cgi-bin/argv.php/more?q=1", "argv.php", "/usr/bin/php"),
            ("/cgi-bin/argv.pl?x.php", "argv.pl", "/usr/bin/perl"),
            ("/cgi-bin/argv.PHP", "argv.PHP", None),
            ("/cgi-bin/argv.pl.cgi", "argv.pl.cgi", None),
            ("/cgi-bin/argv.cgi?a+b", "argv.cgi", None),
            ("/cgi-bin/argv", "argv", None),
        ]
        for uri, name, interpreter in cases:
            with self.subTest(uri):
                data = self.exchange(b"GET " + uri.encode() + b" HTTP/1.1\r\n\r\n")
                path = self.cgi(name)
                # A program run as itself gets "/bin/sh" from its "#!" line.
                argv = [interpreter or "/bin/sh", path]
                self.assertEqual(data, cgi_head() + CONTENT_TEXT + b"".join(
                    a.encode() + b"\0" for a in argv))
                logged = ("Executing CGI [%s %s]" % (interpreter, path) if interpreter
                          else "Executing CGI [%s (null)]" % path)
                self.assertTrue(self.site.wait_access(logged), self.site.access_log()[-2000:])

    def test_program_that_cannot_start(self):
        cases = [
            ("/cgi-bin/missing", "missing"),
            ("/cgi-bin/missing.cgi/x?y", "missing.cgi"),
            ("/cgi-bin/noexec.cgi", "noexec.cgi"),
            ("/cgi-bin/", ""),  # the cgi directory itself
        ]
        for uri, name in cases:
            with self.subTest(uri):
                data = self.exchange(b"GET " + uri.encode() + b" HTTP/1.1\r\n\r\n")
                status, _, body = split_response(data)
                self.assertEqual((status, body), (b"HTTP/1.1 200 OK", error_page(
                    500, b"Internal Server Error", b"The program sent no response.")))
                path = str(self.site.cgi_bin) + "/" + name
                # wait_error parses every line in the log line format.
                self.assertTrue(self.site.wait_error("execve() error [%s][(null)]" % path),
                                self.site.error_log()[-2000:])
                self.assertTrue(self.site.wait_access("Executing CGI [%s (null)]" % path))

    def test_program_starts_with_no_signal_blocked_or_ignored(self):
        # The server ignores SIGCHLD and SIGPIPE for itself (its host started
        # it with neither ignored) and catches SIGINT and SIGTERM; its
        # connection threads block nothing.  A program starts as from a host
        # that did none of that: nothing blocked, nothing ignored.
        data = self.exchange(b"GET /cgi-bin/signals.cgi HTTP/1.1\r\n\r\n")
        prefix = cgi_head()
        self.assertTrue(data.startswith(prefix), data[:200])
        fields = dict(line.split(":\t", 1) for line in data[len(prefix):].decode().splitlines()
                      if ":\t" in line)
        self.assertEqual(int(fields["SigBlk"], 16), 0, fields)
        self.assertEqual(int(fields["SigIgn"], 16), 0, fields)

    def test_program_inherits_only_its_standard_descriptors(self):
        # While it runs the server also holds the listening socket, an idle
        # client's socket and another running program's pipes.
        with self.site.connect(10) as idle, self.site.connect(10) as busy:
            busy.sendall(b"GET /cgi-bin/sleep.cgi HTTP/1.1\r\n\r\n")
            started = b""
            while not started.endswith(CONTENT_TEXT):
                chunk = busy.recv(4096)
                self.assertTrue(chunk, started)
                started += chunk
            data = self.exchange(b"GET /cgi-bin/fds.cgi HTTP/1.1\r\n\r\n")
            self.assertEqual(data, cgi_head() + CONTENT_TEXT + b"0\n1\n2\n3\n")
            rest, closed = recv_until_close(busy, 10)
            self.assertEqual((started + rest, closed), (cgi_head() + CONTENT_TEXT, True))
            idle.sendall(b"GET /cgi-bin/fds.cgi HTTP/1.1\r\n\r\n")
            self.assertEqual(recv_until_close(idle, 10), (data, True))


class CgiWithoutPathTest(unittest.TestCase):
    def test_environment_without_server_path(self):
        # Without PATH in the server's environment the entry is absent, and
        # without path info QUERY_STRING directly follows HTTP_USER_AGENT.
        with Site() as site:
            site.write("cgi-bin/env.cgi", PROGRAMS["env.cgi"][0], 0o755)
            site.start(env={k: v for k, v in os.environ.items() if k != "PATH"})
            data, closed = site.exchange(b"GET /cgi-bin/env.cgi HTTP/1.0\r\nUser-Agent: u\r\n\r\n")
            self.assertTrue(closed)
            prefix = cgi_head(b"HTTP/1.0") + CONTENT_TEXT
            self.assertTrue(data.startswith(prefix), data[:200])
            names = [e.split(b"=", 1)[0] for e in data[len(prefix):].split(b"\0") if e]
            self.assertEqual(names, [
                b"DOCUMENT_ROOT", b"GATEWAY_INTERFACE", b"HTTP_CONNECTION", b"HTTP_COOKIE",
                b"HTTP_HOST", b"HTTP_USER_AGENT", b"QUERY_STRING", b"REMOTE_ADDR", b"REMOTE_PORT",
                b"REQUEST_METHOD", b"REQUEST_URI", b"SCRIPT_FILENAME", b"SCRIPT_NAME",
                b"SERVER_NAME", b"SERVER_PORT", b"SERVER_PROTOCOL", b"SERVER_SIGNATURE",
                b"SERVER_SOFTWARE"])
            self.assertEqual(site.error_log(), "")


class SampleProgramsTest(unittest.TestCase):
    """The sample site's own programs, fetched with curl as a user would."""

    def test_sample_programs_with_curl(self):
        cases = [
            ("env.cgi", ["http://{host}/cgi-bin/env.cgi/x?greeting=hello"],
             [b"<TR><TD>QUERY_STRING</TD><TD>greeting=hello</TD></TR>",
              b"<TR><TD>PATH_INFO</TD><TD>/x</TD></TR>",
              b"<TR><TD>SERVER_SIGNATURE</TD><TD>&lt;ADDRESS&gt;" + SERVER_STRING.encode()]),
            ("form.cgi", ["--data", "name=a%3Cb&message=hi+there", "http://{host}/cgi-bin/form.cgi"],
             [b"<P>27 bytes arrived on standard input.</P>",
              b"<TR><TD>name</TD><TD>a&lt;b</TD></TR>",
              b"<TR><TD>message</TD><TD>hi there</TD></TR>"]),
            ("form.cgi", ["http://{host}/cgi-bin/form.cgi"],
             [b'<FORM METHOD="POST" ACTION="/cgi-bin/form.cgi">']),
            ("hello.php", ["http://{host}/cgi-bin/hello.php?a<b"],
             [b"<H1>Hello from PHP 8.", b"<P>Query string: a&lt;b</P>"]),
            ("hello.pl", ["--http1.0", "http://{host}/cgi-bin/hello.pl?x=1"],
             [b"<H1>Hello from Perl v5.", b"<P>Query string: x=1</P>"]),
        ]
        with Site() as site:
            for program in (SOURCE / "site" / "cgi-bin").iterdir():
                shutil.copy2(program, site.cgi_bin / program.name)  # modes included
            site.start()
            for name, args, wanted in cases:
                with self.subTest(name, args=args):
                    host = "127.0.0.1:%d" % site.port
                    out = subprocess.run(
                        ["curl", "--silent", "--show-error", "--include", "--max-time", "10",
                         *[a.format(host=host) for a in args]],
                        capture_output=True, timeout=20, check=True).stdout
                    protocol = b"HTTP/1.0" if "--http1.0" in args else b"HTTP/1.1"
                    self.assertTrue(out.startswith(
                        cgi_head(protocol) + b"Content-Type: text/html\r\n\r\n<!DOCTYPE html>\n"),
                        out[:300])
                    self.assertTrue(out.endswith(b"</HTML>\n"), out[-300:])
                    for piece in wanted:
                        self.assertIn(piece, out)
            self.assertEqual(site.error_log(), "")


class ReadmePhpExampleTest(unittest.TestCase):
    """The CGI guide's PHP example, run with the guide's own curl command."""

    def test_query_and_form_without_get_and_post(self):
        guide = (SOURCE / "README.md").read_text()
        guide = guide[guide.index("## CGI guide"):]
        script = guide.split("```php\n", 1)[1].split("```", 1)[0]
        shell = guide.split("```php\n", 1)[1].split("```\n$ ", 1)[1].split("```", 1)[0]
        command, expected = shell.split("\n", 1)
        with Site() as site:
            site.write("cgi-bin/names.php", script)
            site.start()
            args = command.replace("127.0.0.1:8080", "127.0.0.1:%d" % site.port)
            self.assertTrue(args.startswith("curl -s "), args)
            out = subprocess.run(["/bin/sh", "-c", args.replace("curl -s ", "curl -s --max-time 10 ", 1)],
                                 capture_output=True, timeout=20, check=True).stdout
            self.assertEqual(out.decode(), expected)
            self.assertEqual(site.error_log(), "")


if __name__ == "__main__":
    unittest.main()
