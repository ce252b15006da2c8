/*
 * Pins the genre table, the lookup from request text into it, and the busier and looser versions
 * of a genre that a groove number selects. Cases refer to genres by their position in the table,
 * so inserting or moving a record breaks expectations throughout. The lookup hands back a
 * reference into the table, from which a helper recovers the position. Variants take a record and
 * apply the same grid changes that are first tested alone, with groove 0 leaving the record as it
 * is.
 */
#include "kavro_music/genres.h"

#include <gtest/gtest.h>

namespace ge = kavro_music::genres;

namespace {

// Works by pointer distance, so g must be an element of the table itself; a copy of a record would
// give a meaningless result.
std::size_t index_of(const ge::Genre& g) {
  return static_cast<std::size_t>(&g - ge::GENRES().data());
}

TEST(Genres, TableIsComplete) {
  const auto& t = ge::GENRES();
  // Fatal, since the fixed positions up to 25 are read directly below.
  ASSERT_EQ(t.size(), 26u);
  EXPECT_EQ(t[0].name, "电子流行");
  EXPECT_EQ(t[4].name, "流行抒情");
  EXPECT_EQ(t[25].name, "世界音乐");
  for (const auto& g : t) {
    EXPECT_FALSE(g.aliases.empty()) << g.name;
    EXPECT_FALSE(g.moods.empty()) << g.name;
    EXPECT_FALSE(g.endings.empty()) << g.name;
    EXPECT_FALSE(g.transitions.empty()) << g.name;
    EXPECT_EQ(g.comp_grid.size(), 16u) << g.name;
    EXPECT_LT(g.bpm_lo, g.bpm_hi) << g.name;
    EXPECT_GT(g.lowpass, 0) << g.name;
    // A mood with an empty progression list would be as unusable as a missing mood, so each list
    // is checked too.
    for (const auto& [mood, progs] : g.moods) EXPECT_FALSE(progs.empty()) << g.name << " " << mood;
    for (const auto& layer : g.drum_layers)
      for (const auto& [drum, grid] : layer.drums)
        EXPECT_EQ(grid.size(), 16u) << g.name << " " << drum;
  }
  // Spot checks of values that travel to the synthesizer.
  EXPECT_EQ(t[3].texture, "vinyl");
  // The texture is optional, and this genre has none.
  EXPECT_FALSE(t[4].texture);
  EXPECT_DOUBLE_EQ(t[21].swing, 0.18);
  EXPECT_DOUBLE_EQ(t[0].pump, 0.7);
  EXPECT_EQ(t[21].aliases[1], "big band");
  // A genre may have no drum layers at all, which is why the loop above does not require them.
  EXPECT_TRUE(t[12].drum_layers.empty());
  ASSERT_EQ(t[22].drum_layers.size(), 3u);
  EXPECT_EQ(t[22].drum_layers[2].drums.back(), (ge::DrumGrid{"cowbell", "x...x...x...x..."}));
  // Moods are an ordered list of pairs, so this is the second progression of the first mood; the
  // order counts.
  EXPECT_EQ(t[10].moods[0].second[1], "I bVI bIII bVII");
  EXPECT_EQ(t[17].part_tiers[0], (std::pair<std::string, std::uint32_t>{"pad", 9}));
}

TEST(Genres, FindByRequestText) {
  struct Case {
    const char* what;
    std::string text;
    std::size_t genre;
  } cases[] = {
      {"exact name", "lo-fi", 3},
      {"other case of a name", "LO-FI", 3},
      {"other case of an alias", "Lofi", 3},
      {"name with an ampersand", "R&B", 9},
      {"lower-case name", "r&b", 9},
      {"name before an earlier alias", "节日", 24},
      {"first record listing an alias", "户外", 5},
      {"alias of an earlier record wins", "企业", 10},
      {"contained alias", "一段热血的运动视频", 6},
      {"one-character alias alone", "燃", 6},
      {"one-character alias inside a text", "燃起来吧", 4},
      {"contained alias is case-sensitive", "some Funk please", 4},
      {"capitalised alias alone", "Funk", 7},
      {"trimmed", "  trap \n", 2},
      {"empty", "", 4},
      {"white space only", " \t ", 4},
      {"unknown words", "something else", 4},
      {"upper-case alias with Kelvin sign", "\u212Aids", 13},
  };
  // A whole text equal to a name comes first, so 节日 finds record 24 although an earlier record
  // lists it as an alias. Whole matches ignore case; after them an alias inside the text counts,
  // but with exact case and not if it is a single character: 燃 alone gives 6, 燃起来吧 falls to the
  // default 4. The Kelvin sign lower-cases to k, so folding ASCII letters alone would miss that
  // case.
  for (const auto& c : cases) EXPECT_EQ(index_of(ge::find(c.text)), c.genre) << c.what;
}

TEST(Genres, BusierAndLooserGrids) {
  struct Case {
    const char* what;
    bool busy;
    std::string grid, drum, out;
  } cases[] = {
      {"busier hat", true, "x.x.x.x.x.x.x.x.", "hat", "xgxgxgxgxgxgxgxg"},
      {"busier kick", true, "x...x...x...x...", "kick", "x...x...x.x.x..."},
      {"busier snare ghost", true, "....x.......x...", "snare", "....x.......x..g"},
      {"busier clap keeps a hit", true, "....x.......x..x", "clap", "....x.......x..x"},
      {"busier open hat unchanged", true, "..o...o...o...o.", "ohat", "..o...o...o...o."},
      {"busier pads short grids", true, "x", "ride", "x..............."},
      {"looser hat", false, "xxxxxxxxxxxxxxxx", "hat", "x...x...x...x..."},
      {"looser kick", false, "x..x..x.", "kick", "x.........x....."},
      {"looser snare", false, "....x.......x...", "snare", "........x......."},
      {"looser snare without hits", false, "....g.......g...", "snare", "....g.......g..."},
      {"looser ride unchanged", false, "x...x.x.", "ride", "x...x.x."},
      {"looser shaker unchanged", false, "x.x.x.x.x.x.x.x.", "shaker", "x.x.x.x.x.x.x.x."},
  };
  // Busier fills the hat's rests with g, adds a kick on step 10 counted from 0, and puts a ghost
  // on the snare's last step unless a hit is there. Looser thins the hat to every fourth step,
  // sets the kick to steps 0 and 10 whatever it had, and replaces the snare hits with one on step
  // 8. Drums that looser leaves alone keep even a short grid, while busier pads to 16.
  for (const auto& c : cases)
    EXPECT_EQ(c.busy ? ge::busier(c.grid, c.drum) : ge::looser(c.grid, c.drum), c.out) << c.what;
}

TEST(Genres, Variants) {
  const auto& t = ge::GENRES();
  auto v0 = ge::variant(t[0], 0);
  EXPECT_EQ(v0.comp, t[0].comp);
  EXPECT_EQ(v0.comp_grid, t[0].comp_grid);
  EXPECT_EQ(v0.bass_pattern, t[0].bass_pattern);
  EXPECT_EQ(v0.layers.size(), t[0].drum_layers.size());
  EXPECT_EQ(v0.layers[2].drums, t[0].drum_layers[2].drums);
  // The variant points at the table's own record, not at a copy, so the addresses must be equal.
  EXPECT_EQ(v0.genre, &t[0]);

  struct Case {
    const char* what;
    std::size_t genre;
    std::uint32_t groove;
    std::string comp, grid, bass, arp;
  } cases[] = {
      {"stab busier", 0, 1, "block", "x.....x...x.....", "root8", "up16"},
      {"stab looser", 0, 2, "sustain", "x...............", "whole", "broken8"},
      {"sustain busier", 2, 1, "block", "x.......x.......", "whole", "up8"},
      {"sustain looser", 2, 2, "sustain", "x...............", "half", "broken8"},
      {"oompah looser", 13, 2, "sustain", "x...............", "half", "random8"},
      {"block looser", 3, 2, "sustain", "x...............", "half", "random8"},
      {"guzheng looser keeps", 15, 2, "guzheng", "xxxxxxxxxxxxxxxx", "half", "none"},
      {"broken busier", 4, 1, "alberti", "x.x.x.x.x.x.x.x.", "root_fifth", "none"},
      {"walking busier", 21, 1, "stab", "x..x..x...x..x..", "root_fifth", "none"},
      {"ostinato looser", 10, 2, "sustain", "x...............", "whole", "up8"},
  };
  for (const auto& c : cases) {
    // In these cases looser turns the accompaniment into a sustain with one hit per bar, except
    // for guzheng, which keeps its figure and full grid. Busier changes the figure by its kind:
    // stab becomes block, broken becomes alberti.
    auto v = ge::variant(t[c.genre], c.groove);
    EXPECT_EQ(v.comp, c.comp) << c.what;
    EXPECT_EQ(v.comp_grid, c.grid) << c.what;
    EXPECT_EQ(v.bass_pattern, c.bass) << c.what;
    EXPECT_EQ(v.arp_pattern, c.arp) << c.what;
    EXPECT_EQ(v.groove, c.groove);
  }
  auto v1 = ge::variant(t[0], 1);
  // Variants pass each drum grid through the same change as above: the hat gains its ghosts, the
  // open hat stays as it was, and the order of the drums is kept.
  EXPECT_EQ(v1.layers[2].drums[2], (ge::DrumGrid{"hat", "xgxgxgxgxgxgxgxg"}));
  EXPECT_EQ(v1.layers[2].drums[3], (ge::DrumGrid{"ohat", "..o...o...o...o."}));
  // No groove may add drums to a genre that has none.
  for (std::uint32_t g = 0; g < 3; ++g) EXPECT_TRUE(ge::variant(t[12], g).layers.empty());
}

}  // namespace
