/*
 * Runs a table of colour texts, hex and rgb()/rgba() calls, through one parser and compares each
 * result with the expected colour or with none, so another spelling or refusal needs just a new
 * row.
 */
#include "kavro_render/caption/color.h"

#include <gtest/gtest.h>

namespace {

using kavro_render::caption::color::Rgba;

TEST(Color, Parse) {
  struct Case {
    const char* name;
    const char* text;
    // Empty when the text must be refused. Alpha counts from 0 to 255: a written 0.5 gives 127.5,
    // expected as 128, while 1 gives 255 and 2 stays 2.
    std::optional<Rgba> want;
  } cases[] = {
      {"six digits", "#2F6BFF", Rgba{47, 107, 255, 255}},
      {"blanks around", "  #2F6BFF\t", Rgba{47, 107, 255, 255}},
      {"lower case", "#2f6bff", Rgba{47, 107, 255, 255}},
      {"eight digits", "#2F6BFF80", Rgba{47, 107, 255, 128}},
      {"three digits", "#fff", Rgba{255, 255, 255, 255}},
      {"five digits", "#2F6BF", std::nullopt},
      {"bad digit", "#2F6BFG", std::nullopt},
      {"hash alone", "#", std::nullopt},
      {"empty", "", std::nullopt},
      {"capital prefix", "RGB(255, 0, 0)", Rgba{255, 0, 0, 255}},
      {"fraction alpha", "rgba(0,0,0,0.5)", Rgba{0, 0, 0, 128}},
      {"alpha one", "rgba(0,0,0,1)", Rgba{0, 0, 0, 255}},
      {"alpha two", "rgba(0,0,0,2)", Rgba{0, 0, 0, 2}},
      {"clamped", "rgb(300, -5, 0.4)", Rgba{255, 0, 0, 255}},
      {"rgb with four", "rgb(1,2,3,0.5)", Rgba{1, 2, 3, 128}},
      {"rgba with three", "rgba(1,2,3)", Rgba{1, 2, 3, 255}},
      {"two numbers", "rgb(1,2)", std::nullopt},
      {"empty piece", "rgb(1,,2)", std::nullopt},
      {"no close", "rgb(1,2,3", std::nullopt},
      {"empty call", "rgb()", std::nullopt},
      {"name", "red", std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the row in a failure, since all rows share the one check below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Rgba::parse(c.text), c.want);
  }
}

}  // namespace
