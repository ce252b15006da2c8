#!/usr/bin/python3
"""Lays out the caption fonts named by fonts.tsv.

Usage: layout_fonts.py MAPPING FONTS_DIR FACES_DIR

The mapping names, for every font id, a font family and weight in the font
folder of a package. Releases of a distribution ship different weights of a
family (one has a Bold, the next a Medium in its place), so the face is
chosen from what the folder holds: the face of that family whose weight is
nearest to the wanted one, the heavier of two as near.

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

from fontTools.ttLib import TTCollection, TTFont

FONT_EXTS = (".ttf", ".otf", ".ttc", ".otc")
COLLECTION_EXTS = (".ttc", ".otc")


def read_mapping(path):
    rows = []
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            cols = line.split("\t")
            if len(cols) != 5:
                sys.exit(f"{path}:{n}: expected 5 tab-separated columns")
            try:
                weight = int(cols[4])
            except ValueError:
                weight = 0
            if not 1 <= weight <= 1000:
                sys.exit(f"{path}:{n}: the weight '{cols[4]}' is not a number from 1 to 1000")
            rows.append((cols[0], cols[1], cols[2], cols[3], weight))
    return rows


class Face:
    def __init__(self, path, index, font):
        names = font["name"]
        # The typographic family where a face has one ("Noto Sans CJK SC"
        # for its Black face, whose legacy family is "Noto Sans CJK SC
        # Black"), else the family.
        self.family = names.getDebugName(16) or names.getDebugName(1)
        self.full_name = names.getDebugName(4) or self.family
        self.weight = font["OS/2"].usWeightClass if "OS/2" in font else 400
        self.path = path
        self.index = index  # None for a single-face file


def read_faces(folder):
    """Every face of the fonts directly in `folder`, in file name order.
    Files that are no font are passed over."""
    faces = []
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        ext = os.path.splitext(name)[1].lower()
        if ext not in FONT_EXTS or not os.path.isfile(path):
            continue
        try:
            if ext in COLLECTION_EXTS:
                for i, font in enumerate(TTCollection(path, lazy=True).fonts):
                    faces.append(Face(path, i, font))
            else:
                faces.append(Face(path, None, TTFont(path, lazy=True)))
        except Exception:  # a file that does not read as a font
            continue
    return faces


def choose_face(faces, family, weight):
    """The face of `family` nearest to `weight`, the heavier when two are as
    near; None when the family has no face."""
    candidates = [f for f in faces if f.family == family]
    if not candidates:
        return None
    return min(candidates, key=lambda f: (abs(f.weight - weight), -f.weight))


def face_file(face, faces_dir):
    """The single-face font for `face` of a collection, extracted once."""
    stem = re.sub(r"[^A-Za-z0-9]+", "-", face.full_name).strip("-")
    for ext in ("otf", "ttf"):
        done = os.path.join(faces_dir, f"{stem}.{ext}")
        if os.path.exists(done) and os.path.getmtime(done) >= os.path.getmtime(face.path):
            return done
    font = TTCollection(face.path, lazy=True).fonts[face.index]
    ext = "otf" if "CFF " in font or "CFF2" in font else "ttf"
    out = os.path.join(faces_dir, f"{stem}.{ext}")
    font.recalcTimestamp = False
    font.save(out + ".part")
    os.replace(out + ".part", out)
    return out


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    mapping, fonts_dir, faces_dir = sys.argv[1:]
    rows = read_mapping(mapping)
    faces_in = {}
    chosen = []
    for font_id, package, folder, family, weight in rows:
        if folder not in faces_in:
            faces_in[folder] = read_faces(folder) if os.path.isdir(folder) else None
        faces = faces_in[folder]
        if faces is None:
            sys.exit(f"the font folder {folder} for {font_id} is missing: install the package "
                     f"{package} (scripts/setup does)")
        face = choose_face(faces, family, weight)
        if face is None:
            there = sorted({f.family for f in faces})
            sys.exit(f"no face of the font family '{family}' for {font_id} in {folder} "
                     f"(package {package}); the families there: "
                     + (", ".join(there) if there else "none"))
        chosen.append((font_id, face))

    # Only once every font id has its face is the folder changed.
    os.makedirs(fonts_dir, exist_ok=True)
    os.makedirs(faces_dir, exist_ok=True)
    wanted = {}
    for font_id, face in chosen:
        if face.index is None:
            target = face.path
        else:
            # Extracted faces live beside the font folder: link them relatively.
            target = os.path.relpath(face_file(face, faces_dir), fonts_dir)
        wanted[font_id + os.path.splitext(target)[1].lower()] = target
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
