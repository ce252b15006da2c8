// Feeds arbitrary bytes to every reader of the template model; a reader must
// answer with a value or an error text, never crash. A template that reads is
// validated and ordered as well.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kavro_template/catalog.h"
#include "kavro_template/def.h"
#include "kavro_template/validate.h"
#include "kavro_template/value.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kavro_template;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto item = value::parse_item(text); item.ok()) {
    // What reads must write and read back to the same key.
    auto again = value::parse_item(value::write_item(item.value()));
    if (again.ok() && again.value().key() != item.value().key()) __builtin_trap();
  }
  (void)value::parse_media(text);
  (void)value::parse_loc(text);
  (void)value::parse_kind(text);
  (void)value::parse_port_map(text);
  (void)catalog::parse_catalog(text);
  if (auto t = def::parse_template(text); t.ok()) {
    (void)validate::validate(t.value());
    (void)validate::topo_order(t.value());
  }
  return 0;
}
