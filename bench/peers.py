#!/usr/bin/env python3
"""Runs this project's server beside nginx, lighttpd and h2o on loopback and
prints the medians of every scenario; bench/peers.sh builds the tree first and
tells the settings.  Everything it serves and every peer's configuration is
made here, from the templates in bench/peers/."""

import json
import os
import re
import resource
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from multiprocessing import Pool

HERE = os.path.dirname(os.path.abspath(__file__))
TEMPLATES = os.path.join(HERE, "peers")
HOST = "127.0.0.1"
UA = "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)"
# An ordinary browser's: under the standard mode a connection persists without MSIE.
BROWSER_UA = "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0"
CLOSE = ["-H", "Connection: close"]


def setting(name, default):
    return type(default)(os.environ.get(name, default))


RUNS = setting("RUNS", 3)
DURATION = setting("DURATION", 3)
WARMUP = setting("WARMUP", 1)
C5000_SECONDS = setting("C5000_SECONDS", 8)
MEMORY = setting("MEMORY", 1)
ONE_CPU = setting("ONE_CPU", 1)
BASE_PORT = setting("BASE_PORT", 18180)
WORK = os.environ.get("BENCH_WORK") or tempfile.mkdtemp(prefix="vpeers.")
# (name, executable, SERVER_HTTP_MODE) of each build run: this tree's under the
# classic mode, and (STANDARD=1) again under the standard one as velmorand-std.
BUILDS = [(n, os.environ[v], "classic") for n, v in (("velmorand", "VELMORAND_BIN"), ("velmorand2", "VELMORAND2_BIN"))
          if os.environ.get(v)]
if os.environ.get("VELMORAND_BIN") and setting("STANDARD", 1):
    BUILDS.append(("velmorand-std", os.environ["VELMORAND_BIN"], "standard"))
SERVERS = os.environ.get("SERVERS", " ".join(["nginx", "lighttpd", "h2o"] + [n for n, _, _ in BUILDS])).split()
SCENARIOS = os.environ.get("SCENARIOS", "close keepalive large dirlist cgi lat1 lat1ka c1000 c5000").split()
STATIC = ["close", "keepalive", "large", "dirlist"]


def cpulist(text):
    cpus = []
    for part in text.split(","):
        a, _, b = part.partition("-")
        cpus.extend(range(int(a), int(b or a) + 1))
    return cpus


ALLOWED = sorted(os.sched_getaffinity(0))
SRV_CPUS = os.environ.get("SRV_CPUS") or ",".join(map(str, ALLOWED[:4]))
GEN_CPUS = os.environ.get("GEN_CPUS") or ",".join(map(str, ALLOWED[4:] or ALLOWED))
WRK_THREADS = max(1, min(8, len(cpulist(GEN_CPUS))))


def agent(server):
    """The User-Agent line the clients send to server: an ordinary browser's to
    a build under the standard mode, MSIE's (which keeps a classic build's
    connections) to every other."""
    mode = next((m for n, _, m in BUILDS if n == server), "classic")
    return BROWSER_UA if mode == "standard" else UA


def keepalive(server):
    """wrk's headers for keep-alive requests to server (wrk asks HTTP/1.1)."""
    return ["-H", agent(server), "-H", "Connection: Keep-Alive"]


def say(*args):
    print(*args, file=sys.stderr, flush=True)


# ---- the tree every server serves ----------------------------------------------

CGI_BODY = subprocess.run(["sh", os.path.join(TEMPLATES, "hello.sh")], capture_output=True,
                          check=True).stdout.split(b"\r\n\r\n", 1)[1]


def maketree():
    """WORK/site: htdocs/ with small.html (1024 bytes), large.bin (10 MiB),
    dir/ (200 files, no index page) and cgi-bin/hello.sh, beside the project
    server's bin/, etc/ and cgi-bin/.  Readable by the peers' workers."""
    site = os.path.join(WORK, "site")
    docroot = os.path.join(site, "htdocs")
    for d in ("bin", "etc", "cgi-bin", "htdocs/dir", "htdocs/cgi-bin"):
        os.makedirs(os.path.join(site, d), exist_ok=True)
    with open(os.path.join(docroot, "small.html"), "wb") as f:
        f.write((b"<html><body>" + b"x" * 1024)[:1010] + b"</body></html>")
    with open(os.path.join(docroot, "large.bin"), "wb") as f:
        f.write(os.urandom(1 << 20) * 10)
    for i in range(200):
        with open(os.path.join(docroot, "dir", "entry-%03d.txt" % i), "wb") as f:
            f.write(b"entry %d\n" % i)
    for d in ("cgi-bin", "htdocs/cgi-bin"):
        target = os.path.join(site, d, "hello.sh")
        shutil.copy(os.path.join(TEMPLATES, "hello.sh"), target)
        os.chmod(target, 0o755)
    for d, _, _ in os.walk(WORK):
        os.chmod(d, 0o755)
    return site, docroot


SITE, DOCROOT = maketree()


# ---- starting and stopping the servers --------------------------------------------

def render(template, target, **fields):
    with open(os.path.join(TEMPLATES, template)) as f:
        text = f.read().format(**fields)
    with open(target, "w") as f:
        f.write(text)


def port_of(name):
    order = ["nginx", "lighttpd", "h2o", "velmorand", "velmorand2", "velmorand-std"]
    return BASE_PORT + 1 + (order.index(name) if name in order else 9)


def launch(name, cpus):
    """Starts a server pinned to cpus in a process group of its own: (Popen, port)."""
    port = port_of(name)
    run = os.path.join(WORK, "run", name)
    os.makedirs(run, exist_ok=True)
    workers = len(cpulist(cpus))
    fields = dict(run=run, port=port, docroot=DOCROOT, workers=workers)
    cwd = run
    if name == "nginx":
        render("nginx.conf.in", run + "/nginx.conf", **fields)
        cmd = ["nginx", "-p", run, "-c", run + "/nginx.conf", "-e", run + "/error.log"]
    elif name == "lighttpd":
        render("lighttpd.conf.in", run + "/lighttpd.conf", **fields)
        cmd = ["lighttpd", "-D", "-f", run + "/lighttpd.conf"]
    elif name == "h2o":
        render("h2o.conf.in", run + "/h2o.conf", user="user: nobody" if os.getuid() == 0 else "", **fields)
        cmd = ["h2o", "-c", run + "/h2o.conf"]
    else:
        binary, mode = next((b, m) for n, b, m in BUILDS if n == name)
        render("httpd.cfg.in", SITE + "/etc/httpd.cfg", base=SITE, loglevel=os.environ.get("LOGLEVEL", "1"),
               http_mode=mode, **fields)
        cmd = [binary]
        cwd = SITE + "/bin"
    log = open(run + "/output.log", "ab")
    proc = subprocess.Popen(["taskset", "-c", cpus] + cmd, cwd=cwd, stdout=log, stderr=log,
                            stdin=subprocess.DEVNULL, start_new_session=True)
    for _ in range(100):
        try:
            socket.create_connection((HOST, port), timeout=1).close()
            return proc, port
        except OSError:
            if proc.poll() is not None:
                break
            time.sleep(0.1)
    stop(proc)
    raise RuntimeError("%s did not start; see %s/output.log" % (name, run))


def stop(proc):
    try:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(10)
    except (ProcessLookupError, subprocess.TimeoutExpired):
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait(10)


def group_tasks(pgid):
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[2]) == pgid:
                    pids.append((entry, fields))
            except (OSError, IndexError):
                pass
    return pids


def cpu_seconds(proc):
    """CPU time of the server's process group, its reaped children included."""
    tick = os.sysconf("SC_CLK_TCK")
    return sum(sum(int(x) for x in f[11:15]) for _, f in group_tasks(proc.pid)) / tick


def memory(proc):
    """(resident MB, threads) summed over the server's process group (taskset excluded)."""
    rss = threads = 0
    for pid, _ in group_tasks(proc.pid):
        try:
            with open("/proc/%s/status" % pid) as f:
                status = dict(line.split(":", 1) for line in f if ":" in line)
        except OSError:
            continue
        rss += int(status["VmRSS"].split()[0]) if "VmRSS" in status else 0
        threads += int(status.get("Threads", "0"))
    return rss / 1024.0, threads


# ---- load generators ---------------------------------------------------------------

def seconds_of(text):
    m = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text)
    if m is None:
        raise RuntimeError("not a time: %r" % text)
    return float(m.group(1)) * {"us": 1e-6, "ms": 1e-3, "s": 1, "m": 60}[m.group(2)]


def wrk(port, path, conns, headers, seconds, threads=None):
    """{rps, MBs, mean_ms, p99_ms, requests, errors} of one wrk run."""
    threads = min(threads or WRK_THREADS, conns)
    cmd = ["taskset", "-c", GEN_CPUS, "wrk", "-t%d" % threads, "-c%d" % conns, "-d%ds" % seconds, "--latency",
           "--timeout", "10s"] + headers + ["http://%s:%d%s" % (HOST, port, path)]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 60).stdout
    result = {"errors": 0}
    m = re.search(r"(\d+) requests in ([\d.]+)(\w+), ([\d.]+)(\w+) read", out)
    if m is None:
        raise RuntimeError("wrk said: " + out[-300:])
    result["requests"] = int(m.group(1))
    elapsed = seconds_of(m.group(2) + m.group(3))
    scale = {"B": 1, "KB": 1 << 10, "MB": 1 << 20, "GB": 1 << 30, "TB": 1 << 40}[m.group(5)]
    result["MBs"] = float(m.group(4)) * scale / elapsed / 1e6
    result["rps"] = result["requests"] / elapsed
    mean = re.search(r"^\s+Latency\s+(\S+)", out, re.M)
    p99 = re.search(r"^\s+99%\s+(\S+)", out, re.M)
    if mean is None or p99 is None:
        raise RuntimeError("wrk said: " + out[-300:])
    result["mean_ms"] = seconds_of(mean.group(1)) * 1000
    result["p99_ms"] = seconds_of(p99.group(1)) * 1000
    for pattern in (r"Non-2xx or 3xx responses: (\d+)", r"Socket errors: connect (\d+), read (\d+), write (\d+), "
                    r"timeout (\d+)"):
        m = re.search(pattern, out)
        if m:
            result["errors"] += sum(int(g) for g in m.groups())
    return result


def ab(port, path, conc, seconds, requests):
    cmd = ["taskset", "-c", GEN_CPUS, "ab", "-q", "-n", str(requests), "-c", str(conc), "-t", str(seconds),
           "-s", "10", "http://%s:%d%s" % (HOST, port, path)]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 60).stdout
    rps = re.search(r"Requests per second:\s+([\d.]+)", out)
    mean = re.search(r"Time per request:\s+([\d.]+) \[ms\] \(mean\)", out)
    done = re.search(r"Complete requests:\s+(\d+)", out)
    failed = re.search(r"Failed requests:\s+(\d+)", out)
    if not (rps and mean and done):
        raise RuntimeError("ab said: " + out[-300:])
    return {"rps": float(rps.group(1)), "mean_ms": float(mean.group(1)), "requests": int(done.group(1)),
            "errors": int(failed.group(1)) if failed else 0}


def first_responses(args):
    """One share of the many-client scenario: count keep-alive clients that
    connect at once and ask again after each response, for seconds.  The
    seconds from each client's connect to its first whole response, and the
    number of responses in all."""
    port, count, seconds, ua = args
    request = ("GET /small.html HTTP/1.1\r\nHost: %s\r\n%s\r\nConnection: Keep-Alive\r\n\r\n" % (HOST, ua)).encode()
    sel = selectors.DefaultSelector()
    start = time.monotonic()
    clients = {}

    def open_client(first):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex((HOST, port))
        c = {"sock": s, "buf": b"", "sent": False, "first": first}
        clients[s.fileno()] = c
        sel.register(s, selectors.EVENT_WRITE, c)

    firsts = []
    for _ in range(count):
        open_client(None)
    responses = 0
    end = start + seconds
    while time.monotonic() < end:
        for key, _ in sel.select(0.1):
            c = key.data
            s = c["sock"]
            try:
                if not c["sent"]:
                    s.send(request)
                    c["sent"] = True
                    sel.modify(s, selectors.EVENT_READ, c)
                    continue
                piece = s.recv(65536)
            except OSError:
                piece = b""
            if not piece:  # closed: the client comes back on a new connection
                sel.unregister(s)
                del clients[s.fileno()]
                s.close()
                open_client(c["first"])
                continue
            c["buf"] += piece
            while True:
                buf = c["buf"].lstrip(b"\r\n")
                head, sep, rest = buf.partition(b"\r\n\r\n")
                m = re.search(rb"(?i)content-length:\s*(\d+)", head)
                if not sep or m is None or len(rest) < int(m.group(1)):
                    c["buf"] = buf
                    break
                c["buf"] = rest[int(m.group(1)):]
                responses += 1
                if c["first"] is None:
                    c["first"] = time.monotonic() - start
                    firsts.append(c["first"])
                if not c["buf"].strip(b"\r\n"):
                    s.send(request)
    for c in clients.values():
        c["sock"].close()
    return firsts, responses


def many_clients(port, total, seconds, ua):
    shares = max(1, min(len(cpulist(GEN_CPUS)), 8))
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)
    if limit[0] < total + 1000:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(limit[1], total * 2 + 1000), limit[1]))
    with Pool(shares, initializer=os.sched_setaffinity, initargs=(0, cpulist(GEN_CPUS))) as pool:
        parts = pool.map(first_responses, [(port, total // shares, seconds, ua)] * shares)
    firsts = sorted(f for p, _ in parts for f in p)
    answered = len(firsts)
    return {"answered": answered, "clients": total // shares * shares,
            "first_p99_s": firsts[int(0.99 * (answered - 1))] if firsts else float("nan"),
            "first_max_s": firsts[-1] if firsts else float("nan"),
            "rps": sum(r for _, r in parts) / seconds}


def idle_clients(port, count, ua):
    """count keep-alive connections, each after one whole response."""
    request = ("GET /small.html HTTP/1.0\r\n%s\r\nConnection: Keep-Alive\r\n\r\n" % ua).encode()
    socks = []
    for _ in range(count):
        s = socket.create_connection((HOST, port), timeout=20)
        s.sendall(request)
        data = b""
        while b"</html>" not in data:
            piece = s.recv(65536)
            if not piece:
                break
            data += piece
        socks.append(s)
    return socks


# ---- scenarios -----------------------------------------------------------------------

def check(port, path, expect):
    with socket.create_connection((HOST, port), timeout=10) as s:
        s.sendall(("GET %s HTTP/1.0\r\n\r\n" % path).encode())
        data = b""
        while True:
            piece = s.recv(65536)
            if not piece:
                break
            data += piece
    body = data.partition(b"\r\n\r\n")[2]
    if not expect(body):
        raise RuntimeError("wrong answer for %s: %r" % (path, data[:200]))


def small_ok(body):
    with open(DOCROOT + "/small.html", "rb") as f:
        return body.startswith(f.read())


CHECKS = {"/small.html": small_ok,
          "/dir/": lambda b: all(b"entry-%03d.txt" % i in b for i in range(200)),
          "/large.bin": lambda b: len(b) >= 10 << 20,
          "/cgi-bin/hello.sh": lambda b: b.startswith(CGI_BODY)}


def scenario(name, server, proc, port):
    """{figure: value} of one scenario on a running server, with its CPU per 100k requests."""
    if name == "cgi" and server in ("nginx", "h2o"):
        return {}
    ka = keepalive(server)
    path, run = {
        "close": ("/small.html", lambda d: wrk(port, "/small.html", 50, CLOSE, d)),
        "keepalive": ("/small.html", lambda d: wrk(port, "/small.html", 50, ka, d)),
        "large": ("/large.bin", lambda d: wrk(port, "/large.bin", 8, ka, d)),
        "dirlist": ("/dir/", lambda d: wrk(port, "/dir/", 50, ka, d)),
        "cgi": ("/cgi-bin/hello.sh", lambda d: ab(port, "/cgi-bin/hello.sh", 16, d, 1000000)),
        "lat1": ("/small.html", lambda d: ab(port, "/small.html", 1, max(d, 5), 2000)),
        "lat1ka": ("/small.html", lambda d: wrk(port, "/small.html", 1, ka, d, threads=1)),
        "c1000": ("/small.html", lambda d: wrk(port, "/small.html", 1000, ka, d)),
        "c5000": ("/small.html", None),
    }[name]
    check(port, path, CHECKS[path])
    if name == "c5000":
        before = cpu_seconds(proc)
        r = many_clients(port, 5000, C5000_SECONDS, agent(server))
        r["cpu100k"] = (cpu_seconds(proc) - before) / max(1, r["rps"] * C5000_SECONDS) * 1e5
        return {"c5000_answered": r["answered"], "c5000_first_p99_s": r["first_p99_s"],
                "c5000_first_max_s": r["first_max_s"], "c5000_cpu100k": r["cpu100k"]}
    if WARMUP > 0 and name not in ("lat1",):
        run(WARMUP)
    before = cpu_seconds(proc)
    r = run(DURATION)
    cpu = (cpu_seconds(proc) - before) / max(1, r["requests"]) * 1e5
    out = {name + "_cpu100k": cpu}
    if r["errors"] > r["requests"] // 100:
        out[name + "_errors"] = r["errors"]
    if name == "large":
        out["large_MBs"] = r["MBs"]
    elif name in ("lat1", "lat1ka"):
        out[name + "_ms"] = r["mean_ms"]
    elif name == "c1000":
        out.update(c1000_rps=r["rps"], c1000_p99_ms=r["p99_ms"])
    else:
        out[name + "_rps"] = r["rps"]
    return out


def memory_pass(server):
    """Resident memory fresh, with 1000 idle keep-alive clients and 30 s after
    they left, and the close scenario's CPU cost before and after that burst."""
    proc, port = launch(server, SRV_CPUS)
    try:
        check(port, "/small.html", small_ok)
        wrk(port, "/small.html", 50, CLOSE, WARMUP or 1)
        before = cpu_seconds(proc)
        r = wrk(port, "/small.html", 50, CLOSE, DURATION)
        cpu_before = (cpu_seconds(proc) - before) / max(1, r["requests"]) * 1e5
        fresh, fresh_threads = memory(proc)
        socks = idle_clients(port, 1000, agent(server))
        time.sleep(1)
        idle, idle_threads = memory(proc)
        for s in socks:
            s.close()
        left = time.monotonic()
        time.sleep(1)
        before = cpu_seconds(proc)
        r = wrk(port, "/small.html", 50, CLOSE, DURATION)
        cpu_after = (cpu_seconds(proc) - before) / max(1, r["requests"]) * 1e5
        time.sleep(max(0, 30 - (time.monotonic() - left)))
        after, after_threads = memory(proc)
        return {"rss_fresh_MB": fresh, "rss_1000idle_MB": idle, "KB_per_conn": (idle - fresh) * 1024 / 1000,
                "rss_30s_after_MB": after, "threads_fresh": fresh_threads, "threads_idle": idle_threads,
                "threads_30s_after": after_threads, "close_cpu100k_before_burst": cpu_before,
                "close_cpu100k_after_burst": cpu_after}
    finally:
        stop(proc)


def one_run(cpus, scenarios):
    results = {}
    for server in SERVERS:
        proc, port = launch(server, cpus)
        row = results.setdefault(server, {})
        try:
            for name in scenarios:
                try:
                    row.update(scenario(name, server, proc, port))
                except (RuntimeError, subprocess.TimeoutExpired, OSError) as e:
                    say("  %s %s: %s" % (server, name, e))
                    row[name + "_failed"] = 1
        finally:
            stop(proc)
    return results


# ---- the tables ----------------------------------------------------------------------

def medians(runs):
    table = {}
    for run in runs:
        for server, row in run.items():
            for col, v in row.items():
                table.setdefault(server, {}).setdefault(col, []).append(v)
    return table


def fmt(v):
    if v is None:
        return "-"
    return "%.3f" % v if abs(v) < 10 else "%.0f" % v


def print_table(title, table, columns):
    print("\n" + title)
    print("%-11s" % "server" + "".join("%*s" % (max(12, len(c) + 2), c) for c in columns))
    for server in SERVERS:
        cells = []
        for c in columns:
            vals = table.get(server, {}).get(c)
            cells.append("%*s" % (max(12, len(c) + 2), fmt(statistics.median(vals)) if vals else "-"))
        print("%-11s" % server + "".join(cells))


def ratio(table, server, ref, col):
    """(median ratio, lowest, highest) of server against ref over the runs, pairing run by run."""
    a, b = table.get(server, {}).get(col), table.get(ref, {}).get(col)
    if not a or not b:
        return None
    pairs = [x / y for x, y in zip(a, b) if y]
    return statistics.median(a) / statistics.median(b), min(pairs), max(pairs)


TARGETS = [  # column, reference, target, higher is better
    ("close_rps", "nginx", 1.0, True), ("keepalive_rps", "nginx", 1.0, True), ("large_MBs", "nginx", 1.0, True),
    ("dirlist_rps", "nginx", 1.0, True), ("keepalive_rps", "h2o", 0.8, True),
    ("close_cpu100k", "h2o", 1.0, False), ("c1000_rps", "nginx", 1.0, True), ("c1000_p99_ms", "nginx", 1.0, False),
    ("cgi_rps", "lighttpd", 1.0, True), ("lat1_ms", "lighttpd", 1.0, False), ("lat1ka_ms", "lighttpd", 1.0, False),
]


# The standard mode with a browser's User-Agent beside the classic mode with MSIE's.
STANDARD_TARGETS = [(col, "velmorand", 1.0, True) for col in ("close_rps", "keepalive_rps", "large_MBs", "dirlist_rps")]


def print_ratios(title, table, targets):
    builds = [b for b, _, _ in BUILDS if b in SERVERS]
    print("\n" + title + " (median ratio [lowest-highest of the runs]; '!' = target not met)")
    print("%-16s %-9s %7s" % ("figure", "vs", "target") + "".join("%24s" % b for b in builds))
    for col, ref, target, higher in targets:
        cells = []
        for b in builds:
            r = ratio(table, b, ref, col)
            if r is None:
                cells.append("%24s" % "-")
                continue
            met = r[0] >= target if higher else r[0] <= target
            cells.append("%24s" % ("%.2f [%.2f-%.2f]%s" % (r[0], r[1], r[2], " " if met else "!")))
        print("%-16s %-9s %6.1f%s" % (col, ref, target, ">" if higher else "<") + "".join(cells))


def main():
    say("work directory: %s; servers on CPUs %s, load on %s" % (WORK, SRV_CPUS, GEN_CPUS))
    runs = []
    for i in range(RUNS):
        say("== run %d of %d" % (i + 1, RUNS))
        runs.append(one_run(SRV_CPUS, SCENARIOS))
        with open(os.path.join(WORK, "run-%d.json" % (i + 1)), "w") as f:
            json.dump(runs[-1], f, indent=1)
    table = medians(runs)
    cols = [c for c in ["close_rps", "keepalive_rps", "large_MBs", "dirlist_rps", "cgi_rps", "lat1_ms", "lat1ka_ms",
                        "c1000_rps", "c1000_p99_ms"] if any(c in t for t in table.values())]
    print("Medians of %d runs, servers on CPUs %s, load on %s, %d s each" % (RUNS, SRV_CPUS, GEN_CPUS, DURATION))
    print_table("Rates (req/s, MB/s) and times (ms)", table, cols)
    print_table("CPU seconds per 100k requests", table, [c for c in [s + "_cpu100k" for s in SCENARIOS]
                                                          if any(c in t for t in table.values())])
    if "c5000" in SCENARIOS:
        print_table("5000 keep-alive clients at once, %d s: clients answered, seconds to a client's first response"
                    % C5000_SECONDS, table, ["c5000_answered", "c5000_first_p99_s", "c5000_first_max_s"])
    failed = sorted({(s, c) for s, row in table.items() for c in row if c.endswith(("_failed", "_errors"))})
    if failed:
        print("\nFailed or with errors: " + ", ".join("%s %s" % f for f in failed))
    print_ratios("Targets", table, TARGETS)
    if "velmorand-std" in SERVERS and "velmorand" in SERVERS:
        print_ratios("The standard mode (browser User-Agent) against the classic (MSIE)", table, STANDARD_TARGETS)
    if ONE_CPU and len(cpulist(SRV_CPUS)) > 1:
        cpus = str(cpulist(SRV_CPUS)[0])
        say("== one-CPU pass on CPU %s" % cpus)
        single = medians([one_run(cpus, STATIC) for _ in range(RUNS)])
        print_table("One server CPU (%s): rates (req/s, MB/s)" % cpus, single,
                    ["close_rps", "keepalive_rps", "large_MBs", "dirlist_rps"])
        print_ratios("One CPU targets", single, TARGETS[:5])
        if "velmorand-std" in SERVERS and "velmorand" in SERVERS:
            print_ratios("One CPU, standard against classic", single, STANDARD_TARGETS)
    if MEMORY:
        say("== memory pass")
        mem = medians([{s: memory_pass(s)} for s in SERVERS])
        print_table("Resident memory (MB), threads, and close's CPU per 100k before and after 1000 clients",
                    mem, ["rss_fresh_MB", "rss_1000idle_MB", "KB_per_conn", "rss_30s_after_MB"])
        print_table("", mem, ["threads_fresh", "threads_idle", "threads_30s_after", "close_cpu100k_before_burst",
                              "close_cpu100k_after_burst"])
    say("work directory kept: " + WORK)


if __name__ == "__main__":
    main()
