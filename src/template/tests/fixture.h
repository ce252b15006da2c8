// Builds small templates for the tests from compact JSON text.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include <ostream>

#include "kavro_template/def.h"
#include "kavro_template/validate.h"
#include "kavro_template/value.h"

namespace kavro_template::fixture {

inline def::Template tmpl(std::string_view text) {
  auto t = def::parse_template(text);
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().message()) << "\n" << text;
  return t.ok() ? t.release_value() : def::Template{};
}

// A video media item named and keyed `name`, of `secs` seconds when known.
inline value::Item video(const char* name, std::optional<double> secs) {
  value::Media m;
  m.kind = value::Kind::video;
  m.loc = value::Asset{name};
  m.key = name;
  m.name = name;
  m.secs = secs;
  return value::Item::of_media(m);
}

}  // namespace kavro_template::fixture

namespace kavro_template::validate {
inline void PrintTo(const Issue& i, std::ostream* os) {
  *os << "(" << i.node.value_or("-") << ", " << i.port.value_or("-") << ", " << i.message << ")";
}
}  // namespace kavro_template::validate
