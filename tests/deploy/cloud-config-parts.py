"""Takes a #cloud-config file apart the way cloud-init runs it, for check-cloud-init.

  cloud-config-parts.py parts CONFIG OUTDIR
      OUTDIR/runcmd.sh   the runcmd section as cloud-init's scripts-user module runs it
      OUTDIR/code-file   path, permissions and owner of the write_files entry that runcmd
                         passes as --code file:PATH (one per line)
      OUTDIR/env         the --env value of that command line
      OUTDIR/packages    the packages section, one per line
  cloud-config-parts.py write-files CONFIG CODE_FILE
      writes the write_files entries with cloud-init's own module, the code file's content
      replaced by the content of CODE_FILE (which keeps the code off every command line)
"""
import re
import sys

import yaml
from cloudinit.config import cc_write_files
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


def write_files(config_path, code_path):
    config = load(config_path)
    entry = code_entry(config, shellify(config.get("runcmd", [])))
    with open(code_path, encoding="utf-8") as f:
        entry["content"] = f.read()
    cc_write_files.write_files("write_files", config["write_files"], "root:root")


if __name__ == "__main__":
    command, *args = sys.argv[1:]
    {"parts": parts, "write-files": write_files}[command](*args)
