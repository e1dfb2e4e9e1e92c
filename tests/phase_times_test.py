#!/usr/bin/env python3
"""The phase times at the end of scripts/test, from a dry run: every tool it calls is a stub,
except ctest, which runs a small project of sleeping tests and writes a real JUnit report.

Usage: phase_times_test.py CTEST
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest
from pathlib import Path

SCRIPTS = Path(__file__).resolve().parent.parent / "scripts"
CTEST = "ctest"
# The fuzz script's own list of targets, in its order.
FUZZ_TARGETS = re.search(r"^  targets=\((.*)\)$", (SCRIPTS / "fuzz").read_text(), re.M)[1].split()
SLEEPERS = {"Sleeps.Longest": 0.8, "Sleeps.Long": 0.6, "Sleeps.Middle": 0.4, "Sleeps.Short": 0.2,
            "Sleeps.Shortest": 0.1}
PHASES = ["bootstrap", "build local", "format check", "front-end tests", "ctest local", "build asan",
          "ctest asan", "build fuzz"] + [f"fuzz {t}" for t in FUZZ_TARGETS] + [
              "fuzz runs, side by side"]

# A stub fails with status 3 when FAIL_AT names it.
FAILS = 'if [ "${FAIL_AT:-}" = "$stub" ]; then echo "stub $stub fails" >&2; exit 3; fi'


def stub(path, name, body):
    path.write_text(f"#!/usr/bin/env bash\nstub={name}\n{body}\n{FAILS}\n")
    path.chmod(0o755)


def tree(root, tests_dir):
    for d in ["scripts/lib", "tests", "frontend", "bin", "build/fuzz/fuzz"]:
        (root / d).mkdir(parents=True, exist_ok=True)
    for name in ["test", "fuzz", "lib/phases.bash"]:
        shutil.copy(SCRIPTS / name, root / "scripts" / name)
    stub(root / "scripts/bootstrap", "bootstrap", "")
    stub(root / "scripts/check-format", "format", "")
    stub(root / "tests/check-skips", "check-skips", "")
    stub(root / "bin/cmake", '"cmake $1 ${3:-$2}"', "")
    stub(root / "bin/npm", "npm", textwrap.dedent("""\
        for a; do case "$a" in --outputFile.json=*) report="${a#*=}" ;; esac; done
        echo '{"numPendingTests": 0, "numTodoTests": 0}' >"$report\""""))
    # The real ctest on the small project, with the report where scripts/test wants it.
    stub(root / "bin/ctest", '"ctest $2"', textwrap.dedent(f"""\
        while [ "$1" != --output-junit ]; do shift; done
        "{CTEST}" --test-dir "{tests_dir}" --parallel 6 --output-junit "$2" >/dev/null"""))
    for target in FUZZ_TARGETS:
        stub(root / f"build/fuzz/fuzz/{target}", f"fuzz-{target}", "")


def sleeping_tests(directory):
    lines = ["cmake_minimum_required(VERSION 3.25)", "project(sleeps NONE)", "enable_testing()",
             "add_test(NAME Fast COMMAND true)"]
    lines += [f"add_test(NAME {name} COMMAND sleep {seconds})" for name, seconds in SLEEPERS.items()]
    (directory / "CMakeLists.txt").write_text("\n".join(lines) + "\n")
    subprocess.run(["cmake", "-S", directory, "-B", directory / "build"], check=True,
                   stdout=subprocess.DEVNULL)


class PhaseTimes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.tests_dir = Path(cls.tmp.name) / "sleeps"
        cls.tests_dir.mkdir()
        sleeping_tests(cls.tests_dir)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_test_command(self, fail_at=""):
        with tempfile.TemporaryDirectory() as root:
            tree(Path(root), self.tests_dir / "build")
            env = dict(os.environ, PATH=f"{root}/bin:{os.environ['PATH']}", FAIL_AT=fail_at)
            run = subprocess.run([f"{root}/scripts/test"], env=env, capture_output=True, text=True)
        table = run.stdout.split("== phase times (wall clock)\n")
        self.assertEqual(len(table), 2, run.stdout + run.stderr)
        phases, tests = [], {}
        for line in table[1].splitlines():
            match = re.fullmatch(r"  (\S.*?) +(\d+\.\d) s(  \(failed\))?", line)
            if match:
                phases.append((match[1], bool(match[3])))
                tests[match[1]] = []
            else:
                test = re.fullmatch(r"      (\S+) +(\d+\.\d) s", line)
                self.assertTrue(test, f"unexpected line {line!r} in\n{table[1]}")
                tests[phases[-1][0]].append((test[1], float(test[2])))
        return run.returncode, phases, tests

    def test_every_phase_in_order_with_the_slowest_tests_of_each_ctest_run(self):
        status, phases, tests = self.run_test_command()
        self.assertEqual(status, 0)
        self.assertEqual(phases, [(name, False) for name in PHASES])
        for run in ["ctest local", "ctest asan"]:
            names = [name for name, _ in tests[run]]
            self.assertEqual(sorted(names), sorted(SLEEPERS), run)
            seconds = [s for _, s in tests[run]]
            self.assertEqual(seconds, sorted(seconds, reverse=True), run)
            self.assertGreaterEqual(seconds[0], max(SLEEPERS.values()), run)
        self.assertEqual([p for p, listed in tests.items() if listed], ["ctest local", "ctest asan"])

    def test_a_failure_still_prints_the_phases_so_far_and_keeps_the_exit_status(self):
        cases = [
            ("cmake --build local", 3, "build local", PHASES[:2]),
            ("npm", 3, "front-end tests", PHASES[:4]),
            ("ctest asan", 3, "ctest asan", PHASES[:7]),
            # The other targets still run; the fuzz script ends with 1.
            ("fuzz-allowed_url", 1, "fuzz allowed_url", PHASES),
        ]
        for fail_at, wanted_status, failed, wanted_phases in cases:
            with self.subTest(fail_at):
                status, phases, tests = self.run_test_command(fail_at)
                self.assertEqual(status, wanted_status)
                # A failed target fails the line of all the runs too.
                failed_phases = {failed}
                if failed.startswith("fuzz "):
                    failed_phases.add("fuzz runs, side by side")
                self.assertEqual(phases, [(name, name in failed_phases) for name in wanted_phases])
                if failed == "ctest asan":
                    self.assertEqual(len(tests["ctest asan"]), 5)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        CTEST = sys.argv.pop(1)
    # The stubs' PATH starts with a ctest of their own.
    CTEST = shutil.which(CTEST) or sys.exit(f"no {CTEST} to run")
    unittest.main()
