#!/usr/bin/python3
"""Lays out the caption fonts named by fonts.tsv.

Usage: layout_fonts.py MAPPING FONTS_DIR FACES_DIR

Every font id becomes FONTS_DIR/<id>.<ttf|otf>, a link to its font. A face of
a font collection is first extracted into FACES_DIR as a single-face font:
the caption font library reads the first face of a file, and the first face
of Debian's CJK collections is the Japanese one, whose glyph shapes differ
from the Simplified Chinese ones. Entries of FONTS_DIR that the mapping does
not name are removed, so the folder holds exactly the catalog's fonts.
"""

import os
import re
import sys

from fontTools.ttLib import TTCollection


def read_mapping(path):
    rows = []
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            cols = line.split("\t")
            if len(cols) != 4:
                sys.exit(f"{path}:{n}: expected 4 tab-separated columns")
            rows.append(cols)
    return rows


def face_file(source, face, faces_dir, package):
    """The single-face font for `face` of the collection `source`."""
    stem = re.sub(r"[^A-Za-z0-9]+", "-", face).strip("-")
    for ext in ("otf", "ttf"):
        done = os.path.join(faces_dir, f"{stem}.{ext}")
        if os.path.exists(done) and os.path.getmtime(done) >= os.path.getmtime(source):
            return done
    collection = TTCollection(source, lazy=True)
    for font in collection.fonts:
        if font["name"].getDebugName(4) == face:
            ext = "otf" if "CFF " in font or "CFF2" in font else "ttf"
            out = os.path.join(faces_dir, f"{stem}.{ext}")
            font.recalcTimestamp = False
            font.save(out + ".part")
            os.replace(out + ".part", out)
            return out
    names = [f["name"].getDebugName(4) for f in collection.fonts]
    sys.exit(f"{source} (package {package}) has no face '{face}'; it has {names}")


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    mapping, fonts_dir, faces_dir = sys.argv[1:]
    os.makedirs(fonts_dir, exist_ok=True)
    os.makedirs(faces_dir, exist_ok=True)
    wanted = {}
    for font_id, package, source, face in read_mapping(mapping):
        if not os.path.isfile(source):
            sys.exit(f"font {source} for {font_id} is missing: install the package {package} "
                     "(scripts/setup does)")
        target = source if face == "-" else face_file(source, face, faces_dir, package)
        ext = os.path.splitext(target)[1].lower()
        # Extracted faces live beside the font folder: link them relatively.
        if face != "-":
            target = os.path.relpath(target, fonts_dir)
        wanted[font_id + ext] = target
    for name in os.listdir(fonts_dir):
        if name not in wanted:
            os.remove(os.path.join(fonts_dir, name))
    for name, target in wanted.items():
        link = os.path.join(fonts_dir, name)
        if os.path.islink(link) and os.readlink(link) == target:
            continue
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(target, link)


if __name__ == "__main__":
    main()
