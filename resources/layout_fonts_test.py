#!/usr/bin/python3
"""Runs layout_fonts.py on font folders made here, holding a few weights of a
family as one release or another ships them."""

import os
import subprocess
import sys
import tempfile
import unittest

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTCollection, TTFont

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "layout_fonts.py")
STYLES = {300: "Light", 400: "Regular", 500: "Medium", 700: "Bold", 900: "Black"}


def make_font(family, weight):
    """A font of one empty glyph, named as Debian's fonts name their faces:
    Regular and Bold under the family itself, other weights under a family
    of their own with the family as the typographic family."""
    style = STYLES[weight]
    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder([".notdef"])
    fb.setupCharacterMap({})
    fb.setupGlyf({".notdef": TTGlyphPen(None).glyph()})
    fb.setupHorizontalMetrics({".notdef": (500, 0)})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    names = {"familyName": family, "styleName": style}
    if style not in ("Regular", "Bold"):
        names = {"familyName": f"{family} {style}", "styleName": "Regular",
                 "typographicFamily": family, "typographicSubfamily": style}
    names["fullName"] = family if style == "Regular" else f"{family} {style}"
    names["psName"] = names["fullName"].replace(" ", "") + "-" + style
    fb.setupNameTable(names)
    fb.setupOS2(usWeightClass=weight)
    fb.setupPost()
    return fb.font


def face_of(path):
    """(family, weight) of the single-face font at `path`."""
    font = TTFont(path)
    names = font["name"]
    return (names.getDebugName(16) or names.getDebugName(1), font["OS/2"].usWeightClass)


class LayoutFonts(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.root = self._tmp.name
        self.folder = os.path.join(self.root, "share", "wenkai")
        self.fonts = os.path.join(self.root, "build", "fonts")
        self.faces = os.path.join(self.root, "build", "font-faces")
        os.makedirs(self.folder)

    def tearDown(self):
        self._tmp.cleanup()

    def ship(self, *weights, family="Wen Kai", folder=None):
        for w in weights:
            make_font(family, w).save(
                os.path.join(folder or self.folder, f"{family.replace(' ', '')}-{STYLES[w]}.ttf"))

    def layout(self, rows):
        mapping = os.path.join(self.root, "fonts.tsv")
        with open(mapping, "w", encoding="utf-8") as f:
            f.write("# font id, package, folder, family, weight\n")
            for row in rows:
                f.write("\t".join(str(c) for c in row) + "\n")
        return subprocess.run([sys.executable, SCRIPT, mapping, self.fonts, self.faces],
                              capture_output=True, text=True)

    def row(self, font_id, weight, family="Wen Kai", folder=None):
        return (font_id, "fonts-wen-kai", folder or self.folder, family, weight)

    def test_each_id_gets_the_nearest_weight_the_folder_holds(self):
        cases = [
            # shipped weights, wanted, laid out
            ((300, 400, 700), 700, 700),
            ((300, 400, 500), 700, 500),  # a release with Medium in place of Bold
            ((300, 400, 500), 300, 300),
            ((400, 500), 300, 400),
            ((300, 500), 400, 500),  # as near either way: the heavier
            ((400,), 900, 400),
        ]
        for shipped, wanted, expected in cases:
            with self.subTest(shipped=shipped, wanted=wanted):
                self.tearDown()
                self.setUp()
                self.ship(*shipped)
                done = self.layout([self.row("Heading", wanted)])
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(os.listdir(self.fonts), ["Heading.ttf"])
                self.assertEqual(face_of(os.path.join(self.fonts, "Heading.ttf")),
                                 ("Wen Kai", expected))

    def test_a_face_of_a_collection_is_extracted_by_family_and_weight(self):
        # The Japanese face first, as in Debian's CJK collections.
        fonts = [make_font("Sans JP", 900), make_font("Sans SC", 700), make_font("Sans SC", 900)]
        collection = TTCollection()
        collection.fonts = fonts
        collection.save(os.path.join(self.folder, "Sans-Black.ttc"))
        done = self.layout([self.row("Heavy", 900, family="Sans SC"),
                            self.row("Bold", 700, family="Sans SC")])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(sorted(os.listdir(self.fonts)), ["Bold.ttf", "Heavy.ttf"])
        for name, weight in (("Heavy.ttf", 900), ("Bold.ttf", 700)):
            link = os.path.join(self.fonts, name)
            # Relative, so that the build folder may move.
            self.assertFalse(os.path.isabs(os.readlink(link)))
            self.assertEqual(os.path.dirname(os.path.realpath(link)),
                             os.path.realpath(self.faces))
            self.assertEqual(face_of(link), ("Sans SC", weight))

    def test_a_later_layout_follows_what_the_folder_holds_now(self):
        self.ship(400, 700)
        done = self.layout([self.row("Heading", 700), self.row("Gone", 400)])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(face_of(os.path.join(self.fonts, "Heading.ttf"))[1], 700)
        # An upgrade of the package replaces Bold with Medium; the id is
        # dropped from the mapping; the folder held a stray file.
        os.remove(os.path.join(self.folder, "WenKai-Bold.ttf"))
        self.ship(500)
        open(os.path.join(self.fonts, "stray.otf"), "w").close()
        done = self.layout([self.row("Heading", 700)])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(os.listdir(self.fonts), ["Heading.ttf"])
        self.assertEqual(face_of(os.path.join(self.fonts, "Heading.ttf"))[1], 500)

    def test_files_that_are_no_fonts_are_passed_over(self):
        self.ship(400)
        with open(os.path.join(self.folder, "broken.ttf"), "wb") as f:
            f.write(b"\0\1\0\0 not a font")
        with open(os.path.join(self.folder, "README"), "w") as f:
            f.write("fonts\n")
        done = self.layout([self.row("Body", 400)])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(face_of(os.path.join(self.fonts, "Body.ttf")), ("Wen Kai", 400))

    def test_what_is_missing_is_named_and_the_laid_out_fonts_stay(self):
        self.ship(400, family="Other Kai")
        missing_folder = os.path.join(self.root, "share", "absent")
        cases = [
            ([self.row("Body", 400)],
             ["'Wen Kai'", "for Body", self.folder, "package fonts-wen-kai",
              "the families there: Other Kai"]),
            ([self.row("Body", 400, family="Other Kai"), self.row("Title", 700, folder=missing_folder)],
             [f"the font folder {missing_folder} for Title is missing",
              "install the package fonts-wen-kai"]),
            ([("Body", "fonts-wen-kai", self.folder, "Other Kai", "bold")],
             ["the weight 'bold' is not a number"]),
            ([("Body", "fonts-wen-kai", self.folder)], ["expected 5 tab-separated columns"]),
        ]
        done = self.layout([self.row("Kept", 400, family="Other Kai")])
        self.assertEqual(done.returncode, 0, done.stderr)
        for rows, words in cases:
            with self.subTest(rows=rows):
                done = self.layout(rows)
                self.assertNotEqual(done.returncode, 0)
                self.assertNotIn("Traceback", done.stderr)
                for w in words:
                    self.assertIn(w, done.stderr)
                self.assertEqual(os.listdir(self.fonts), ["Kept.ttf"])


if __name__ == "__main__":
    unittest.main()
