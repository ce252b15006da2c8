#include <gtest/gtest.h>

#include <string_view>

namespace kavro_embedded {
std::string_view base_embed_sample();
}

TEST(Embed, DataFileBytesAreCompiledIn) {
  EXPECT_EQ(kavro_embedded::base_embed_sample(), "{\"embedded\":true}\n");
  // The text is followed by a NUL so C interfaces can take it directly.
  EXPECT_EQ(kavro_embedded::base_embed_sample().data()[18], '\0');
}
