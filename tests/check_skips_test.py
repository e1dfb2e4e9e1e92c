#!/usr/bin/env python3
"""tests/check-skips against reports of the real ctest, from a small project of shell tests.

Usage: check_skips_test.py CMAKE CTEST
"""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest
from pathlib import Path

HERE = Path(__file__).resolve().parent
CMAKE, CTEST = "cmake", "ctest"

GTEST_SKIP_REGEX = r"\\[  SKIPPED \\]"  # what gtest_discover_tests sets


def gtest_output(name, body, result):
    return "\n".join([f"[ RUN      ] {name}", *body, f"{result} {name} (0 ms)"])


SKIPS_FOR_ROOT = gtest_output("Suite.NeedsRoot", ["t.cpp:9: Skipped", "needs root"], "[  SKIPPED ]")
# What GoogleTest prints for every test of a suite whose SetUpTestSuite failed an assertion.
SUITE_SET_UP_FAILED = "\n".join([
    "t.cpp:4: Failure", "Value of: xvfb.has_value()", "Xvfb did not report a display",
    gtest_output("Suite.NeedsRoot", [], "[  SKIPPED ]"), "[  FAILED  ] Suite: SetUpTestSuite or TearDownTestSuite"])
ADDRESS_SPACE = gtest_output("Suite.AddressSpace", ["t.cpp:9: Skipped", "no shadow memory"], "[  SKIPPED ]")

# name: (output, exit code, ctest properties)
TESTS = {
    "Suite.NeedsRoot": (SKIPS_FOR_ROOT, 0, f'SKIP_REGULAR_EXPRESSION "{GTEST_SKIP_REGEX}"'),
    "Suite.NeedsRootToo": (SKIPS_FOR_ROOT, 0, f'SKIP_REGULAR_EXPRESSION "{GTEST_SKIP_REGEX}"'),
    "SetUpFailed.NeedsRoot": (SUITE_SET_UP_FAILED, 1, f'SKIP_REGULAR_EXPRESSION "{GTEST_SKIP_REGEX}"'),
    "NoSkipPattern.NeedsRoot": (SKIPS_FOR_ROOT, 0, None),
    "Suite.AddressSpace": (ADDRESS_SPACE, 0, f'SKIP_REGULAR_EXPRESSION "{GTEST_SKIP_REGEX}"'),
    "packaging": ("packaging: skipped: needs root", 77, "SKIP_RETURN_CODE 77"),
    "Suite.Passes": (gtest_output("Suite.Passes", [], "[       OK ]"), 0, f'SKIP_REGULAR_EXPRESSION "{GTEST_SKIP_REGEX}"'),
    "Suite.Fails": ("[  FAILED  ] Suite.Fails", 1, f'SKIP_REGULAR_EXPRESSION "{GTEST_SKIP_REGEX}"'),
}


def project(directory):
    lines = ["cmake_minimum_required(VERSION 3.25)", "project(skips NONE)", "enable_testing()"]
    for name, (output, code, properties) in TESTS.items():
        script = directory / f"{name}.sh"
        script.write_text(f"#!/bin/sh\ncat <<'EOF'\n{output}\nEOF\nexit {code}\n")
        script.chmod(0o755)
        lines.append(f'add_test(NAME {name} COMMAND "{script}")')
        if properties:
            lines.append(f"set_tests_properties({name} PROPERTIES {properties})")
    (directory / "CMakeLists.txt").write_text("\n".join(lines) + "\n")


class CheckSkips(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = Path(cls.tmp.name)
        source = cls.dir / "source"
        source.mkdir()
        project(source)
        cls.builds = {}
        for sanitizers in ("", "address,undefined"):
            build = cls.dir / f"build-{sanitizers or 'plain'}"
            subprocess.run([CMAKE, "-S", source, "-B", build, f"-DKALDO_SANITIZERS={sanitizers}"],
                           check=True, capture_output=True)
            cls.builds[bool(sanitizers)] = build

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_checker(self, tests, allowed, sanitized=False):
        build = self.builds[sanitized]
        junit = self.dir / "report.xml"
        junit.unlink(missing_ok=True)
        subprocess.run([CTEST, "--test-dir", build, "-R", "^(" + "|".join(t.replace(".", r"\.") for t in tests) + ")$",
                        "--output-junit", junit], capture_output=True)
        allowed_file = self.dir / "allowed"
        allowed_file.write_text(textwrap.dedent(allowed))
        return subprocess.run([HERE / "check-skips", "--allowed", allowed_file, build, junit],
                              capture_output=True, text=True)

    def test_verdicts(self):
        listed = "always Suite\\.NeedsRoot needs root\n"
        cases = [
            # (what, tests, allowed, sanitized build, passes, text in the report)
            ("listed skip with its reason", ["Suite.NeedsRoot", "Suite.Passes"], listed, False, True,
             "2 tests, 1 skipped, 1 of them listed"),
            ("name must match whole", ["Suite.NeedsRootToo"], listed, False, False,
             "Suite.NeedsRootToo was skipped: needs root"),
            ("failed suite set-up prints no listed reason", ["SetUpFailed.NeedsRoot"],
             "always SetUpFailed\\..* needs root\n", False, False, "SetUpFailed.NeedsRoot was skipped"),
            ("gtest skip inside a test that ctest passed", ["NoSkipPattern.NeedsRoot"], "", False, False,
             "NoSkipPattern.NeedsRoot was skipped: needs root"),
            ("skip exit code with its reason", ["packaging"], "always packaging packaging: skipped: needs root\n",
             False, True, "1 tests, 1 skipped, 1 of them listed"),
            ("sanitizers-only skip in a plain build", ["Suite.AddressSpace"],
             "sanitizers Suite\\.AddressSpace no shadow memory\n", False, False, "Suite.AddressSpace was skipped"),
            ("sanitizers-only skip in a sanitizer build", ["Suite.AddressSpace"],
             "sanitizers Suite\\.AddressSpace no shadow memory\n", True, True, "1 of them listed"),
            ("root-only skip counts only without root", ["Suite.NeedsRoot"], "nonroot Suite\\.NeedsRoot needs root\n",
             False, os.geteuid() != 0, "Suite.NeedsRoot"),
            ("a failure is left to ctest", ["Suite.Fails"], "", False, True, "1 tests, 0 skipped"),
        ]
        for what, tests, allowed, sanitized, passes, text in cases:
            with self.subTest(what):
                result = self.run_checker(tests, allowed, sanitized)
                self.assertEqual(result.returncode == 0, passes, result.stdout + result.stderr)
                self.assertIn(text, result.stdout + result.stderr)

    def test_bad_list_or_report_fails(self):
        cases = [
            ("unknown condition", "sometimes Suite\\.NeedsRoot needs root\n", "expected WHEN NAME REASON"),
            ("reason missing", "always Suite\\.NeedsRoot\n", "expected WHEN NAME REASON"),
            ("bad pattern", "always Suite( needs root\n", "bad name pattern"),
        ]
        for what, allowed, text in cases:
            with self.subTest(what):
                result = self.run_checker(["Suite.Passes"], allowed)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(text, result.stderr)
        with self.subTest("no report"):
            result = subprocess.run([HERE / "check-skips", self.builds[False], self.dir / "missing.xml"],
                                    capture_output=True, text=True)
            self.assertNotEqual(result.returncode, 0)
            self.assertIn("missing.xml", result.stderr)


if __name__ == "__main__":
    if len(sys.argv) >= 3:
        CMAKE, CTEST = sys.argv[1], sys.argv[2]
        del sys.argv[1:3]
    unittest.main()
