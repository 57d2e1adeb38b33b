"""Install, embed and package Velmorand as a new user would.

The build tree that holds VELMORAND_BIN (or VELMORAND_BUILD_DIR) is installed
into a temporary prefix once for the module.  The tests then look at the
layout, build the embedding example against that prefix with find_package
and with pkg-config, run each build in a site tree and fetch pages through
it, build the Debian package with cpack and read it back with dpkg-deb, and
try the shipped systemd unit and logrotate snippet with the real tools.
"""

import grp
import gzip
import json
import os
import pathlib
import pwd
import re
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import unittest
from unittest import mock

import harness

SOURCE = pathlib.Path(os.environ.get("VELMORAND_SOURCE")
                      or pathlib.Path(__file__).resolve().parents[2]).resolve()
VERSION = "0.5.1"
SOVERSION = "0.5"
SITE_PARTS = ("bin", "cgi-bin", "etc", "htdocs")  # what of site/ is installed

_tmp = None
prefix = None
libdir = None
build = None


def build_dir():
    """The CMake build tree to install: VELMORAND_BUILD_DIR, else the host's folder."""
    given = os.environ.get("VELMORAND_BUILD_DIR")
    if given:
        return pathlib.Path(given).resolve()
    return pathlib.Path(harness.host_binary()).resolve().parent


def cache_value(key, default=None):
    """A value of the build tree's CMakeCache.txt ("KEY:TYPE=VALUE")."""
    for line in (build / "CMakeCache.txt").read_text().splitlines():
        name, sep, value = line.partition("=")
        if sep and name.split(":")[0] == key:
            return value
    return default


def run(cmd, timeout=300, text=True, **kw):
    """Run a command to completion; a failure shows its whole output."""
    r = subprocess.run([str(c) for c in cmd], stdin=subprocess.DEVNULL, capture_output=True,
                       text=text, timeout=timeout, **kw)
    if r.returncode != 0:
        raise AssertionError("%s exited %d\nstdout:\n%s\nstderr:\n%s"
                             % (" ".join(map(str, cmd)), r.returncode, r.stdout, r.stderr))
    return r


def needed_libraries(path):
    out = run(["readelf", "-d", path]).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def sanitizer_flags():
    """Compiler flags a consumer needs: an instrumented library needs its runtime linked first."""
    libs = needed_libraries(libdir / ("libvelmorand.so." + VERSION))
    kinds = [k for k, lib in (("address", "libasan"), ("undefined", "libubsan"), ("thread", "libtsan"))
             if any(n.startswith(lib) for n in libs)]
    return ["-fsanitize=" + ",".join(kinds)] if kinds else []


def setUpModule():
    global _tmp, prefix, libdir, build
    build = build_dir()
    if not (build / "CMakeCache.txt").is_file() or not (build / "cmake_install.cmake").is_file():
        raise unittest.SkipTest("%s is not a CMake build tree with install rules" % build)
    _tmp = pathlib.Path(tempfile.mkdtemp(prefix="velmorand-install-"))
    prefix = _tmp / "prefix"
    run(["cmake", "--install", build, "--prefix", prefix])
    libdir = prefix / cache_value("CMAKE_INSTALL_LIBDIR", "lib")


def tearDownModule():
    if _tmp is not None and not harness.KEEP_TREES:
        shutil.rmtree(_tmp, ignore_errors=True)


def serving(program, **site_args):
    """A harness Site whose start() runs `program` instead of the build's host."""
    site = harness.Site(**site_args)
    patch = mock.patch.object(harness, "host_binary", return_value=str(program))

    class Served:
        def __enter__(self):
            patch.start()
            return site.open()

        def __exit__(self, *exc):
            try:
                site.close()
            finally:
                patch.stop()
            return False

    return Served()


def exported_names(text):
    """The functions and variables a header's text marks VELMORAND_API."""
    names = set(re.findall(r"^(?!#)[^/\n]*VELMORAND_API[^;(]*?\b(\w+)\s*\(", text, re.M))
    return names | set(re.findall(r"^extern\s+VELMORAND_API\s+\w+\s*\*?\s*(\w+)\s*[\[;]", text, re.M))


def declared_names(header):
    """Every function and variable the header declares without defining it in
    namespace velmorand, as the compiler sees them (clang's syntax tree)."""
    if shutil.which("clang++") is None:
        raise unittest.SkipTest("clang++ is not installed: cannot list the header's declarations")
    out = run(["clang++", "-std=c++20", "-x", "c++", "-fsyntax-only", "-Wno-pragma-once-outside-header",
               "-Xclang", "-ast-dump=json", "-Xclang", "-ast-dump-filter=velmorand", header]).stdout
    decoder, pos, names = json.JSONDecoder(), 0, []
    while True:
        while pos < len(out) and out[pos].isspace():
            pos += 1
        if pos == len(out):
            break
        node, pos = decoder.raw_decode(out, pos)
        if node.get("kind") != "NamespaceDecl" or node.get("name") != "velmorand":
            continue
        for decl in node.get("inner", []):
            defined = any(i.get("kind") == "CompoundStmt" for i in decl.get("inner", []))
            if decl["kind"] == "FunctionDecl" and not defined and not decl.get("isImplicit"):
                names.append(decl["name"])
            elif decl["kind"] == "VarDecl" and decl.get("storageClass") == "extern":
                names.append(decl["name"])
    return sorted(set(names))


def link_every_declaration(include, names, label, header="velmorand.h"):
    """Compiles and links, against the installed library, a program that
    includes header from include and takes the address of each name: the link
    fails for a name the library does not export."""
    work = pathlib.Path(tempfile.mkdtemp(prefix="velmorand-link-"))
    try:
        program = work / (label + ".cpp")
        program.write_text(
            "#include <%s>\n" % header +
            "template <typename T> void keep(T &x) { asm volatile(\"\" : : \"r\"(&x) : \"memory\"); }\n"
            "int main() {\n%s    return 0;\n}\n" % "".join("    keep(velmorand::%s);\n" % n for n in names))
        return subprocess.run(["c++", "-std=c++20", "-O0", *sanitizer_flags(), "-I", str(include),
                               str(program), "-L", str(libdir), "-lvelmorand", "-o", str(work / label)],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
    finally:
        shutil.rmtree(work, ignore_errors=True)


PAGE = b"<HTML><BODY>Embedded \xe2\x9c\x93 page</BODY></HTML>\n"


def check_page(test, site):
    """GET /index.html over a raw socket: the file, then the loop's CR LF CR LF."""
    status, headers, body = harness.split_response(
        site.request(b"GET /index.html HTTP/1.0\r\n\r\n"))
    test.assertEqual(status, b"HTTP/1.0 200 OK")
    test.assertEqual(harness.header(headers, "Content-Length"), str(len(PAGE)).encode())
    test.assertEqual(harness.header(headers, "Content-Type"), b"text/html")
    test.assertEqual(body, PAGE + b"\r\n\r\n")


class InstalledLayout(unittest.TestCase):
    """What `cmake --install --prefix` lays out."""

    def test_library_carries_its_soname_and_links(self):
        real = libdir / ("libvelmorand.so." + VERSION)
        self.assertTrue(real.is_file() and not real.is_symlink(), real)
        self.assertEqual(os.readlink(libdir / ("libvelmorand.so." + SOVERSION)), real.name)
        self.assertEqual(os.readlink(libdir / "libvelmorand.so"), "libvelmorand.so." + SOVERSION)
        dynamic = run(["readelf", "-d", real]).stdout
        self.assertIn("Library soname: [libvelmorand.so.%s]" % SOVERSION, dynamic)

    def test_library_exports_exactly_what_the_headers_declare(self):
        # The installed header's interface, and the library-internal block of
        # the private core.h: exported for the subsystems and the tests, never
        # installed.
        installed = exported_names((prefix / "include" / "velmorand.h").read_text())
        internal = exported_names((SOURCE / "src" / "core.h").read_text())
        self.assertGreater(len(installed), 40, "header parse found too little: %s" % installed)
        self.assertIn("sendbytes", internal)
        self.assertEqual(sorted(installed & internal), [], "declared in both headers")
        declared = installed | internal
        out = run(["nm", "-D", "--defined-only", "-C", libdir / ("libvelmorand.so." + VERSION)]).stdout
        exported, foreign = set(), []
        for line in out.splitlines():
            symbol = line.split(None, 2)[2]
            m = re.match(r"velmorand::(\w+)", symbol)
            if m:
                exported.add(m.group(1))
            elif not symbol.startswith(("__odr_asan", "__asan")):  # sanitizer builds only
                foreign.append(symbol)
        self.assertEqual(foreign, [], "symbols outside the namespace are exported")
        self.assertEqual(sorted(exported - declared), [], "exported but not in the headers")
        self.assertEqual(sorted(declared - exported), [], "declared but not exported")

    def test_every_declaration_of_the_header_links(self):
        include = prefix / "include"
        self.assertEqual(sorted(p.name for p in include.iterdir()), ["velmorand.h"],
                         "only the public header is installed")
        names = declared_names(include / "velmorand.h")
        self.assertTrue({"init", "accept_loop", "config", "config_walk", "cgi_endall",
                         "server_drain"} <= set(names), names)
        self.assertNotIn("sendbytes", names, "the library-internal block is not installed")
        self.assertEqual(link_every_declaration(include, names, "declared").returncode, 0)

    def test_every_library_internal_declaration_links(self):
        # core.h's exported block, against the installed library; the rest of
        # core.h is the library's own and not exported.
        internal = exported_names((SOURCE / "src" / "core.h").read_text())
        names = [n for n in declared_names(SOURCE / "src" / "core.h") if n in internal]
        self.assertTrue({"sendbytes", "printsn", "keepalive", "escapelogtext"} <= set(names), names)
        r = link_every_declaration(SOURCE / "src", names, "internal", header="core.h")
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_a_declaration_without_a_definition_fails_to_link(self):
        # The check above must be able to fail: a copy of the header with one
        # declaration the library does not define.
        include = pathlib.Path(tempfile.mkdtemp(prefix="velmorand-stray-"))
        self.addCleanup(shutil.rmtree, include, ignore_errors=True)
        text = (prefix / "include" / "velmorand.h").read_text()
        end = text.rindex("}  // namespace velmorand")
        (include / "velmorand.h").write_text(text[:end] + "bool straydeclaration(int sid);\n" + text[end:])
        names = declared_names(include / "velmorand.h")
        self.assertIn("straydeclaration", names)
        r = link_every_declaration(include, names, "stray")
        self.assertNotEqual(r.returncode, 0)
        self.assertRegex(r.stderr, r"undefined reference to .velmorand::straydeclaration\(int\)")

    def test_files_are_in_place(self):
        same = {
            "include/velmorand.h": "src/velmorand.h",
            "share/doc/velmorand/README.md": "README.md",
            "share/doc/velmorand/DEPLOYMENT.md": "deploy/DEPLOYMENT.md",
            "share/doc/velmorand/examples/embed.cpp": "examples/embed.cpp",
            "share/doc/velmorand/examples/CMakeLists.txt": "examples/CMakeLists.txt",
            "share/doc/velmorand/examples/Makefile": "examples/Makefile",
            "share/doc/velmorand/examples/haproxy.cfg": "deploy/haproxy.cfg",
            "share/doc/velmorand/examples/haproxy-front.cfg": "deploy/haproxy-front.cfg",
        }
        for installed, source in same.items():
            with self.subTest(installed):
                self.assertEqual((prefix / installed).read_bytes(), (SOURCE / source).read_bytes())
        # Compressed as man and Debian expect, and every package's documentation
        # directory holds the copyright file and the changelog.
        compressed = {"share/man/man8/velmorand.8.gz": "man/velmorand.8"}
        for doc in ("velmorand", "libvelmorand" + SOVERSION, "libvelmorand-dev"):
            compressed["share/doc/%s/changelog.gz" % doc] = "deploy/debian/changelog"
            same_copyright = prefix / "share" / "doc" / doc / "copyright"
            with self.subTest(same_copyright):
                self.assertEqual(same_copyright.read_bytes(),
                                 (SOURCE / "deploy/debian/copyright").read_bytes())
        for installed, source in compressed.items():
            with self.subTest(installed):
                raw = (prefix / installed).read_bytes()
                self.assertEqual(raw[3], 0, "gzip header names a file")  # -n: no name, no time
                self.assertEqual(gzip.decompress(raw), (SOURCE / source).read_bytes())
        cmake_dir = libdir / "cmake" / "Velmorand"
        for name in ("VelmorandConfig.cmake", "VelmorandConfigVersion.cmake",
                     "VelmorandTargets.cmake"):
            with self.subTest(name):
                self.assertTrue((cmake_dir / name).is_file())
        self.assertIn("Velmorand::velmorand", (cmake_dir / "VelmorandTargets.cmake").read_text())

    def test_sample_site_is_installed_whole_without_logs(self):
        site = prefix / "share" / "velmorand" / "site"
        want = {}
        for part in SITE_PARTS:
            for f in (SOURCE / "site" / part).rglob("*"):
                if f.is_file() and f.suffix != ".log":
                    want[f.relative_to(SOURCE / "site").as_posix()] = f
        got = {f.relative_to(site).as_posix() for f in site.rglob("*") if f.is_file()}
        self.assertEqual(got, set(want))
        for rel, src in want.items():
            with self.subTest(rel):
                self.assertEqual((site / rel).read_bytes(), src.read_bytes())
                self.assertEqual(os.stat(site / rel).st_mode & stat.S_IXUSR,
                                 os.stat(src).st_mode & stat.S_IXUSR)

    def test_installed_host_runs_from_the_prefix(self):
        r = run([prefix / "bin" / "velmorand", "--version"], timeout=10)
        self.assertEqual(r.stdout, "Velmorand %s\n" % VERSION)
        with serving(prefix / "bin" / "velmorand") as site:
            site.write("htdocs/index.html", PAGE)
            site.start()
            check_page(self, site)
            self.assertEqual(site.stop(), 0)

    def test_pkg_config_and_unit_name_the_prefix(self):
        env = dict(os.environ, PKG_CONFIG_PATH=str(libdir / "pkgconfig"))
        pc = lambda *args: run(["pkg-config", *args, "velmorand"], env=env).stdout.split()
        self.assertEqual(pc("--modversion"), [VERSION])
        self.assertIn("-I%s" % (prefix / "include"), pc("--cflags"))
        libs = pc("--libs")
        self.assertIn("-L%s" % libdir, libs)
        self.assertEqual(pc("--variable=libdir"), [str(libdir)])
        self.assertIn("-lvelmorand", libs)
        unit = (prefix / "lib" / "systemd" / "system" / "velmorand.service").read_text()
        self.assertIn("\nExecStart=%s --strict\n" % (prefix / "bin" / "velmorand"), unit)
        self.assertIn("\nExecReload=%s --check\n" % (prefix / "bin" / "velmorand"), unit)
        self.assertIn("\nExecReload=+/usr/bin/systemctl --no-block restart %n\n", unit)
        self.assertIn("\nWorkingDirectory=/srv/velmorand/bin\n", unit)


class Manual(unittest.TestCase):

    def test_manual_page_renders_cleanly_and_covers_the_options(self):
        if shutil.which("groff") is None:
            self.skipTest("groff is not installed")
        page = pathlib.Path(_tmp) / "velmorand.8"
        page.write_bytes(gzip.decompress(
            (prefix / "share" / "man" / "man8" / "velmorand.8.gz").read_bytes()))
        r = run(["groff", "-man", "-Tutf8", "-ww", page], env=dict(os.environ, LC_ALL="C.UTF-8"))
        self.assertEqual(r.stderr, "", "roff warnings")
        text = re.sub(r".\x08", "", r.stdout)
        for section in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "FILES", "SIGNALS",
                        "EXIT STATUS", "SEE ALSO"):
            self.assertRegex(text, r"(?m)^%s$" % section)
        options = text.split("\nOPTIONS\n")[1].split("\nFILES\n")[0]
        usage = run([prefix / "bin" / "velmorand", "--help"], timeout=10).stdout
        for option in set(re.findall(r"(?<![\w-])(?:--[a-z]+|-[A-Z])\b", usage)):
            with self.subTest(option):
                self.assertRegex(options, r"(?m)^\s+(?:-[A-Z], )?%s(\s|,|$)" % option)
        for name in ("httpd.cfg", "access.log", "error.log"):
            self.assertIn(name, text.split("\nFILES\n")[1])


class Embedding(unittest.TestCase):
    """The installed examples built against the installed package, run and served through."""

    def setUp(self):
        self.examples = prefix / "share" / "doc" / "velmorand" / "examples"
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="velmorand-embed-"))
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.flags = sanitizer_flags()

    def test_find_package_build_serves_until_sigusr1(self):
        out = self.work / "build"
        configure = ["cmake", "-S", self.examples, "-B", out,
                     "-DCMAKE_PREFIX_PATH=%s" % prefix, "-DCMAKE_BUILD_TYPE=Release"]
        if self.flags:
            configure += ["-DCMAKE_CXX_FLAGS=%s" % " ".join(self.flags),
                          "-DCMAKE_EXE_LINKER_FLAGS=%s" % " ".join(self.flags)]
        run(configure)
        run(["cmake", "--build", out])
        self.assertIn("libvelmorand.so." + SOVERSION, needed_libraries(out / "embed"))
        with serving(out / "embed") as site:
            site.write("htdocs/index.html", PAGE)
            site.start(args=["0"])
            self.assertTrue(site.wait_stdout(b"stop with SIGUSR1\n"), site.stdout)
            check_page(self, site)
            check_page(self, site)
            self.assertEqual(site.stop(signal.SIGUSR1), 0)
            self.assertTrue(site.stdout.endswith(b"embed: stopped\n"), site.stdout)
            self.assertEqual([m for _, m in site.access_entries()],
                             ["Starting Velmorand 0.5.1", "Stopping Velmorand 0.5.1"])
            with self.assertRaises(OSError):
                site.connect(timeout=2).close()

    def test_pkg_config_build_stops_after_its_seconds(self):
        for name in ("embed.cpp", "Makefile"):
            shutil.copy(self.examples / name, self.work)
        make = ["make", "-C", self.work, "PKG_CONFIG_PATH=%s" % (libdir / "pkgconfig")]
        if self.flags:
            make += ["CXXFLAGS=-O1 -g %s" % " ".join(self.flags), "LDFLAGS=%s" % " ".join(self.flags)]
        run(make)
        with serving(self.work / "embed") as site:
            site.write("htdocs/index.html", PAGE)
            site.start(args=["4"])
            self.assertTrue(site.wait_stdout(b"or after 4 s\n"), site.stdout)
            fetched = run(["curl", "-sS", "--max-time", "3",
                           "http://%s:%d/index.html" % (harness.HOST, site.port)],
                          text=False, timeout=10)
            self.assertEqual(fetched.stdout, PAGE)
            self.assertEqual(site.wait_exit(15), 0, "did not stop by itself: %r" % site.stdout)
            self.assertTrue(site.stdout.endswith(b"embed: stopped\n"), site.stdout)
            self.assertIn("Stopping Velmorand 0.5.1", [m for _, m in site.access_entries()])


def readme_block(after):
    """The first ```sh block of the README after the text `after`."""
    text = (SOURCE / "README.md").read_text()
    start = text.index(after)
    m = re.search(r"```sh\n(.*?)```", text[start:], re.S)
    return m.group(1)


class ReadmeCommands(unittest.TestCase):
    """The README's commands run as written, with only the prefix changed."""

    def setUp(self):
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="velmorand-readme-"))
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def bash(self, script, cwd, timeout=600):
        return run(["bash", "-euo", "pipefail", "-c", script], cwd=cwd, timeout=timeout)

    def test_pkg_config_one_liner_with_run_path(self):
        block = readme_block("With pkg-config, from the top of the checkout")
        self.assertIn("export PKG_CONFIG_PATH=/usr/local/lib/pkgconfig\n", block)
        checkout = self.work / "checkout"
        (checkout / "examples").mkdir(parents=True)
        shutil.copy(SOURCE / "examples" / "embed.cpp", checkout / "examples")
        script = block.replace("/usr/local/lib/pkgconfig", str(libdir / "pkgconfig"))
        flags = " ".join(sanitizer_flags())
        if flags:
            script = script.replace("c++ -std=c++20", "c++ -std=c++20 " + flags)
        self.bash(script, checkout)
        # No LD_LIBRARY_PATH: the run path finds the library of the prefix.
        env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
        with serving(checkout / "embed") as site:
            site.write("htdocs/index.html", PAGE)
            site.start(args=["0"], env=env)
            self.assertTrue(site.wait_stdout(b"stop with SIGUSR1\n"), site.stdout)
            check_page(self, site)
            self.assertEqual(site.stop(signal.SIGUSR1), 0)

    def test_installing_block_builds_without_the_tests(self):
        block = readme_block("## Installing")
        self.assertIn("-DVELMORAND_TESTS=OFF", block)
        # Not ./test.sh's tree, whose cache would then stop building the tests.
        self.assertNotRegex(block, r"(?m)(-B|--build|--install) build\b(?!-)")
        checkout = self.work / "checkout"
        files = run(["git", "ls-files"], cwd=SOURCE).stdout.split("\n") \
            if (SOURCE / ".git").exists() and shutil.which("git") else []
        if not files:
            self.skipTest("not a git checkout")
        for rel in filter(None, files):
            if (SOURCE / rel).is_file():
                (checkout / rel).parent.mkdir(parents=True, exist_ok=True)
                shutil.copy2(SOURCE / rel, checkout / rel)
        target = self.work / "usr-local"
        self.bash(block.replace("/usr/local", str(target)), checkout)
        cache = (checkout / "build-install" / "CMakeCache.txt").read_text()
        # Nothing of the test tools was looked for.
        self.assertNotIn("GTest_DIR", cache)
        self.assertNotIn("Python3_EXECUTABLE", cache)
        r = run([target / "bin" / "velmorand", "--version"], timeout=10)
        self.assertEqual(r.stdout, "Velmorand %s\n" % VERSION)


PACKAGES = ("libvelmorand" + SOVERSION, "libvelmorand-dev", "velmorand")


class DebianPackages(unittest.TestCase):
    """The three packages as a packager builds them: a tree configured for /usr
    (so the library goes to the multiarch directory), tests off, then cpack."""

    @classmethod
    def setUpClass(cls):
        for tool in ("cpack", "dpkg-deb", "dpkg"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest("%s is not installed" % tool)
        cls.work = pathlib.Path(tempfile.mkdtemp(prefix="velmorand-deb-"))
        tree = cls.work / "build"
        run(["cmake", "-S", SOURCE, "-B", tree, "-DCMAKE_BUILD_TYPE=Release",
             "-DCMAKE_INSTALL_PREFIX=/usr", "-DVELMORAND_TESTS=OFF"])
        run(["cmake", "--build", tree, "-j%d" % min(8, os.cpu_count() or 1)], timeout=600)
        cls.out = cls.work / "debs"
        run(["cpack", "-G", "DEB", "-B", cls.out], cwd=tree)
        cls.arch = run(["dpkg", "--print-architecture"]).stdout.strip()
        cls.libdir = "usr/lib/" + run(["dpkg-architecture", "-qDEB_HOST_MULTIARCH"]).stdout.strip() \
            if shutil.which("dpkg-architecture") else None
        cls.debs = {name: cls.out / ("%s_%s_%s.deb" % (name, VERSION, cls.arch)) for name in PACKAGES}

    @classmethod
    def tearDownClass(cls):
        if not harness.KEEP_TREES:
            shutil.rmtree(cls.work, ignore_errors=True)

    def field(self, name, key):
        return run(["dpkg-deb", "-f", self.debs[name], key]).stdout.strip()

    def listing(self, name):
        """path -> (mode, owner, line) of one package's files."""
        files = {}
        for line in run(["dpkg-deb", "-c", self.debs[name]]).stdout.splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            files[path.split(" -> ")[0]] = (mode, owner, path)
        return files

    def test_three_packages_with_their_fields(self):
        self.assertEqual(sorted(p.name for p in self.out.glob("*.deb")),
                         sorted(d.name for d in self.debs.values()))
        lib, dev, server = PACKAGES
        for name in PACKAGES:
            with self.subTest(name):
                self.assertEqual(self.field(name, "Package"), name)
                self.assertEqual(self.field(name, "Version"), VERSION)
                self.assertRegex(self.field(name, "Maintainer"), r"^Velmorand .+ <[^@>]+@[^>]+>$")
        self.assertEqual(self.field(lib, "Section"), "libs")
        self.assertEqual(self.field(dev, "Section"), "libdevel")
        self.assertEqual(self.field(server, "Section"), "httpd")
        depends = lambda name: [d.strip() for d in self.field(name, "Depends").split(",")]
        self.assertIn("libc6", [d.split()[0] for d in depends(lib)])
        self.assertIn("libstdc++6", [d.split()[0] for d in depends(lib)])
        self.assertIn("%s (= %s)" % (lib, VERSION), depends(dev))
        self.assertIn("%s (= %s)" % (lib, VERSION), depends(server))
        self.assertIn("adduser", depends(server))
        self.assertEqual(self.field(server, "Recommends"), "media-types")

    def test_each_package_holds_its_part(self):
        if self.libdir is None:
            self.skipTest("dpkg-architecture is not installed")
        lib = "./%s/" % self.libdir
        parts = {
            PACKAGES[0]: {
                lib + "libvelmorand.so." + VERSION: "-",
                lib + "libvelmorand.so." + SOVERSION: "l",
                "./usr/share/doc/%s/copyright" % PACKAGES[0]: "-",
                "./usr/share/doc/%s/changelog.gz" % PACKAGES[0]: "-",
            },
            PACKAGES[1]: {
                lib + "libvelmorand.so": "l",
                lib + "pkgconfig/velmorand.pc": "-",
                lib + "cmake/Velmorand/VelmorandConfig.cmake": "-",
                lib + "cmake/Velmorand/VelmorandTargets.cmake": "-",
                "./usr/include/velmorand.h": "-",
                "./usr/share/doc/libvelmorand-dev/copyright": "-",
                "./usr/share/doc/libvelmorand-dev/changelog.gz": "-",
            },
            PACKAGES[2]: {
                "./usr/bin/velmorand": "-rwx",
                "./usr/lib/systemd/system/velmorand.service": "-",
                "./usr/lib/systemd/system/velmorand.socket": "-",
                "./usr/share/man/man8/velmorand.8.gz": "-",
                "./usr/share/doc/velmorand/copyright": "-",
                "./usr/share/doc/velmorand/changelog.gz": "-",
                "./usr/share/doc/velmorand/DEPLOYMENT.md": "-",
                "./usr/share/doc/velmorand/README.md": "-",
                "./usr/share/velmorand/site/etc/httpd.cfg": "-",
                "./usr/share/velmorand/site/htdocs/index.html": "-",
                "./usr/share/velmorand/site/cgi-bin/env.cgi": "-rwx",
            },
        }
        seen = {}
        for name, want in parts.items():
            listing = self.listing(name)
            for path, mode in want.items():
                with self.subTest(package=name, path=path):
                    self.assertIn(path, listing)
                    self.assertTrue(listing[path][0].startswith(mode), listing[path])
            self.assertEqual({owner for _, owner, _ in listing.values()}, {"root/root"})
            self.assertEqual([p for p in listing if p.endswith(".log")], [])
            files = [p for p, (mode, _, _) in listing.items() if not mode.startswith("d")]
            for path in files:
                with self.subTest(shared=path):
                    self.assertNotIn(path, seen, "in %s and %s" % (seen.get(path), name))
                seen[path] = name
        self.assertIn("-> libvelmorand.so." + VERSION,
                      self.listing(PACKAGES[0])[lib + "libvelmorand.so." + SOVERSION][2])
        self.assertIn("-> libvelmorand.so." + SOVERSION, self.listing(PACKAGES[1])[lib + "libvelmorand.so"][2])

    def test_library_control_files(self):
        control = self.work / "control-lib"
        run(["dpkg-deb", "-e", self.debs[PACKAGES[0]], control])
        self.assertEqual((control / "shlibs").read_text(),
                         "libvelmorand %s %s (>= %s)\n" % (SOVERSION, PACKAGES[0], VERSION))
        self.assertEqual((control / "triggers").read_text(), "activate-noawait ldconfig\n")

    def test_unpacked_into_a_scratch_root_the_host_serves(self):
        if self.libdir is None:
            self.skipTest("dpkg-architecture is not installed")
        root = self.work / "root"
        for d in ("var/lib/dpkg/info", "var/lib/dpkg/updates"):
            (root / d).mkdir(parents=True)
        (root / "var/lib/dpkg/status").write_text("")
        # --unpack runs no configure step: the maintainer scripts would act on
        # this machine's users, so they are tried on their own below.
        run(["dpkg", "--root=%s" % root, "--force-depends", "--force-not-root", "--unpack",
             *self.debs.values()])
        listed = run(["dpkg", "--root=%s" % root, "-l", *PACKAGES]).stdout
        for name in PACKAGES:
            self.assertRegex(listed, r"(?m)^iU\s+%s\s+%s\s" % (re.escape(name), re.escape(VERSION)))
        files = run(["dpkg", "--root=%s" % root, "-L", PACKAGES[2]]).stdout.splitlines()
        self.assertIn("/usr/bin/velmorand", files)

        # The installed text files name the real paths, not the staging folder.
        unit = (root / "usr/lib/systemd/system/velmorand.service").read_text()
        self.assertIn("\nExecStart=/usr/bin/velmorand --strict\n", unit)
        self.assertIn("\nRestart=on-failure\n", unit)
        pc = (root / self.libdir / "pkgconfig/velmorand.pc").read_text()
        self.assertTrue(pc.startswith("prefix=/usr\nexec_prefix=${prefix}\n"), pc)
        # Below the prefix by name, so that pkg-config --define-prefix moves it.
        self.assertIn("\nlibdir=${exec_prefix}/%s\n" % self.libdir[len("usr/"):], pc)
        self.assertIn("\nincludedir=${prefix}/include\n", pc)
        for f in root.rglob("*"):
            if f.is_file() and not f.is_symlink():
                with self.subTest(leak=str(f.relative_to(root))):
                    self.assertNotIn(b"_CPack_Packages", f.read_bytes())

        # The host of the root finds the library of the root, and serves a
        # copy of the packaged sample site.
        host = root / "usr/bin/velmorand"
        r = run([host, "--version"], timeout=10)
        self.assertEqual(r.stdout, "Velmorand %s\n" % VERSION)
        with serving(host) as site:
            site.write("htdocs/index.html", PAGE)
            site.start()
            check_page(self, site)
            self.assertEqual(site.stop(), 0)
        tree = self.work / "srv"
        shutil.copytree(root / "usr/share/velmorand/site", tree)
        r = run([host, "-C", tree / "bin", "--check"], timeout=30)
        self.assertIn('SERVER_PORT      = "8080"\n', r.stdout)

    def test_postinst_creates_the_system_user_once(self):
        control = self.work / "control-server"
        run(["dpkg-deb", "-e", self.debs[PACKAGES[2]], control])
        postinst = control / "postinst"
        self.assertTrue(os.access(postinst, os.X_OK))
        stubs = self.work / "stubs"
        stubs.mkdir(exist_ok=True)
        calls = self.work / "calls"
        # getent answers from a scratch user list; adduser records its call.
        (stubs / "getent").write_text(
            '#!/bin/sh\n[ "$1" = passwd ] && grep -q "^$2:" "%s/users" 2>/dev/null\n' % self.work)
        (stubs / "adduser").write_text(
            '#!/bin/sh\necho "$@" >> "%s"\necho "velmorand:x:999:999::/srv/velmorand:/usr/sbin/nologin"'
            ' >> "%s/users"\n' % (calls, self.work))
        for stub in ("getent", "adduser"):
            os.chmod(stubs / stub, 0o755)
        env = dict(os.environ, PATH="%s:/usr/bin:/bin" % stubs)
        for action in ("configure", "configure", "abort-upgrade"):
            run(["/bin/sh", postinst, action, ""], env=env)
        self.assertEqual(calls.read_text(),
                         "--system --group --quiet --home /srv/velmorand --no-create-home "
                         "--shell /usr/sbin/nologin --gecos Velmorand web server velmorand\n")

    def test_lintian_reports_no_errors(self):
        if shutil.which("lintian") is None:
            self.skipTest("lintian is not installed (Debian package lintian)")
        r = subprocess.run(["lintian", "--no-tag-display-limit", "--display-info", "--pedantic",
                            *map(str, self.debs.values())], capture_output=True, text=True, timeout=300)
        tags = [l for l in r.stdout.splitlines() if re.match(r"^[EWIXP]: ", l)]
        errors = [l for l in tags if l.startswith("E: ")]
        self.assertEqual(errors, [], r.stdout + r.stderr)
        # Built fortified and bound at load (hardening-no-fortify-functions,
        # hardening-no-bindnow, hardening-no-relro).
        self.assertEqual([l for l in tags if "hardening-" in l], [])
        # The warnings that stay: CPack's own postinst and postrm of the
        # library call ldconfig beside the trigger.
        warnings = sorted(l for l in tags if l.startswith("W: "))
        self.assertEqual(warnings, ["W: %s: maintscript-calls-ldconfig [postinst]" % PACKAGES[0],
                                    "W: %s: maintscript-calls-ldconfig [postrm]" % PACKAGES[0]])


class DeployFiles(unittest.TestCase):
    """The shipped unit and logrotate snippet, read by the real tools."""

    def test_systemd_accepts_the_installed_unit(self):
        if shutil.which("systemd-analyze") is None:
            self.skipTest("systemd-analyze is not installed")
        units = prefix / "lib" / "systemd" / "system"
        env = dict(os.environ, MANPATH=str(prefix / "share" / "man"))
        r = subprocess.run(["systemd-analyze", "verify", str(units / "velmorand.socket"),
                            str(units / "velmorand.service")], capture_output=True,
                           text=True, timeout=60, env=env)
        complaints = [l for l in (r.stdout + r.stderr).splitlines() if "velmorand" in l]
        self.assertEqual(complaints, [])
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_the_guides_tree_checks_clean_and_starts_strictly(self):
        guide = (SOURCE / "deploy" / "DEPLOYMENT.md").read_text()
        start = guide.index("Make the tree from the sample site")
        block = re.search(r"```sh\n(.*?)```", guide[start:], re.S).group(1)
        # The unit's comment gives the same commands.
        unit = (SOURCE / "deploy" / "velmorand.service").read_text()
        commented = [l[len("#   "):] for l in unit.splitlines() if l.startswith("#   ")]
        self.assertEqual(commented[:len(block.splitlines())], block.splitlines())

        work = pathlib.Path(tempfile.mkdtemp(prefix="velmorand-guide-"))
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        srv = work / "srv" / "velmorand"
        script = (block.replace("/usr/share/velmorand/site", str(prefix / "share" / "velmorand" / "site"))
                  .replace("/srv/velmorand", str(srv))
                  .replace("velmorand:velmorand", "%d:%d" % (os.getuid(), os.getgid())))
        run(["bash", "-euo", "pipefail", "-c", script])
        self.assertEqual(sorted(p.name for p in srv.iterdir()), ["bin", "cgi-bin", "etc", "htdocs"])
        self.assertEqual(list((srv / "cgi-bin").iterdir()), [])
        self.assertEqual(list((srv / "etc").iterdir()), [])
        config = srv / "bin" / "httpd.cfg"
        port = harness.free_port()
        config.write_text(config.read_text().replace('SERVER_PORT     = "8080"', 'SERVER_PORT     = "%d"' % port))

        host = prefix / "bin" / "velmorand"
        r = run([host, "--chdir", srv / "bin", "--check"], timeout=30)
        self.assertTrue(r.stdout.startswith("velmorand: reading httpd.cfg\n"), r.stdout)
        self.assertIn('SERVER_PORT      = "%d"\n' % port, r.stdout)
        self.assertIn("velmorand: configuration httpd.cfg is ok", r.stdout)
        server = subprocess.Popen([str(host), "--strict"], cwd=srv / "bin", stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(server.wait, 10)
        self.addCleanup(server.kill)

        def fetched():
            try:
                with socket.create_connection((harness.HOST, port), timeout=2) as s:
                    s.sendall(b"GET / HTTP/1.0\r\n\r\n")
                    return harness.recv_until_close(s, 5)[0]
            except OSError:
                return None
        page = harness.wait_until(fetched, 10)
        self.assertIsNotNone(page, "the guide's tree did not start")
        self.assertIn((srv / "htdocs" / "index.html").read_bytes(), page)
        server.terminate()
        self.assertEqual(server.wait(10), 0)
        self.assertEqual(sorted(p.name for p in (srv / "etc").iterdir()), ["access.log"])

    def test_logrotate_moves_logs_and_the_server_starts_fresh_files(self):
        if shutil.which("logrotate") is None and not os.path.exists("/usr/sbin/logrotate"):
            self.skipTest("logrotate is not installed")
        logrotate = shutil.which("logrotate") or "/usr/sbin/logrotate"
        with harness.Site(loglevel=2) as site:
            site.write("htdocs/a.txt", b"a\n")
            site.start()
            site.request(b"GET /a.txt HTTP/1.0\r\n\r\n")
            site.request(b"GET /missing HTTP/1.0\r\n\r\n")
            self.assertTrue(site.wait_error("127.0.0.1 - Incorrect function call '/missing'"))
            before_access, before_error = site.access_log(), site.error_log()

            snippet = (SOURCE / "deploy" / "velmorand.logrotate").read_text()
            self.assertEqual(snippet.count("/srv/velmorand/etc/"), 2)
            self.assertEqual(snippet.count("su velmorand velmorand"), 1)
            # The tree here belongs to whoever runs the test: rotate as that user.
            owner = "su %s %s" % (pwd.getpwuid(os.getuid()).pw_name, grp.getgrgid(os.getgid()).gr_name)
            conf = site.root / "logrotate.conf"
            conf.write_text(snippet.replace("/srv/velmorand/etc/", "%s/" % site.etc)
                            .replace("su velmorand velmorand", owner if os.getuid() == 0 else ""))
            os.chmod(conf, 0o644)
            run([logrotate, "--force", "--state", site.root / "logrotate.state", conf], timeout=30)

            self.assertEqual((site.etc / "access.log.1").read_text(), before_access)
            self.assertEqual((site.etc / "error.log.1").read_text(), before_error)
            self.assertFalse((site.etc / "access.log").exists())
            site.request(b"GET /a.txt HTTP/1.0\r\n\r\n")
            self.assertTrue(site.wait_access("127.0.0.1 - HTTP Request: GET /a.txt"))
            self.assertEqual([m for _, m in site.access_entries()],
                             ["127.0.0.1 - HTTP Request: GET /a.txt"])
            self.assertEqual(site.stop(), 0)
            self.assertEqual([m for _, m in site.access_entries()][-1], "Stopping Velmorand 0.5.1")


if __name__ == "__main__":
    unittest.main()
