// Media types by file extension, from a table compiled into the program.
#pragma once

#include <optional>
#include <string_view>

namespace kavro_desktop::media_types {

// The media type (type/subtype, no parameters) of an extension given without
// the dot; the extension is compared in lower case.
std::optional<std::string_view> for_extension(std::string_view extension);

// The media type of a file name's extension (the text after its last dot,
// when that dot is not the name's first character).
std::optional<std::string_view> for_path(std::string_view path);

// The first extension (in the table's order) listed for a media type,
// compared in lower case.
std::optional<std::string_view> extension_for(std::string_view type);

}  // namespace kavro_desktop::media_types
