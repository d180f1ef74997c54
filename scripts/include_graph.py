#!/usr/bin/env python3
"""Prints who includes whom among our top folders and core's subfolders,
and every core/ file that reaches outside core/ (core must stand alone).

Usage: scripts/include_graph.py [source root]   (default: the repository)
Exit status 1 when core/ includes anything outside core/.
"""

import collections
import pathlib
import re
import sys

TOP = ("core", "overlay", "profile", "driver", "linux", "windows", "client",
       "tests", "bench", "fuzz")
SOURCES = {".h", ".hpp", ".c", ".cc", ".cpp", ".inc", ".in"}
SKIP = {"build", "corpus", ".git"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def our_files(root):
    for path in sorted(root.rglob("*")):
        rel = path.relative_to(root)
        if SKIP & set(rel.parts) or not path.is_file():
            continue
        if rel.parts[0] in TOP and path.suffix in SOURCES:
            yield rel


def folder(rel, depth):
    """The first depth parts of a folder path, or None past the end."""
    parts = pathlib.PurePosixPath(rel).parts
    return "/".join(parts[:depth]) if len(parts) > depth else None


def main(argv):
    root = pathlib.Path(argv[1] if len(argv) > 1 else
                        pathlib.Path(__file__).resolve().parent.parent)
    tops = collections.Counter()
    cores = collections.Counter()
    violations = []
    for rel in our_files(root):
        text = (root / rel).read_text(encoding="utf-8", errors="replace")
        for target in INCLUDE.findall(text):
            src_top, dst_top = rel.parts[0], folder(target, 1)
            if dst_top not in TOP:
                continue  # generated or system-style header, not a folder of ours
            if src_top != dst_top:
                tops[src_top, dst_top] += 1
            if src_top == "core" and dst_top == "core":
                src_sub, dst_sub = folder(rel, 2), folder(target, 2)
                if src_sub and dst_sub and src_sub != dst_sub:
                    cores[src_sub, dst_sub] += 1
            if src_top == "core" and dst_top != "core":
                violations.append(f"{rel.as_posix()} -> {target}")

    def show(title, edges):
        print(title)
        for (src, dst), count in sorted(edges.items()):
            print(f"  {src} -> {dst}: {count}")
        if not edges:
            print("  (none)")

    show("Top folders:", tops)
    show("Core subfolders:", cores)
    print("core/ including outside core/:")
    for line in violations:
        print("  " + line)
    if not violations:
        print("  (none)")
    return 1 if violations else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
