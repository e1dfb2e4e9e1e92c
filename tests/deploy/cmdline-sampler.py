"""Samples the command line of every process until a stop file appears.

Usage: cmdline-sampler.py CODE_FILE STOP_FILE REPORT_FILE. The code is read from a file so
that this program's own command line cannot hold it. The report counts the samples, the
command lines that held the code (in any case) and the samples that saw the installer running.
"""
import os
import sys
import time

code_file, stop_file, report_file = sys.argv[1:4]
with open(code_file, "rb") as f:
    code = f.read().strip().lower()

own = str(os.getpid())
samples = 0
installer_samples = 0
leaks = []
while not os.path.exists(stop_file):
    samples += 1
    installer_seen = False
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or pid == own:
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                cmdline = f.read()
        except OSError:
            continue
        if code in cmdline.lower():
            leaks.append(cmdline.replace(b"\0", b" ")[:300])
        if b"kaldo-device-installer\0--code" in cmdline:
            installer_seen = True
    installer_samples += installer_seen
    time.sleep(0.01)

with open(report_file, "w") as report:
    report.write(f"samples {samples}\n")
    report.write(f"installer-samples {installer_samples}\n")
    report.write(f"leaks {len(leaks)}\n")
    for leak in leaks[:10]:
        report.write(f"leak: {leak!r}\n")
