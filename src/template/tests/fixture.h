// Builds small templates for the tests from compact JSON text.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include <ostream>

#include "kavro_template/def.h"
#include "kavro_template/validate.h"

namespace kavro_template::fixture {

inline def::Template tmpl(std::string_view text) {
  auto t = def::parse_template(text);
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().message()) << "\n" << text;
  return t.ok() ? t.release_value() : def::Template{};
}

}  // namespace kavro_template::fixture

namespace kavro_template::validate {
inline void PrintTo(const Issue& i, std::ostream* os) {
  *os << "(" << i.node.value_or("-") << ", " << i.port.value_or("-") << ", " << i.message << ")";
}
}  // namespace kavro_template::validate
