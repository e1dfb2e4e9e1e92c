"""Takes a #cloud-config file apart the way cloud-init runs it, for check-cloud-init.

  cloud-config-parts.py parts CONFIG OUTDIR
      OUTDIR/runcmd.sh   the runcmd section as cloud-init's scripts-user module runs it
      OUTDIR/code-file   path, permissions and owner of the write_files entry that runcmd
                         passes as --code file:PATH (one per line)
      OUTDIR/env         the --env value of that command line
      OUTDIR/packages    the packages section, one per line
      OUTDIR/rpm-key     path, permissions and owner of the write_files entry that the
                         yum_repos: kaldo gpgkey=file://PATH names (one per line); it must hold
                         the same key as the apt: source
  cloud-config-parts.py write-files CONFIG CODE_FILE
      writes the code file's write_files entry with cloud-init's own module, its content
      replaced by the content of CODE_FILE (which keeps the code off every command line)
  cloud-config-parts.py repos CONFIG ROOT URL KEY_FILE
      writes the apt: sources, the yum_repos: and the key file for dnf with cloud-init's own
      modules below ROOT (ROOT/etc/apt/sources.list.d/, ROOT/cloud-init.gpg.d/ for apt's keys,
      ROOT/yum.repos.d/, ROOT/PATH of the key file), the example's repository URL replaced by
      URL and its key by the content of KEY_FILE
"""
import logging
import os
import re
import sys

import yaml
from cloudinit.config import cc_apt_configure, cc_write_files, cc_yum_add_repo
from cloudinit.util import shellify


def load(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if not text.startswith("#cloud-config\n"):
        sys.exit(f"{path}: does not start with #cloud-config")
    return yaml.safe_load(text)


def code_entry(config, script):
    match = re.search(r"--code file:(\S+)", script)
    if not match:
        sys.exit("runcmd has no --code file:PATH")
    for entry in config.get("write_files", []):
        if entry.get("path") == match.group(1):
            return entry
    sys.exit(f"no write_files entry for {match.group(1)}")


def rpm_key_entry(config):
    gpgkey = ((config.get("yum_repos") or {}).get("kaldo") or {}).get("gpgkey", "")
    if not gpgkey.startswith("file:///"):
        sys.exit(f"yum_repos: kaldo gpgkey is {gpgkey!r}, not a file:/// on the machine")
    path = gpgkey[len("file://"):]
    for entry in config.get("write_files", []):
        if entry.get("path") == path:
            return entry
    sys.exit(f"no write_files entry for the gpgkey {path}")


def parts(config_path, outdir):
    config = load(config_path)
    script = shellify(config.get("runcmd", []))
    with open(f"{outdir}/runcmd.sh", "w", encoding="utf-8") as f:
        f.write(script)
    entry = code_entry(config, script)
    with open(f"{outdir}/code-file", "w", encoding="utf-8") as f:
        f.write(f"{entry['path']}\n{entry.get('permissions', '')}\n{entry.get('owner', '')}\n")
    env = re.search(r"kaldo-device-installer .*--env[ =](\S+)", script)
    with open(f"{outdir}/env", "w", encoding="utf-8") as f:
        f.write((env.group(1) if env else "") + "\n")
    with open(f"{outdir}/packages", "w", encoding="utf-8") as f:
        f.writelines(f"{p}\n" for p in config.get("packages", []) if isinstance(p, str))
    key = rpm_key_entry(config)
    apt_key = (((config.get("apt") or {}).get("sources") or {}).get("kaldo") or {}).get("key")
    if key.get("content") != apt_key:
        sys.exit(f"the key file {key['path']} for dnf does not hold the key of the apt: source")
    with open(f"{outdir}/rpm-key", "w", encoding="utf-8") as f:
        f.write(f"{key['path']}\n{key.get('permissions', '')}\n{key.get('owner', '')}\n")


def write_files(config_path, code_path):
    config = load(config_path)
    entry = code_entry(config, shellify(config.get("runcmd", [])))
    with open(code_path, encoding="utf-8") as f:
        entry["content"] = f.read()
    # Only the code file: the others (the key for dnf) belong to the machine being set up.
    cc_write_files.write_files("write_files", [entry], "root:root")


class _Distro:
    def update_package_sources(self):
        """The test runs apt-get update itself, with a private state directory."""


class _Cloud:
    distro = _Distro()


def repos(config_path, root, url, key_path):
    config = load(config_path)
    apt = config.get("apt") or {}
    if apt.get("preserve_sources_list") is not True:
        sys.exit("apt: lacks preserve_sources_list: true, so cloud-init would replace the image's sources.list")
    sources = apt.get("sources") or {}
    if "kaldo" not in sources:
        sys.exit("apt: sources: has no kaldo entry")
    base = re.search(r"\s(https://\S+)/apt\s", sources["kaldo"].get("source", ""))
    if not base or "$KEY_FILE" not in sources["kaldo"]["source"]:
        sys.exit(f"apt source: {sources['kaldo'].get('source')}: no signed-by=$KEY_FILE or no https URL ending in /apt")
    with open(key_path, encoding="utf-8") as f:
        key = f.read()

    def ours(value):
        return value.replace(base.group(1), url) if isinstance(value, str) else value

    apt_sources = {name: {k: key if k == "key" else ours(v) for k, v in entry.items()} for name, entry in sources.items()}
    # The keys go below ROOT, not into the machine's /etc/apt.
    cc_apt_configure.CLOUD_INIT_GPG_DIR = os.path.join(root, "cloud-init.gpg.d") + "/"
    os.makedirs(cc_apt_configure.CLOUD_INIT_GPG_DIR, exist_ok=True)
    cc_apt_configure.add_apt_sources(apt_sources, _Cloud(), target=root, aa_repo_match=lambda source: False)

    yum_repos = {name: {k: ours(v) for k, v in entry.items()} for name, entry in (config.get("yum_repos") or {}).items()}
    cc_yum_add_repo.handle("yum_repos", {"yum_repos": yum_repos, "yum_repo_dir": os.path.join(root, "yum.repos.d")},
                           None, logging.getLogger("yum_repos"), [])

    rpm_key = dict(rpm_key_entry(config), content=key)
    rpm_key["path"] = os.path.join(root, rpm_key["path"].lstrip("/"))
    cc_write_files.write_files("write_files", [rpm_key], "root:root")


if __name__ == "__main__":
    command, *args = sys.argv[1:]
    {"parts": parts, "write-files": write_files, "repos": repos}[command](*args)
