#!/usr/bin/env python3
"""Screenshots of one directory tree's index page as this server (under
SERVER_HTTP_MODE "standard", and "classic" for contrast), nginx's autoindex
and lighttpd's dir-listing serve it, taken with headless Chromium.

    tools/index_screenshots.py OUTPUT_DIR [HOST_BINARY]

HOST_BINARY defaults to build/velmorand of this source tree.  Every server
runs on loopback from a temporary directory with a minimal configuration
written here, and is ended by its PID afterwards.  Writes
index-<server>.png (1280 x 900) into OUTPUT_DIR and prints their names.
"""

import os
import pathlib
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HOST = "127.0.0.1"
SOURCE = pathlib.Path(__file__).resolve().parents[1]
WIDTH, HEIGHT = 1280, 900
MTIME = 1767225600  # every entry's time, so the shots differ only in how they show it
# The tree: (path below tree/, size in bytes, or None for a folder).
TREE = [("docs/", None), ("photos 2026/", None), ("src/", None), (".git/", None), (".env", 40),
        (".htpasswd", 44), ("README.txt", 1200), ("index-notes.md", 2300), ("archive.tar.gz", 7340032),
        ("Budget Q3.xlsx", 48000), ("na\u00efve caf\u00e9 \u2013 menu.pdf", 180000),
        ("\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac \u0438 \u043a\u0438\u0440\u0438\u043b\u043b\u0438\u0446\u0430.txt", 321),
        ("report-" + "final-revised-" * 14 + "v2.pdf", 98765), ("zeta.bin", 1048577), ("a+b & c.txt", 12)]


def free_port():
    for _ in range(200):
        port = random.randint(20000, 32767)  # the server's port is a signed 16-bit value
        with socket.socket() as s:
            try:
                s.bind((HOST, port))
            except OSError:
                continue
        return port
    raise SystemExit("no free port")


def wait_listening(port, proc, seconds=15):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise SystemExit("a server ended at its start: %r" % proc.args)
        try:
            socket.create_connection((HOST, port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.1)
    raise SystemExit("no server on port %d" % port)


def build_tree(root):
    for name, size in TREE:
        path = root / "tree" / name
        if size is None:
            path.mkdir(parents=True)
            (path / "placeholder.txt").write_text("x\n")
        else:
            path.parent.mkdir(parents=True, exist_ok=True)
            with open(path, "wb") as f:
                f.truncate(size)
    for path in [root / "tree", *(root / "tree").iterdir()]:
        os.utime(path, (MTIME, MTIME))


def velmorand(base, binary, mode, port):
    for d in ("bin", "etc", "cgi-bin"):
        (base / d).mkdir(parents=True, exist_ok=True)
    (base / "etc" / "httpd.cfg").write_text(
        'SERVER_HOSTNAME = "%s"\nSERVER_PORT = "%d"\nSERVER_HTTP_MODE = "%s"\n' % (HOST, port, mode))
    return [str(binary)], base / "bin"


def nginx(base, port, docroot):
    run = base / "nginx"
    run.mkdir()
    (run / "nginx.conf").write_text(f"""daemon off;
master_process off;
pid {run}/nginx.pid;
error_log {run}/error.log error;
events {{ worker_connections 64; }}
http {{
    access_log off;
    charset utf-8;
    client_body_temp_path {run}/body;
    proxy_temp_path {run}/proxy;
    fastcgi_temp_path {run}/fastcgi;
    uwsgi_temp_path {run}/uwsgi;
    scgi_temp_path {run}/scgi;
    server {{
        listen {HOST}:{port};
        root {docroot};
        autoindex on;
    }}
}}
""")
    return ["nginx", "-p", str(run), "-c", str(run / "nginx.conf"), "-e", str(run / "error.log")], run


def lighttpd(base, port, docroot):
    run = base / "lighttpd"
    run.mkdir()
    (run / "lighttpd.conf").write_text(f"""server.modules = ( "mod_dirlisting" )
server.document-root = "{docroot}"
server.bind = "{HOST}"
server.port = {port}
server.errorlog = "{run}/error.log"
dir-listing.activate = "enable"
dir-listing.encoding = "utf-8"
""")
    return ["lighttpd", "-D", "-f", str(run / "lighttpd.conf")], run


def shoot(chromium, url, png, profile):
    flags = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage", "--no-proxy-server",
             "--hide-scrollbars", "--user-data-dir=" + str(profile),
             "--window-size=%d,%d" % (WIDTH, HEIGHT), "--screenshot=" + str(png)]
    if os.geteuid() == 0:
        flags.append("--no-sandbox")
    subprocess.run([chromium, *flags, url], stdin=subprocess.DEVNULL, capture_output=True, timeout=120,
                   check=True)


def main():
    if len(sys.argv) not in (2, 3):
        raise SystemExit(__doc__)
    out = pathlib.Path(sys.argv[1]).resolve()
    binary = pathlib.Path(sys.argv[2] if len(sys.argv) == 3 else SOURCE / "build" / "velmorand").resolve()
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if chromium is None:
        raise SystemExit("no chromium on PATH")
    out.mkdir(parents=True, exist_ok=True)
    base = pathlib.Path(tempfile.mkdtemp(prefix="index-shots-"))
    os.chmod(base, 0o755)  # nginx's and lighttpd's workers read the tree too
    docroot = base / "htdocs"
    build_tree(docroot)
    running = []
    try:
        servers = []
        for mode in ("standard", "classic"):
            port = free_port()
            servers.append(("velmorand-" + mode, port, *velmorand(base / mode, binary, mode, port)))
            shutil.rmtree(base / mode / "htdocs", ignore_errors=True)
            (base / mode / "htdocs").symlink_to(docroot)
        for name, make in (("nginx", nginx), ("lighttpd", lighttpd)):
            port = free_port()
            servers.append((name, port, *make(base, port, docroot)))
        for name, port, cmd, cwd in servers:
            log = open(base / (name + ".log"), "wb")
            proc = subprocess.Popen(cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                    start_new_session=True)
            running.append(proc)
            wait_listening(port, proc)
        for name, port, _, _ in servers:
            png = out / ("index-%s.png" % name)
            shoot(chromium, "http://%s:%d/tree/" % (HOST, port), png, base / ("profile-" + name))
            print(png.name)
    finally:
        for proc in running:
            if proc.poll() is None:
                os.kill(proc.pid, signal.SIGTERM)
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    os.kill(proc.pid, signal.SIGKILL)
                    proc.wait(10)
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
