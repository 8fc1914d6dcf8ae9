# SPDX-License-Identifier: MIT
"""tools/deps against a dpkg and an apt of the test's own: which package
states count as present, and apt's lock waited for, within a bound."""
import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEPS = os.path.join(SOURCE, "tools", "deps")

FAKE_DPKG_QUERY = r"""#!/bin/sh
# dpkg-query -W -f='${Status}' PACKAGE: the state the test gave it, else installed.
for p; do :; done
s=$(sed -n "s/^$p=//p" "$FAKE_DIR/status")
[ "$s" = absent ] && exit 1
printf '%s' "${s:-install ok installed}"
"""

FAKE_APT_GET = r"""#!/bin/sh
echo "$*" >> "$FAKE_DIR/apt-calls"
exit "$(cat "$FAKE_DIR/apt-status" 2>/dev/null || echo 0)"
"""


class DepsTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="crosstap-deps-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        for name, text in (("dpkg-query", FAKE_DPKG_QUERY), ("apt-get", FAKE_APT_GET)):
            path = os.path.join(self.dir, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)

    def run_deps(self, states, apt_status=0):
        with open(os.path.join(self.dir, "status"), "w") as f:
            f.writelines(f"{p}={s}\n" for p, s in states.items())
        with open(os.path.join(self.dir, "apt-status"), "w") as f:
            f.write(str(apt_status))
        env = dict(os.environ, PATH=self.dir + ":" + os.environ["PATH"], FAKE_DIR=self.dir,
                   TOOLS_DEPS_LOCK_WAIT="7")
        r = subprocess.run([DEPS], capture_output=True, text=True, env=env, timeout=60)
        try:
            with open(os.path.join(self.dir, "apt-calls")) as f:
                calls = f.read().splitlines()
            os.remove(os.path.join(self.dir, "apt-calls"))
        except FileNotFoundError:
            calls = []
        return r, calls

    def test_states_with_the_files_in_place_are_present(self):
        for state in ("install ok installed", "install ok unpacked", "install ok half-configured",
                      "install ok triggers-awaited", "install ok triggers-pending", "hold ok installed",
                      "deinstall ok installed"):
            with self.subTest(state=state):
                r, calls = self.run_deps({"man-db": state})
                self.assertEqual((r.returncode, calls), (0, []), r.stderr)
                self.assertEqual(r.stderr, "")

    def test_states_without_the_files_are_installed_waiting_for_the_lock(self):
        if os.geteuid() != 0:
            self.skipTest("installs only as root")
        for state in ("install ok half-installed", "deinstall ok config-files", "unknown ok not-installed",
                      "install reinstreq half-installed", "absent"):
            with self.subTest(state=state):
                r, calls = self.run_deps({"man-db": state})
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("tools/deps: installing man-db", r.stderr)
                self.assertEqual(len(calls), 2, calls)
                for call in calls:
                    self.assertIn("-o DPkg::Lock::Timeout=7", call)
                self.assertIn("update", calls[0])
                self.assertTrue(calls[1].endswith("install -y -q --no-install-recommends man-db"), calls[1])

    def test_apt_that_fails_is_told(self):
        if os.geteuid() != 0:
            self.skipTest("installs only as root")
        r, calls = self.run_deps({"man-db": "install ok half-installed"}, apt_status=100)
        self.assertEqual(r.returncode, 1)
        self.assertIn("tools/deps: apt-get could not install man-db", r.stderr)
        self.assertIn("over 7 s", r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
