# SPDX-License-Identifier: MIT
"""The Debian package: cpack -G DEB in the build folder makes one with the
stripped executable, the compressed manual page, the copyright file and the
dependencies of the libraries it links; it unpacks into a scratch root and
runs from there; lintian finds no error in it; and an upgrade keeps the
settings SETUP stored in the installed executable."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from harness import Monitor, block_words, start_and_pass_help  # noqa: E402

BUILD = os.environ.get("CROSSTAP_BUILD_DIR", os.path.join(os.getcwd(), "build"))


def run(*args, **kw):
    return subprocess.run(list(args), capture_output=True, text=True, timeout=kw.pop("timeout", 300), **kw)


def section_names(path):
    r = run("readelf", "-S", "-W", path, check=True)
    return {w for line in r.stdout.splitlines() for w in line.replace("]", "] ").split() if w.startswith(".")}


def linked_libraries(path):
    """The shared libraries an ELF file names (none: linked statically)."""
    r = run("readelf", "-d", "-W", path, check=True)
    return {line.split("[")[1].split("]")[0] for line in r.stdout.splitlines() if "(NEEDED)" in line}


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="crosstap-package-")
        r = run("cpack", "-G", "DEB", "-B", cls.work, cwd=BUILD)
        assert r.returncode == 0, r.stdout + r.stderr
        debs = [f for f in os.listdir(cls.work) if f.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(cls.work, debs[0])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, True)

    def test_contents_and_fields(self):
        listing = run("dpkg-deb", "-c", self.deb, check=True).stdout
        names = {line.split()[-1] for line in listing.splitlines()}
        for needed in ("./usr/bin/crosstap", "./usr/share/man/man1/crosstap.1.gz",
                       "./usr/share/doc/crosstap/copyright", "./usr/share/doc/crosstap/changelog.gz",
                       "./usr/libexec/crosstap/place_executable",
                       "./usr/share/bash-completion/completions/crosstap"):
            self.assertIn(needed, names)
        self.assertNotIn("./usr/share/man/man1/crosstap.1", names, "the page goes compressed")
        info = run("dpkg-deb", "-I", self.deb, check=True).stdout
        for field in ("Package: crosstap", "Section: comm", "Architecture: amd64"):
            self.assertIn(field, info)
        depends = run("dpkg-deb", "-f", self.deb, "Depends", check=True).stdout
        for soname, package in (("libc.so.6", "libc6"), ("libstdc++.so.6", "libstdc++6"), ("libtinfo.so.6", "libtinfo6")):
            if soname in linked_libraries(os.path.join(BUILD, "linked", "crosstap")):  # a static build links none
                self.assertIn(package, depends, "from the libraries it links")
        scripts = run("dpkg-deb", "-I", self.deb, "postinst", check=True).stdout
        self.assertIn("place_executable", scripts)

    def test_unpacked_it_runs_stripped(self):
        root = os.path.join(self.work, "unpacked")
        run("dpkg", "-x", self.deb, root, check=True)
        exe = os.path.join(root, "usr", "bin", "crosstap")
        self.assertNotIn(".symtab", section_names(exe))
        r = run(exe, "--version")
        self.assertEqual((r.returncode, r.stdout.split()[:1]), (0, ["crosstap"]), r.stderr)
        page = run("man", "-l", os.path.join(root, "usr", "share", "man", "man1", "crosstap.1.gz"),
                   env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="0"))
        self.assertEqual(page.returncode, 0, page.stderr)
        self.assertRegex(page.stdout, r"under\s+the\s+MIT")

    @unittest.skipUnless(shutil.which("lintian"), "lintian is not installed")
    def test_lintian_finds_no_error(self):
        r = run("lintian", "--no-tag-display-limit", self.deb, timeout=600)
        errors = [line for line in r.stdout.splitlines() if line.startswith("E:")]
        if not linked_libraries(os.path.join(BUILD, "linked", "crosstap")):
            # A static build (CROSSTAP_STATIC) holds the terminal library in itself, as it must;
            # the package for Debian is built from the default build.
            errors = [e for e in errors if "embedded-library" not in e and "statically-linked-binary" not in e]
        self.assertEqual(errors, [], r.stdout + r.stderr)

    @unittest.skipUnless(os.geteuid() == 0, "dpkg --root needs root")
    def test_an_upgrade_keeps_the_stored_settings(self):
        root = os.path.join(self.work, "root")
        admin = os.path.join(root, "var", "lib", "dpkg")
        os.makedirs(os.path.join(admin, "info"))
        os.makedirs(os.path.join(admin, "updates"))
        open(os.path.join(admin, "status"), "w").close()
        dpkg = ["dpkg", f"--root={root}", "--force-script-chrootless", "--force-depends", "--log=/dev/null"]
        install = [*dpkg, "-i", self.deb]
        r = run(*install)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        exe = os.path.join(root, "usr", "bin", "crosstap")
        shipped = block_words(exe)
        m = Monitor(args=["SETUP"], exe=exe, stdin_text="9600 2 7 1 19200 0 8 2\n")
        self.addCleanup(m.close)
        start_and_pass_help(m)
        m.keys("Escape")
        self.assertEqual(m.exit_status(), 0)
        stored = block_words(exe)
        self.assertNotEqual(stored, shipped)
        r = run(*install)  # the same package again: an upgrade, the shipped file unpacked over the stored one
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(block_words(exe), stored, "the settings SETUP stored came through the upgrade")
        self.assertFalse(os.path.exists(os.path.join(root, "var", "lib", "crosstap")), "no copy left behind")
        r = run(exe, "--version")
        self.assertEqual(r.returncode, 0)
        r = run(*dpkg, "--purge", "crosstap")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertFalse(os.path.exists(exe))


if __name__ == "__main__":
    unittest.main(verbosity=2)
