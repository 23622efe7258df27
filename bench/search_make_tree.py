#!/usr/bin/env python3
"""Builds the folder tree searched by search_bench.sh.

    search_make_tree.py ROOT SCALE

SCALE 1 gives about 207,000 entries (folders and files); SCALE 2 twice as
many, in the same shapes. Always there:
  - areas: area/section/unit folders, three levels, many small files in each
    unit;
  - one folder with 5,000 * SCALE sub-folders, a few files in each;
  - one folder with 30,000 * SCALE files;
  - deep chains of 60 folders, a few files and a side folder on each level;
  - hidden folders and a symbolic link loop, which the search must not enter.
Three installations of the main executable sit at known depths (2, 4 and 42
below ROOT); their folders are printed, one a line, relative to ROOT.
"""
import os
import sys


def touch(path):
    os.close(os.open(path, os.O_CREAT | os.O_WRONLY, 0o644))


def files(folder, count, stem="f", ext=".dat"):
    for i in range(count):
        touch(os.path.join(folder, f"{stem}{i:05d}{ext}"))


def main():
    root = sys.argv[1]
    scale = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    os.makedirs(root, exist_ok=False)
    installs = []

    # Areas: 20 * scale areas, 10 sections, 10 units of 72 files: 146k per scale.
    for a in range(20 * scale):
        for s in range(10):
            for u in range(10):
                unit = os.path.join(root, f"Area{a:03d}", f"sect{s:02d}", f"Unit_{u:02d}")
                os.makedirs(unit)
                files(unit, 72, "doc", ".txt")

    # One folder with many sub-folders: 5,000 * scale folders, 4 files each.
    wide = os.path.join(root, "wide")
    os.makedirs(wide)
    for i in range(5000 * scale):
        sub = os.path.join(wide, f"cliente{i:05d}")
        os.mkdir(sub)
        files(sub, 4, "r", ".xml")

    # One folder with many files.
    many = os.path.join(root, "archivio")
    os.makedirs(many)
    files(many, 30000 * scale, "a", ".bin")

    # Deep chains: 4 * scale chains of 60 levels.
    for c in range(4 * scale):
        level = os.path.join(root, f"deep{c}")
        for d in range(60):
            level = os.path.join(level, f"livello{d:02d}")
            os.makedirs(level)
            files(level, 8, "x", ".log")
            side = os.path.join(level, "side")
            os.mkdir(side)
            files(side, 12, "s", ".tmp")

    # What the search must pass by: hidden folders and a link loop.
    hidden = os.path.join(root, ".cache", "big")
    os.makedirs(hidden)
    files(hidden, 200, "h", ".bin")
    touch(os.path.join(hidden, "VUVIdedi.exe"))
    os.symlink(root, os.path.join(root, "Area000", "loop"))

    # The installations, at depths 2, 4 and 41.
    for rel in ("Programmi/VUVidedi",
                "Area007/sect03/Unit_05/VUVidedi",
                "deep1/" + "/".join(f"livello{d:02d}" for d in range(40)) + "/app"):
        folder = os.path.join(root, rel)
        os.makedirs(folder, exist_ok=True)
        name = "VUVIdedi.exe" if len(installs) != 1 else "vuvidedi.EXE"
        touch(os.path.join(folder, name))
        touch(os.path.join(folder, "RoDudaZu.exe"))
        installs.append(rel)
    for rel in installs:
        print(rel)


if __name__ == "__main__":
    main()
