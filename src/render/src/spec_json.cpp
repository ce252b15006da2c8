// Reading and writing the RenderSpec records as JSON.
#include <fmt/format.h>

#include <functional>
#include <limits>

#include "kavro_render/spec.h"

namespace kavro_render::spec {

namespace json = kavro_base::json;
using json::Input;
using kavro_base::Error;

namespace {

// ---- scalar readers ----

Result<std::uint64_t> read_unsigned(Input v, std::uint64_t max, std::string_view expected) {
  // Separates two failures: a value of the wrong JSON type, and an integer that doesn't fit the
  // target.
  if (!v.is_integer()) return v.invalid_type(expected);
  // Rejected before unsigned_integer() is called, so a negative number can't turn into a huge
  // positive one.
  if (v.type() == json::Type::signed_integer) return v.invalid_value(expected);
  std::uint64_t n = v.unsigned_integer();
  if (n > max) return v.invalid_value(expected);
  return n;
}

Result<std::uint32_t> read_u32(Input v) {
  // The limit passed here makes the narrowing cast below lossless; 4294967296 is one too many and
  // is refused.
  auto n = TRY(read_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32"));
  return static_cast<std::uint32_t>(n);
}

Result<std::uint64_t> read_u64(Input v) {
  // The limit is the largest 64-bit value, so the range test in read_unsigned can't fail here.
  return read_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
}

Result<double> read_f64(Input v) {
  if (!v.is_number()) return v.invalid_type("f64");
  return v.number();
}

Result<std::string> read_string(Input v) {
  if (!v.is_string()) return v.invalid_type("a string");
  // Makes an owned copy, so the record doesn't depend on the parsed document.
  return std::string(v.string());
}

Result<bool> read_bool(Input v) {
  if (!v.is_bool()) return v.invalid_type("a boolean");
  return v.boolean();
}

// Applies read_one to the elements in order. The first failure ends the read with that element's
// error, and no partial list is returned.
template <class T, class F>
Result<std::vector<T>> read_list(Input v, F read_one) {
  if (!v.is_array()) return v.invalid_type("a sequence");
  std::vector<T> out;
  out.reserve(v.size());
  for (Input e : v.elements()) out.push_back(TRY(read_one(e)));
  return out;
}

// Reads an emphasis range such as [2, 5]. Whether the first number is below the second isn't
// checked here; emphasis_mask deals with that.
Result<std::pair<std::uint64_t, std::uint64_t>> read_u64_pair(Input v) {
  if (!v.is_array()) return v.invalid_type("a tuple of size 2");
  // The length must be known to be 2 before the iterator is dereferenced below.
  if (v.size() != 2) return v.invalid_length(v.size(), "a tuple of size 2");
  auto it = v.elements().begin();
  auto a = TRY(read_u64(*it));
  ++it;
  auto b = TRY(read_u64(*it));
  return std::make_pair(a, b);
}

// Reads the start and length of a freeze. Negative values get through and are turned down later by
// Clip::freeze_frames.
Result<std::pair<double, double>> read_f64_pair(Input v) {
  if (!v.is_array()) return v.invalid_type("a tuple of size 2");
  if (v.size() != 2) return v.invalid_length(v.size(), "a tuple of size 2");
  auto it = v.elements().begin();
  auto a = TRY(read_f64(*it));
  ++it;
  auto b = TRY(read_f64(*it));
  return std::make_pair(a, b);
}

// ---- records ----

enum class Presence { Required, Default, Optional };

// Describes one member of a record of type T: its JSON name, how its absence is treated, and how
// to store it. read_struct works from a list of these, so a new member normally needs one new line
// in the list and one in the matching writer.
template <class T>
struct Field {
  std::string_view name;
  // Required must be present. Default may be absent, but a null still goes to the reader, which
  // may refuse it. Optional may be absent or null.
  Presence presence;
  // Reads the value into the record. Optional fields get JSON null handled
  // before this is called.
  std::function<Result<void>(Input, T&)> read;
  // Clears an optional field (JSON null).
  std::function<void(T&)> clear = {};
};

// Fills a T from a JSON object by key, or from an array by position. Because of the array form,
// the order of a field list is part of the accepted input: inserting a field in the middle shifts
// the meaning of the elements after it. With the Sfx list, ["pop", 1.5] sets name and at, and
// volume keeps its default.
template <class T>
Result<T> read_struct(Input in, std::string_view name, const std::vector<Field<T>>& fields) {
  T out{};
  std::vector<bool> seen(fields.size(), false);
  auto read_one = [&](std::size_t i, Input v) -> Result<void> {
    const auto& f = fields[i];
    // Set before the value is read, so a null value still counts as present in the final check.
    seen[i] = true;
    // Null on an optional field is handled here because the readers for plain values, such as
    // read_string, would report a type error.
    if (f.presence == Presence::Optional && v.is_null()) {
      f.clear(out);
      return {};
    }
    return f.read(v, out);
  };
  auto expected = [&] { return fmt::format("struct {} with {} elements", name, fields.size()); };
  if (in.is_object()) {
    // A key repeated in the JSON text counts only at its last occurrence, as
    // it does once the text is parsed into a value.
    std::vector<std::size_t> last(fields.size(), 0);
    // First of two passes: this one notes the last position of each known key, the second reads
    // the values. For {"fps": 24, "fps": 30}, last is 2, so the first member is skipped and fps
    // becomes 30.
    std::size_t pos = 0;
    for (auto m : in.members()) {
      ++pos;
      for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].name == m.name()) last[i] = pos;
    }
    // Restarts the count so that positions in the second pass line up with those noted in the
    // first.
    pos = 0;
    for (auto m : in.members()) {
      ++pos;
      // A key that matches no field leaves this loop without effect, so unknown keys are ignored.
      for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name == m.name()) {
          // An earlier duplicate isn't read at all, so a wrong type there causes no error.
          if (last[i] == pos) TRY(read_one(i, m.value()));
          break;
        }
      }
    }
  } else if (in.is_array()) {
    // Extra elements are an error here, unlike extra keys in an object. The check also keeps i
    // within the field list in the loop below.
    if (in.size() > fields.size()) return in.invalid_length(in.size(), expected());
    std::size_t i = 0;
    for (Input e : in.elements()) TRY(read_one(i++, e));
    // A short array is fine as long as the fields it leaves out aren't required. For Sfx, ["pop"]
    // fails because at is missing.
    for (std::size_t k = in.size(); k < fields.size(); ++k)
      if (fields[k].presence == Presence::Required) return in.invalid_length(in.size(), expected());
  } else {
    return in.invalid_type(fmt::format("struct {}", name));
  }
  // Catches required keys missing from an object. The array branch has already checked its own,
  // with a length error instead.
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].presence == Presence::Required && !seen[i])
      return in.error(fmt::format("missing field `{}`", fields[i].name));
  return out;
}

// Field helpers: a member pointer and a reader give a field.
template <class T, class M, class R>
Field<T> req(std::string_view name, M T::*member, R reader) {
  // Captures the member pointer and the reader by value, since the field lists are static and
  // outlive this call.
  return {name, Presence::Required, [member, reader](Input v, T& t) -> Result<void> {
            t.*member = TRY(reader(v));
            return {};
          }};
}
// Differs from req only in presence: when the key is absent nothing is called, and the member
// keeps its initial value.
template <class T, class M, class R>
Field<T> def(std::string_view name, M T::*member, R reader) {
  return {name, Presence::Default, [member, reader](Input v, T& t) -> Result<void> {
            t.*member = TRY(reader(v));
            return {};
          }};
}
// Takes a member of type std::optional<M> with a reader for the plain M. It also supplies clear,
// which read_struct calls for null; the other two helpers leave clear empty because their presence
// never leads there.
template <class T, class M, class R>
Field<T> opt(std::string_view name, std::optional<M> T::*member, R reader) {
  return {name, Presence::Optional,
          [member, reader](Input v, T& t) -> Result<void> {
            t.*member = TRY(reader(v));
            return {};
          },
          [member](T& t) { t.*member = std::nullopt; }};
}

// Wrap the read_list template into callables that take one Input, the form the field helpers
// expect.
auto list_f64 = [](Input v) { return read_list<double>(v, read_f64); };
auto list_string = [](Input v) { return read_list<std::string>(v, read_string); };

// Accepts two forms: a plain string, taken as the url with the other members at their defaults, or
// an object with the full set of keys.
Result<AssetRef> read_asset(Input v) {
  if (v.is_string()) {
    AssetRef a;
    a.url = std::string(v.string());
    return a;
  }
  // Stops arrays here, because read_struct would otherwise accept them by position.
  if (!v.is_object())
    return v.error("data did not match any variant of untagged enum AssetRefRepr");
  // Built once and shared by later calls, like the other field lists. The url is not required, so
  // an object without it reads successfully with the default.
  static const std::vector<Field<AssetRef>> fields = {
      opt("key", &AssetRef::key, read_string),   def("url", &AssetRef::url, read_string),
      opt("kind", &AssetRef::kind, read_string), opt("in", &AssetRef::in, read_f64),
      opt("out", &AssetRef::out, read_f64),
  };
  // The detailed error of the object form is replaced below by the general one, so a caller
  // doesn't learn which key was wrong.
  auto r = read_struct<AssetRef>(v, "AssetRefRepr", fields);
  // An object that does not read as the full form matches no variant.
  if (!r.ok()) return v.error("data did not match any variant of untagged enum AssetRefRepr");
  return r;
}

Result<std::map<std::string, AssetRef>> read_assets(Input v) {
  if (!v.is_object()) return v.invalid_type("a map");
  // Members in order; a repeated name keeps its last value only.
  std::vector<std::pair<std::string, Input>> members;
  // Copied into a vector so that the loop below can look ahead by index.
  for (auto m : v.members()) members.emplace_back(std::string(m.name()), m.value());
  std::map<std::string, AssetRef> out;
  for (std::size_t i = 0; i < members.size(); ++i) {
    bool repeated_later = false;
    // Searches the rest of the list for the same name, which takes quadratic time in the number of
    // assets. An earlier duplicate is skipped before it is read, so its content can't cause an
    // error.
    for (std::size_t j = i + 1; j < members.size() && !repeated_later; ++j)
      repeated_later = members[j].first == members[i].first;
    if (!repeated_later) out[members[i].first] = TRY(read_asset(members[i].second));
  }
  return out;
}

// Only url and duration are required. The JSON key "audio" fills audio_mode, which Clip::audio()
// then interprets. Option names are stored as given, so unknown ones surface in
// RenderSpec::validate and not here.
Result<Clip> read_clip(Input v) {
  static const std::vector<Field<Clip>> fields = {
      opt("type", &Clip::type, read_string),
      opt("key", &Clip::key, read_string),
      req("url", &Clip::url, read_string),
      def("assets", &Clip::assets, read_assets),
      opt("in", &Clip::in, read_f64),
      req("duration", &Clip::duration, read_f64),
      opt("motion", &Clip::motion, read_string),
      opt("transition_out", &Clip::transition_out, read_string),
      opt("transition_secs", &Clip::transition_secs, read_f64),
      opt("speed", &Clip::speed, read_f64),
      opt("audio", &Clip::audio_mode, read_string),
      opt("focus_x", &Clip::focus_x, read_f64),
      opt("focus_y", &Clip::focus_y, read_f64),
      opt("fit", &Clip::fit, read_string),
      def("punch", &Clip::punch, list_f64),
      opt("freeze", &Clip::freeze, read_f64_pair),
  };
  return read_struct<Clip>(v, "Clip", fields);
}

Result<CaptionItem> read_caption(Input v) {
  using kavro_base::CaptionRecord;
  // The list describes CaptionRecord, the base of CaptionItem, because the member pointers name
  // members of the base.
  static const std::vector<Field<CaptionRecord>> fields = {
      req("text", &CaptionRecord::text, read_string),
      req("start", &CaptionRecord::start, read_f64),
      req("end", &CaptionRecord::end, read_f64),
      def("role", &CaptionRecord::role, read_string),
      def("emphasis", &CaptionRecord::emphasis,
          [](Input e) {
            return read_list<std::pair<std::uint64_t, std::uint64_t>>(e, read_u64_pair);
          }),
      opt("progress", &CaptionRecord::progress, read_string),
      def("times", &CaptionRecord::times, list_f64),
      def("items", &CaptionRecord::items, list_string),
      def("item_times", &CaptionRecord::item_times, list_f64),
      opt("note", &CaptionRecord::note, read_string),
      opt("enter", &CaptionRecord::enter, read_string),
      opt("idle", &CaptionRecord::idle, read_string),
      opt("exit", &CaptionRecord::exit, read_string),
  };
  CaptionItem item;
  // Assigns just the base part of the item; whatever CaptionItem adds keeps its initial value.
  // Errors carry the name "CaptionItem", not that of the base.
  static_cast<CaptionRecord&>(item) = TRY(read_struct<CaptionRecord>(v, "CaptionItem", fields));
  return item;
}

Result<VoiceSeg> read_voice(Input v) {
  // An absent start keeps its initial value, while a negative one is read as it stands and refused
  // by validate.
  static const std::vector<Field<VoiceSeg>> fields = {
      opt("key", &VoiceSeg::key, read_string),
      req("url", &VoiceSeg::url, read_string),
      def("start", &VoiceSeg::start, read_f64),
  };
  return read_struct<VoiceSeg>(v, "VoiceSeg", fields);
}

Result<Bgm> read_bgm(Input v) {
  // Unlike an asset, background music must name its url, though the value may be blank until
  // validate looks at it.
  static const std::vector<Field<Bgm>> fields = {
      opt("key", &Bgm::key, read_string),    req("url", &Bgm::url, read_string),
      def("volume", &Bgm::volume, read_f64), def("duck", &Bgm::duck, read_bool),
      def("beats", &Bgm::beats, list_f64),
  };
  return read_struct<Bgm>(v, "Bgm", fields);
}

Result<Music> read_music(Input v) {
  // The score is written out by hand because it takes any JSON value, null included, without a
  // type check. validate later warns if it isn't an object.
  static const std::vector<Field<Music>> fields = {
      {"score", Presence::Required,
       [](Input s, Music& m) -> Result<void> {
         m.score = s.to_value();
         return {};
       }},
      def("seed", &Music::seed, read_u64),
      req("secs", &Music::secs, read_f64),
      def("volume", &Music::volume, read_f64),
      def("duck", &Music::duck, read_bool),
  };
  return read_struct<Music>(v, "Music", fields);
}

Result<Sfx> read_sfx(Input v) {
  // The name is plain text at this stage; validate asks its sfx_exists callback whether it is
  // known.
  static const std::vector<Field<Sfx>> fields = {
      req("name", &Sfx::name, read_string),
      req("at", &Sfx::at, read_f64),
      def("volume", &Sfx::volume, read_f64),
  };
  return read_struct<Sfx>(v, "Sfx", fields);
}

Result<Output> read_output(Input v) {
  // Both members are optional, so an empty object and an empty array each give a valid Output.
  static const std::vector<Field<Output>> fields = {
      opt("put_url", &Output::put_url, read_string),
      opt("content_type", &Output::content_type, read_string),
  };
  return read_struct<Output>(v, "Output", fields);
}

Result<RenderSpec> read_spec(Input v) {
  // Width, height and clips are the only required fields. This step checks JSON types and integer
  // ranges but not meaning: an fps of 0 or an empty clips list reads without error, and validate
  // refuses it. The small lambdas give read_list its element reader.
  static const std::vector<Field<RenderSpec>> fields = {
      req("width", &RenderSpec::width, read_u32),
      req("height", &RenderSpec::height, read_u32),
      def("fps", &RenderSpec::fps, read_u32),
      def("crf", &RenderSpec::crf, read_u32),
      def("seed", &RenderSpec::seed, read_u64),
      req("clips", &RenderSpec::clips, [](Input e) { return read_list<Clip>(e, read_clip); }),
      def("voice", &RenderSpec::voice, [](Input e) { return read_list<VoiceSeg>(e, read_voice); }),
      opt("bgm", &RenderSpec::bgm, read_bgm),
      opt("music", &RenderSpec::music, read_music),
      def("sfx", &RenderSpec::sfx, [](Input e) { return read_list<Sfx>(e, read_sfx); }),
      def("captions", &RenderSpec::captions,
          [](Input e) { return read_list<CaptionItem>(e, read_caption); }),
      opt("pack", &RenderSpec::pack, read_string),
      opt("accent", &RenderSpec::accent, read_string),
      opt("motion", &RenderSpec::motion, read_string),
      opt("font", &RenderSpec::font, read_string),
      opt("grade", &RenderSpec::grade, read_string),
      opt("output", &RenderSpec::output, read_output),
  };
  return read_struct<RenderSpec>(v, "RenderSpec", fields);
}

// ---- writing ----

void put(json::Writer& w, std::string_view k, const std::string& s) {
  w.key(k);
  w.string(s);
}
void put(json::Writer& w, std::string_view k, double d) {
  w.key(k);
  w.floating(d);
}
// Decides what an absent value looks like: with always set the key is written as null, otherwise
// it is left out. Both read back as empty through opt.
void put_opt(json::Writer& w, std::string_view k, const std::optional<std::string>& s,
             bool always) {
  if (!s && !always) return;
  w.key(k);
  if (s)
    w.string(*s);
  else
    w.null();
}
// Same rule for numbers: a value of 0 is still written, since only absence counts.
void put_opt(json::Writer& w, std::string_view k, const std::optional<double>& d, bool always) {
  if (!d && !always) return;
  w.key(k);
  if (d)
    w.floating(*d);
  else
    w.null();
}
// An empty list is written as [] when always is set and left out otherwise. It is not written as
// null, which read_list would refuse.
void put_list(json::Writer& w, std::string_view k, const std::vector<double>& xs, bool always) {
  if (xs.empty() && !always) return;
  w.key(k);
  w.begin_array();
  for (double x : xs) w.floating(x);
  w.end_array();
}

// Writes the object form even if the asset was read from a plain string, so the short form doesn't
// survive a round trip.
void write_asset(json::Writer& w, const AssetRef& a) {
  w.begin_object();
  put_opt(w, "key", a.key, false);
  put(w, "url", a.url);
  put_opt(w, "kind", a.kind, false);
  put_opt(w, "in", a.in, false);
  put_opt(w, "out", a.out, false);
  w.end_object();
}

// Type, in, motion and transition_out appear even when absent, as null; the other optional members
// are left out. A key renamed here must be renamed in read_clip too, or the value is lost when
// read back.
void write_clip(json::Writer& w, const Clip& c) {
  w.begin_object();
  put_opt(w, "type", c.type, true);
  put_opt(w, "key", c.key, false);
  put(w, "url", c.url);
  if (!c.assets.empty()) {
    w.key("assets");
    w.begin_object();
    // The map yields its names in sorted order, so the output doesn't depend on the order of the
    // input.
    for (const auto& [name, a] : c.assets) {
      w.key(name);
      write_asset(w, a);
    }
    w.end_object();
  }
  put_opt(w, "in", c.in, true);
  put(w, "duration", c.duration);
  put_opt(w, "motion", c.motion, true);
  put_opt(w, "transition_out", c.transition_out, true);
  put_opt(w, "transition_secs", c.transition_secs, false);
  put_opt(w, "speed", c.speed, false);
  put_opt(w, "audio", c.audio_mode, false);
  put_opt(w, "focus_x", c.focus_x, false);
  put_opt(w, "focus_y", c.focus_y, false);
  put_opt(w, "fit", c.fit, false);
  put_list(w, "punch", c.punch, false);
  // Written as a two-element array of start and length, the shape read_f64_pair expects.
  if (c.freeze) {
    w.key("freeze");
    w.begin_array();
    w.floating(c.freeze->first);
    w.floating(c.freeze->second);
    w.end_array();
  }
  w.end_object();
}

// Gives the member function the (writer, record) shape that put_records and value_of call.
void write_caption(json::Writer& w, const CaptionItem& c) {
  c.write(w);
}

void write_voice(json::Writer& w, const VoiceSeg& v) {
  w.begin_object();
  put_opt(w, "key", v.key, false);
  put(w, "url", v.url);
  put(w, "start", v.start);
  w.end_object();
}

// Beats are written even when empty, as [], unlike the punch list of a clip.
void write_bgm(json::Writer& w, const Bgm& b) {
  w.begin_object();
  put_opt(w, "key", b.key, false);
  put(w, "url", b.url);
  put(w, "volume", b.volume);
  w.key("duck");
  w.boolean(b.duck);
  put_list(w, "beats", b.beats, true);
  w.end_object();
}

void write_music(json::Writer& w, const Music& m) {
  w.begin_object();
  w.key("score");
  // The score goes out as the JSON value it was read as, with no interpretation.
  w.value(m.score);
  w.key("seed");
  w.unsigned_integer(m.seed);
  put(w, "secs", m.secs);
  put(w, "volume", m.volume);
  w.key("duck");
  w.boolean(m.duck);
  w.end_object();
}

void write_sfx(json::Writer& w, const Sfx& s) {
  w.begin_object();
  put(w, "name", s.name);
  put(w, "at", s.at);
  put(w, "volume", s.volume);
  w.end_object();
}

// Both keys are present in the output, with null for an absent value.
void write_output(json::Writer& w, const Output& o) {
  w.begin_object();
  put_opt(w, "put_url", o.put_url, true);
  put_opt(w, "content_type", o.content_type, true);
  w.end_object();
}

// Writes the key even for an empty list. For clips this matters on the way back, because read_spec
// requires that key.
template <class T, class F>
void put_records(json::Writer& w, std::string_view k, const std::vector<T>& xs, F write_one) {
  w.key(k);
  w.begin_array();
  for (const auto& x : xs) write_one(w, x);
  w.end_array();
}

// Mirrors the field list of read_spec, so that the text written here can be read back by
// from_text. The two must change together.
void write_spec(json::Writer& w, const RenderSpec& s) {
  w.begin_object();
  w.key("width");
  w.unsigned_integer(s.width);
  w.key("height");
  w.unsigned_integer(s.height);
  w.key("fps");
  w.unsigned_integer(s.fps);
  w.key("crf");
  w.unsigned_integer(s.crf);
  w.key("seed");
  w.unsigned_integer(s.seed);
  put_records(w, "clips", s.clips, write_clip);
  put_records(w, "voice", s.voice, write_voice);
  // An absent bgm is written as null, while an absent music below has no key at all. Readers of
  // the output should allow for both; read_spec takes them the same way.
  w.key("bgm");
  if (s.bgm)
    write_bgm(w, *s.bgm);
  else
    w.null();
  if (s.music) {
    w.key("music");
    write_music(w, *s.music);
  }
  put_records(w, "sfx", s.sfx, write_sfx);
  put_records(w, "captions", s.captions, write_caption);
  put_opt(w, "pack", s.pack, false);
  put_opt(w, "accent", s.accent, false);
  put_opt(w, "motion", s.motion, false);
  put_opt(w, "font", s.font, false);
  put_opt(w, "grade", s.grade, false);
  // Like bgm, output keeps its key and is null when absent.
  w.key("output");
  if (s.output)
    write_output(w, *s.output);
  else
    w.null();
  w.end_object();
}

// Runs one of the write functions on a fresh writer and hands back the finished text.
template <class T, class F>
std::string text_of(const T& t, F write_one) {
  json::Writer w;
  write_one(w, t);
  return w.take();
}

// Goes through text and parses it again, so the Json result and the text form come from the same
// writer and can't drift apart. The price is a second pass over the data.
template <class T, class F>
Json value_of(const T& t, F write_one) {
  // The writer's own text always parses.
  return MUST(json::parse(text_of(t, write_one)));
}

}  // namespace

// Every reader starts from a value-initialised record, whose member
// initialisers hold the defaults of absent keys.

Result<AssetRef> AssetRef::from_json(const Json& v) {
  return read_asset(Input(v));
}
Result<Clip> Clip::from_json(const Json& v) {
  return read_clip(Input(v));
}
Result<CaptionItem> CaptionItem::from_json(const Json& v) {
  return read_caption(Input(v));
}
Result<VoiceSeg> VoiceSeg::from_json(const Json& v) {
  return read_voice(Input(v));
}
Result<Bgm> Bgm::from_json(const Json& v) {
  return read_bgm(Input(v));
}
Result<Music> Music::from_json(const Json& v) {
  return read_music(Input(v));
}
Result<Sfx> Sfx::from_json(const Json& v) {
  return read_sfx(Input(v));
}
Result<Output> Output::from_json(const Json& v) {
  return read_output(Input(v));
}
Result<RenderSpec> RenderSpec::from_json(const Json& v) {
  // Reads without validating; the caller has to run validate before relying on sizes, fps or
  // durations.
  return read_spec(Input(v));
}

Result<RenderSpec> RenderSpec::from_text(std::string_view text) {
  // Reads straight from the parsed document without building a Json value first. The document
  // stays in scope until read_spec has returned, and the readers copy what they keep.
  auto doc = TRY(json::Document::parse(std::string(text)));
  return read_spec(doc.root());
}

Json AssetRef::to_json() const {
  return value_of(*this, write_asset);
}
Json Clip::to_json() const {
  return value_of(*this, write_clip);
}
Json CaptionItem::to_json() const {
  return value_of(*this, write_caption);
}
Json VoiceSeg::to_json() const {
  return value_of(*this, write_voice);
}
Json Bgm::to_json() const {
  return value_of(*this, write_bgm);
}
Json Music::to_json() const {
  return value_of(*this, write_music);
}
Json Sfx::to_json() const {
  return value_of(*this, write_sfx);
}
Json Output::to_json() const {
  return value_of(*this, write_output);
}
Json RenderSpec::to_json() const {
  return value_of(*this, write_spec);
}

// Returns the writer's text directly, without the parse that to_json adds.
std::string RenderSpec::to_text() const {
  return text_of(*this, write_spec);
}

}  // namespace kavro_render::spec
