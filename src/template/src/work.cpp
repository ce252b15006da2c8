/*
 * Splits a text into body and tags, and joins them again once wired values have replaced some of
 * the parts. `Wired::of` reads the ports of a call and leaves a field unset when its port has no
 * usable text; `apply` then prefers each set field to the caller's own. Both texts pass through
 * `split_tags` there and the result through `with_tags`, so a closing tag line is replaced rather
 * than repeated.
 */
#include "kavro_template/work.h"

#include "kavro_base/json_record.h"
#include "kavro_base/text.h"

namespace kavro_template::work {

namespace json = kavro_base::json;
namespace txt = kavro_base::text;

namespace {

constexpr auto wired_record =
    json::record<Wired>("struct Wired", json::optional("title", &Wired::title),
                        json::optional("text", &Wired::text), json::optional("tags", &Wired::tags));

bool is_tag_separator(char32_t c) {
  return txt::is_space(c) || c == U'#' || c == U',' || c == U'，' || c == U'、';
}

// Words of a text separated by runs of white space.
std::vector<std::string_view> words(std::string_view s) {
  // The views point into `s`, so they are valid only as long as its characters are.
  std::vector<std::string_view> out;
  std::size_t pos = 0, start = 0;
  bool in_word = false;
  while (pos < s.size()) {
    auto d = txt::decode_at(s, pos);
    if (txt::is_space(d.value)) {
      if (in_word) out.push_back(s.substr(start, pos - start));
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      start = pos;
    }
    pos += d.length;
  }
  if (in_word) out.push_back(s.substr(start));
  return out;
}

// Trimmed non-blank text of a text item on the port, else nothing.
std::optional<std::string> wired_text(const engine::Call& call, const char* port) {
  auto it = call.inputs.find(port);
  if (it == call.inputs.end()) return std::nullopt;
  const std::string* t = it->second.text();
  if (!t) return std::nullopt;
  auto trimmed = txt::trim(*t);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::vector<std::string> parse_tags(std::string_view s) {
  std::vector<std::string> out;
  std::size_t pos = 0, start = 0;
  // Blank pieces are dropped, so neighbouring separators do no harm: "#a, #b" is cut at '#', ',',
  // ' ' and '#' and gives just "a" and "b". Duplicates stay.
  auto flush = [&](std::size_t end) {
    auto piece = txt::trim(s.substr(start, end - start));
    if (!piece.empty()) out.emplace_back(piece);
  };
  while (pos < s.size()) {
    auto d = txt::decode_at(s, pos);
    if (is_tag_separator(d.value)) {
      flush(pos);
      start = pos + d.length;
    }
    pos += d.length;
  }
  flush(s.size());
  return out;
}

// The last line holds tags only if each of its words starts with '#' and has more after it:
// "Hi\n#a #b" gives body "Hi" and tags a, b, while "Hi\n#a b" stays whole as the body.
Split split_tags(std::string_view s) {
  auto trimmed = txt::trim(s);
  std::string_view head, last;
  if (auto nl = trimmed.rfind('\n'); nl != std::string_view::npos) {
    head = trimmed.substr(0, nl);
    last = txt::trim(trimmed.substr(nl + 1));
  } else {
    // With a single line `head` stays empty, so "#a" alone becomes one tag and an empty body.
    last = trimmed;
  }
  auto ws = words(last);
  bool tag_line = !ws.empty();
  for (auto w : ws) {
    if (!(w.starts_with('#') && w.size() > 1)) tag_line = false;
  }
  if (!tag_line) return {std::string(trimmed), {}};
  Split out;
  out.body = std::string(txt::trim_end(head));
  for (auto w : ws) {
    // `find_first_not_of` gives npos for a word made only of '#'; the clamp keeps `remove_prefix`
    // within the view.
    w.remove_prefix(std::min(w.find_first_not_of('#'), w.size()));
    out.tags.emplace_back(w);
  }
  return out;
}

std::string with_tags(std::string_view body, const std::vector<std::string>& tags) {
  std::string out(txt::trim(body));
  if (tags.empty()) return out;
  std::string line;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i) line += ' ';
    line += '#';
    line += tags[i];
  }
  // Without a body the tag line stands alone, with no blank line before it.
  if (out.empty()) return line;
  out += "\n\n";
  out += line;
  return out;
}

std::string fallback_title(const engine::Call& call) {
  std::string label = "成品";
  if (const auto* v = call.params.find("label")) {
    if (const auto* s = v->as_string()) {
      auto trimmed = txt::trim(*s);
      if (!trimmed.empty()) label = std::string(trimmed);
    }
  }
  // `index` counts from 0 and the title from 1, so the first of three ends in " 1"; a single
  // result gets no number.
  if (call.total > 1) {
    label += ' ';
    label += std::to_string(call.index + 1);
  }
  return label;
}

Wired Wired::of(const engine::Call& call) {
  Wired w;
  w.title = wired_text(call, "title");
  w.text = wired_text(call, "text");
  if (auto t = wired_text(call, "tags")) {
    auto tags = parse_tags(*t);
    // Text of separators alone, such as "#,", yields no tags; the field then stays unset and
    // `apply` keeps the own tags.
    if (!tags.empty()) w.tags = std::move(tags);
  }
  return w;
}

std::pair<std::string, std::string> Wired::apply(std::string_view own_title,
                                                 std::string_view own_text) const {
  std::string final_title = title ? *title : std::string(txt::trim(own_title));
  Split own = split_tags(own_text);
  // Tags closing the wired text are discarded here; only the tags port can replace the own ones.
  std::string body = text ? split_tags(*text).body : own.body;
  const std::vector<std::string>& final_tags = tags ? *tags : own.tags;
  return {std::move(final_title), with_tags(body, final_tags)};
}

std::string write_wired(const Wired& wired) {
  json::Writer w;
  wired_record.write(w, wired);
  return w.take();
}

void json_write(json::Writer& out, const Wired& wired) {
  wired_record.write(out, wired);
}

json::Value to_json(const Wired& wired) {
  return json::to_value(wired);
}

}  // namespace kavro_template::work
