"""Checks an RPM repository's metadata the way dnf reads it, for check-repository.

  rpm-repo-check.py REPO_DIR NAME...

repodata/repomd.xml names its files with their SHA-256 sums; the primary metadata lists exactly
the packages NAME... and, for each, the SHA-256 sum and size of the file in REPO_DIR, so a package
changed after the metadata was written (signed later, for one) no longer matches.
"""
import gzip
import hashlib
import os
import sys
import xml.etree.ElementTree as ET

REPO = "{http://linux.duke.edu/metadata/repo}"
COMMON = "{http://linux.duke.edu/metadata/common}"


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.file_digest(f, "sha256").hexdigest()


def fail(message):
    sys.exit(f"rpm-repo-check: {message}")


def main(repo_dir, names):
    repomd = ET.parse(os.path.join(repo_dir, "repodata", "repomd.xml")).getroot()
    files = {}
    for data in repomd.findall(f"{REPO}data"):
        href = data.find(f"{REPO}location").get("href")
        want = data.find(f"{REPO}checksum")
        if want.get("type") != "sha256":
            fail(f"{href}: checksum type {want.get('type')}")
        if sha256(os.path.join(repo_dir, href)) != want.text:
            fail(f"{href}: SHA-256 differs from repomd.xml")
        files[data.get("type")] = href
    if "primary" not in files:
        fail("repomd.xml names no primary metadata")

    with gzip.open(os.path.join(repo_dir, files["primary"])) as f:
        primary = ET.parse(f).getroot()
    listed = []
    for package in primary.findall(f"{COMMON}package"):
        name = package.find(f"{COMMON}name").text
        href = package.find(f"{COMMON}location").get("href")
        path = os.path.join(repo_dir, href)
        if package.find(f"{COMMON}checksum").text != sha256(path):
            fail(f"{name}: the SHA-256 in the primary metadata is not that of {href}")
        if int(package.find(f"{COMMON}size").get("package")) != os.path.getsize(path):
            fail(f"{name}: the size in the primary metadata is not that of {href}")
        listed.append(name)
    if sorted(listed) != sorted(names):
        fail(f"primary lists {sorted(listed)}, expected {sorted(names)}")
    print(f"{repo_dir}: {', '.join(sorted(listed))}")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
