#!/usr/bin/env python3
"""Prints deb-src entries for the Debian archives this machine's apt already uses.

Reads /etc/apt/sources.list and the enabled files of /etc/apt/sources.list.d (one-line and deb822
forms) and keeps the binary entries of Debian's own archives (signed by Debian's archive keyring
or served under a .../debian path), so `apt-get source` reaches the same mirror as the packages.
Writes deb822 text to stdout; nothing when no such entry exists.
"""
import glob
import os
import re
import sys

KEYRING_HINT = "debian-archive-keyring"


def is_debian(uri, signed_by=""):
    return KEYRING_HINT in signed_by or re.search(r"/debian(-security)?/?$", uri.rstrip()) is not None


def stanzas_deb822(text):
    for block in re.split(r"\n\s*\n", text):
        fields = {}
        key = None
        for line in block.splitlines():
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            if line[0].isspace() and key:
                fields[key] += "\n" + line
                continue
            if ":" in line:
                key, value = line.split(":", 1)
                key = key.strip().lower()
                fields[key] = value.strip()
        if fields:
            yield fields


def main():
    out = []
    lists = ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list"))
    for path in lists:
        if not os.path.isfile(path):
            continue
        for line in open(path, encoding="utf-8", errors="replace"):
            line = line.split("#", 1)[0].strip()
            m = re.match(r"^deb\s+(\[[^\]]*\]\s+)?(\S+)\s+(\S+)\s+(.+)$", line)
            if not m:
                continue
            options, uri, suite, comps = m.group(1) or "", m.group(2), m.group(3), m.group(4)
            signed = re.search(r"signed-by=(\S+)", options)
            signed = signed.group(1).rstrip("]") if signed else ""
            if is_debian(uri, signed):
                out.append((uri, suite, comps, signed))
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        if os.path.basename(path).startswith("zorvane-"):
            continue
        for f in stanzas_deb822(open(path, encoding="utf-8", errors="replace").read()):
            if "deb" not in f.get("types", "").split() or f.get("enabled", "yes").lower() == "no":
                continue
            signed = f.get("signed-by", "")
            for uri in f.get("uris", "").split():
                if is_debian(uri, signed):
                    out.append((uri, f.get("suites", ""), f.get("components", "main"), signed))
    seen = set()
    for uri, suite, comps, signed in out:
        if (uri, suite) in seen:
            continue
        seen.add((uri, suite))
        sys.stdout.write("Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n" % (uri, suite, comps))
        if signed and "\n" not in signed:
            sys.stdout.write("Signed-By: %s\n" % signed)
        sys.stdout.write("\n")


if __name__ == "__main__":
    main()
