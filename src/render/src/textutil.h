// Small text helpers shared by the renderer's modules: Unicode trimming,
// ASCII case folding and counting characters (Unicode scalar values).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kavro_render::textutil {

// Leading and trailing Unicode White_Space removed.
std::string_view trim(std::string_view s);
bool is_blank(std::string_view s);
std::string ascii_lower(std::string_view s);
bool iequals(std::string_view a, std::string_view b);
// Decodes UTF-8 into scalar values; an invalid byte becomes U+FFFD.
std::vector<char32_t> chars(std::string_view s);
std::size_t char_count(std::string_view s);
std::string encode(const std::vector<char32_t>& cs);
bool is_white_space(char32_t c);

}  // namespace kavro_render::textutil
