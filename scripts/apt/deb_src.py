#!/usr/bin/env python3
"""Prints deb-src stanzas (deb822) for the bookworm archives that apt already
uses: the URIs, suites, components and keys are copied from the machine's own
"deb" entries, so whatever mirror the machine has serves the sources too."""
import glob
import os
import sys

DIST = "bookworm"


def deb822(path):
    stanza = {}
    for raw in open(path, encoding="utf-8", errors="replace").read().splitlines() + [""]:
        line = raw.strip()
        if not line:
            if stanza:
                yield stanza
            stanza = {}
            continue
        if line.startswith("#") or ":" not in line or raw[0].isspace():
            continue
        key, value = line.split(":", 1)
        stanza[key.strip().lower()] = value.strip()


def one_line(path):
    for raw in open(path, encoding="utf-8", errors="replace"):
        words = raw.split("#", 1)[0].split()
        if len(words) < 3 or words[0] != "deb":
            continue
        options = {}
        if words[1].startswith("["):
            opts = []
            while words and not words[1].endswith("]"):
                opts.append(words.pop(1))
            opts.append(words.pop(1))
            for opt in " ".join(opts).strip("[]").split():
                if "=" in opt:
                    k, v = opt.split("=", 1)
                    options[k.lower()] = v
        if len(words) < 3:
            continue
        stanza = {"types": "deb", "uris": words[1], "suites": words[2], "components": " ".join(words[3:])}
        if "signed-by" in options:
            stanza["signed-by"] = options["signed-by"]
        yield stanza


def entries(root):
    main = os.path.join(root, "etc/apt/sources.list")
    if os.path.exists(main):
        yield from one_line(main)
    for path in sorted(glob.glob(os.path.join(root, "etc/apt/sources.list.d/*.list"))):
        yield from one_line(path)
    for path in sorted(glob.glob(os.path.join(root, "etc/apt/sources.list.d/*.sources"))):
        if os.path.basename(path) == "vardel-src.sources":
            continue
        yield from deb822(path)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "/"
    seen = set()
    out = []
    for s in entries(root):
        if "deb" not in s.get("types", "").split() or s.get("enabled", "yes").lower() == "no":
            continue
        suites = [x for x in s.get("suites", "").split() if x == DIST or x.startswith(DIST + "-")]
        if not suites or not s.get("uris"):
            continue
        key = (s["uris"], tuple(suites))
        if key in seen:
            continue
        seen.add(key)
        lines = ["Types: deb-src", "URIs: " + s["uris"], "Suites: " + " ".join(suites),
                 "Components: " + (s.get("components") or "main")]
        if s.get("signed-by"):
            lines.append("Signed-By: " + s["signed-by"])
        out.append("\n".join(lines))
    if not out:
        sys.exit("no apt source for %s found to derive deb-src entries from" % DIST)
    print("\n\n".join(out))


main()
