/*
 * Checks the caption packs, the motion tiers they refer to and the looks made from them. The first
 * tests hold the catalog document, the typed tables and the effect types against each other, so a
 * name added to one and forgotten in another fails here. The later ones follow a user's choices: a
 * pack is found by key, Look::make lays the accent, motion and font choices over it, and the look
 * then settles motion, progress and plate for each role. A choice that cannot be used falls back
 * to the pack's or tier's own value and raises no error. Many expected values are the catalog's
 * own data, so editing that data means editing them too.
 */
#include "kavro_render/caption/pack.h"

#include <gtest/gtest.h>

#include <set>

#include "kavro_render/catalog.h"
#include "kavro_render/gl.h"

namespace {

using namespace kavro_render::caption::pack;
using kavro_render::caption::color::Rgba;
using kavro_render::caption::effects::Entrance;
using kavro_render::caption::effects::Exit;
using kavro_render::caption::effects::Idle;
using kavro_render::spec::Progress;
using kavro_render::spec::Role;
namespace json = kavro_base::json;

TEST(Catalog, Counts) {
  const auto& packs = all::PACKS();
  // Stops the test on a wrong count, so front() below is not called on an empty list.
  ASSERT_EQ(packs.size(), 15u);
  // The order matters as well as the count: the first pack is also the default one named by the
  // document.
  EXPECT_EQ(packs.front().key, "business");
  EXPECT_EQ(tiers::TIERS().size(), 3u);
  EXPECT_EQ(kavro_render::catalog::fonts().size(), 28u);
  const auto& doc = kavro_render::catalog::CATALOG();
  EXPECT_EQ(doc["enters"].size(), 17u);
  EXPECT_EQ(doc["idles"].size(), 13u);
  EXPECT_EQ(doc["exits"].size(), 9u);
  EXPECT_EQ(doc["sfx"].size(), 24u);
  EXPECT_EQ(doc["motions"].size(), 7u);
  EXPECT_EQ(doc["font_names"].size(), 28u);
  EXPECT_EQ(*doc["default_pack"].as_string(), "business");
  // The catalog's transition list is the accepted list.
  std::vector<std::string> listed;
  // Copied in order, because the comparison below is between vectors: the same names in another
  // order would fail.
  for (const auto& t : *doc["transitions"].as_array()) listed.push_back(*t.as_string());
  EXPECT_EQ(listed, kavro_render::spec::transition_names());
}

TEST(Catalog, NamedPack) {
  const auto& promo = get("promo");
  EXPECT_EQ(promo.name, "带货促销");
  EXPECT_EQ(promo.use, "电商带货、促销活动、价格优惠、限时抢购");
  EXPECT_EQ(promo.accent, "#FFD400");
  EXPECT_EQ(promo.fonts, (std::vector<std::string>{"AlibabaPuHuiTi-3-85-Bold", "YouSheBiaoTiHei"}));
  EXPECT_EQ(promo.plates.at("headline"), "accent");
  EXPECT_EQ(promo.plates.at("list"), "dark");
  EXPECT_EQ(promo.motion, "normal");
  EXPECT_EQ(promo.progress.subtitle, "karaoke");
  EXPECT_EQ(promo.progress.big, "word");
  EXPECT_EQ(promo.sfx, (std::vector<std::string>{"叮", "弹出叮"}));
  EXPECT_EQ(promo.sfx_gap, 8);
  const auto& lively = tiers::TIERS().at("lively");
  // A triple is the default enter, idle and exit, in that order. "None" is an effect name like the
  // others and stands for no idle movement.
  EXPECT_EQ(lively.big, (std::array<std::string, 3>{"PopBack", "None", "ZoomOut"}));
  EXPECT_EQ(lively.idles.size(), 5u);
}

// Every font, effect, sound and tier a pack or tier names exists.
TEST(Catalog, Consistency) {
  const auto& doc = kavro_render::catalog::CATALOG();
  // Turns one of the document's lists of names into a set for lookup. Each entry is dereferenced
  // as a string, so the lists asked for must hold nothing else.
  auto set_of = [&](const char* key) {
    std::set<std::string> s;
    for (const auto& v : *doc[key].as_array()) s.insert(*v.as_string());
    return s;
  };
  auto fonts = set_of("fonts"), enters = set_of("enters"), idles = set_of("idles"),
       exits = set_of("exits"), sfx = set_of("sfx");
  for (const auto& p : all::PACKS()) {
    SCOPED_TRACE(p.key);
    for (const auto& f : p.fonts) EXPECT_TRUE(fonts.count(f)) << f;
    for (const auto& s : p.sfx) EXPECT_TRUE(sfx.count(s)) << s;
    // TIERS().at() throws on a missing key, so a pack must not name a tier that is not in the
    // table.
    EXPECT_TRUE(tiers::TIERS().count(p.motion));
    EXPECT_TRUE(Rgba::parse(p.accent));
    EXPECT_EQ(p.plates.size(), 6u);
    EXPECT_TRUE(Progress::parse(p.progress.subtitle));
    EXPECT_TRUE(Progress::parse(p.progress.big));
  }
  for (const auto& [name, t] : tiers::TIERS()) {
    SCOPED_TRACE(name);
    // A name must be both in the catalog and known to the code: the first lets it be listed, the
    // second lets it be turned into an effect.
    for (const auto& e : t.enters) EXPECT_TRUE(enters.count(e) && Entrance::is_known(e)) << e;
    for (const auto& e : t.idles) EXPECT_TRUE(idles.count(e) && Idle::is_known(e)) << e;
    for (const auto& e : t.exits) EXPECT_TRUE(exits.count(e) && Exit::is_known(e)) << e;
    // The defaults must come from the tier's own lists. They replace a choice the tier does not
    // allow, so a default outside the lists would bring in an effect that the tier excludes.
    for (const auto* triple : {&t.subtitle, &t.big}) {
      EXPECT_TRUE(std::count(t.enters.begin(), t.enters.end(), (*triple)[0]));
      EXPECT_TRUE(std::count(t.idles.begin(), t.idles.end(), (*triple)[1]));
      EXPECT_TRUE(std::count(t.exits.begin(), t.exits.end(), (*triple)[2]));
    }
  }
  // The effect lists are exactly the effect types, in order.
  int i = 0;
  // The position in the list is taken as the enum value, counted from 0: the first name must be
  // that of Entrance value 0, the second that of value 1. Reordering either side alone breaks
  // this.
  for (const auto& v : *doc["enters"].as_array())
    EXPECT_EQ(*v.as_string(), Entrance(static_cast<Entrance::Value>(i++)).name());
  i = 0;
  for (const auto& v : *doc["exits"].as_array())
    EXPECT_EQ(*v.as_string(), Exit(static_cast<Exit::Value>(i++)).name());
  // Every shader transition has a shader.
  for (const auto& g : kavro_render::gl::ALL())
    EXPECT_NE(g.glsl.find("transition"), std::string::npos) << g.id;
}

TEST(Catalog, RecordReading) {
  // Leaves out use, plates, sfx and sfx_gap, which are optional and read as empty or 0, and adds
  // an unknown key, which is ignored.
  auto pack = json::parse(R"({"key":"k","name":"n","accent":"#fff","fonts":[],"motion":"calm",
      "progress":{"subtitle":"none","big":"word"},"odd":1})");
  ASSERT_TRUE(pack.ok());
  auto p = read_pack(pack.value());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->use, "");
  EXPECT_TRUE(p->plates.empty());
  EXPECT_TRUE(p->sfx.empty());
  EXPECT_EQ(p->sfx_gap, 0);
  // Dereferences the result without a check, so the record here has to hold every required field.
  auto with_gap = [&](const char* gap) {
    auto v = json::parse(
        std::string(
            R"({"key":"k","name":"n","accent":"#fff","fonts":[],"motion":"calm","progress":{"subtitle":"none","big":"word"},"sfx_gap":)") +
        gap + "}");
    return read_pack(v.value())->sfx_gap;
  };
  // A whole number may be written with or without a decimal part, and both spellings must read the
  // same.
  EXPECT_EQ(with_gap("8"), with_gap("8.0"));
  auto missing_accent = json::parse(
      R"({"key":"k","name":"n","fonts":[],"motion":"calm","progress":{"subtitle":"none","big":"word"}})");
  // The accent is required: a record without it gives no pack, not a pack with a default colour.
  EXPECT_FALSE(read_pack(missing_accent.value()));
  // Everything but the subtitle triple is fixed and valid, so a refusal can only come from that
  // triple. It must have exactly three names: two or four are refused, not padded or cut.
  auto tier = [](const char* sub) {
    auto v = json::parse(
        std::string(R"({"enters":[],"idles":[],"exits":[],"big":["a","b","c"],"subtitle":)") + sub +
        "}");
    return read_tier(v.value());
  };
  EXPECT_TRUE(tier(R"(["a","b","c"])"));
  EXPECT_FALSE(tier(R"(["a","b"])"));
  EXPECT_FALSE(tier(R"(["a","b","c","d"])"));
}

TEST(Pack, Get) {
  // A key is trimmed of spaces and tabs and then matched with its case: " news " finds news, while
  // "News" does not and falls back to business.
  struct Case {
    const char* name;
    std::optional<std::string_view> asked;
    const char* want;
  } cases[] = {
      {"none", std::nullopt, "business"}, {"empty", "", "business"},
      {"blank", " \t", "business"},       {"padded", " news ", "news"},
      {"capital", "News", "business"},    {"unknown", "zzz", "business"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(get(c.asked).key, c.want);
  }
  // The yes-or-no checks trim and match case just as get does, but they report an unknown name
  // that get would replace with the default.
  EXPECT_TRUE(is_known(" cute "));
  EXPECT_FALSE(is_known("Cute"));
  EXPECT_TRUE(is_font(" JinLiHeiTi"));
  EXPECT_FALSE(is_font("jinliheiti"));
}

TEST(Look, Make) {
  // The arguments after the pack are the accent, the motion tier and the display font. A chosen
  // font replaces the display font only, and the body font stays the pack's.
  auto a = Look::make("business", std::nullopt, std::nullopt, "JinLiHeiTi");
  EXPECT_EQ(a.body_font, "SourceHanSansCN-Bold");
  EXPECT_EQ(a.display_font, "JinLiHeiTi");
  // Neither the accent nor the font can be used here, so both come from the pack. Its accent 47,
  // 107, 255 is #2F6BFF, with full alpha.
  auto b = Look::make("business", "not a colour", std::nullopt, "Nope");
  EXPECT_EQ(b.display_font, "SourceHanSansCN-Heavy");
  EXPECT_EQ(b.accent, (Rgba{47, 107, 255, 255}));
  // The rgb() form is accepted as well as the hex form the packs use.
  auto c = Look::make("cute", "rgb(1,2,3)", "Lively", std::nullopt);
  EXPECT_EQ(c.motion, "lively");  // from the pack: the capitalised choice is no tier name
  EXPECT_EQ(c.accent, (Rgba{1, 2, 3, 255}));
  // Trimmed before the lookup, so the padded choice wins over the pack's own lively tier.
  auto d = Look::make("cute", std::nullopt, " calm ", std::nullopt);
  EXPECT_EQ(d.motion, "calm");
  // Compares addresses: tier() must refer to the entry in the shared table, not to a copy.
  EXPECT_EQ(&d.tier(), &tiers::TIERS().at("calm"));
}

TEST(Look, Motion) {
  // Both looks use the same pack and differ only in tier, so any difference between their cases
  // comes from the tier.
  auto calm = Look::make("business", std::nullopt, "calm", std::nullopt);
  auto normal = Look::make("business", std::nullopt, "normal", std::nullopt);
  struct Case {
    const char* name;
    // Points at the looks above, which must outlive the table.
    const Look* look;
    Role role;
    std::optional<std::string_view> enter, idle, exit;
    Entrance::Value want_enter;
    Idle::Value want_idle;
    Exit::Value want_exit;
  } cases[] = {
      {"subtitle outside tier gets default", &calm, Role::Subtitle, "ZoomInSoft", std::nullopt,
       std::nullopt, Entrance::Fade, Idle::None, Exit::Fade},
      {"headline lower case allowed", &calm, Role::Headline, "slideup", std::nullopt, std::nullopt,
       Entrance::SlideUp, Idle::None, Exit::Fade},
      {"capitals in normal", &normal, Role::Headline, "ZOOMINSOFT", "breathe", "zoomout",
       Entrance::ZoomInSoft, Idle::Breathe, Exit::ZoomOut},
      {"big default", &normal, Role::Quote, std::nullopt, std::nullopt, std::nullopt,
       Entrance::ZoomInSoft, Idle::None, Exit::Fade},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Enter, idle and exit are settled separately. "slideup" is allowed in calm and is kept, while
    // the unset idle and exit beside it take the defaults None and Fade. Effect names match in any
    // case, unlike pack and tier names.
    auto m = c.look->motion_of(c.role, c.enter, c.idle, c.exit);
    EXPECT_EQ(m.enter, c.want_enter);
    EXPECT_EQ(m.idle, c.want_idle);
    EXPECT_EQ(m.exit, c.want_exit);
  }
}

TEST(Look, ProgressAndPlate) {
  auto business = Look::make("business", std::nullopt, std::nullopt, std::nullopt);
  auto promo = Look::make("promo", std::nullopt, std::nullopt, std::nullopt);
  auto elegant = Look::make("elegant", std::nullopt, std::nullopt, std::nullopt);
  // The role decides what a choice means. Karaoke on a number becomes Count, and item on a title
  // becomes None. Count on a subtitle is not usable, so business falls back to its own None,
  // whereas promo's subtitle default is Karaoke.
  struct Case {
    const char* name;
    const Look* look;
    Role role;
    std::optional<std::string_view> text;
    Progress::Value want;
  } cases[] = {
      {"number karaoke counts", &business, Role::Number, "karaoke", Progress::Count},
      {"number none", &business, Role::Number, "none", Progress::None},
      {"list default", &business, Role::List, std::nullopt, Progress::Item},
      {"title item", &business, Role::Title, "item", Progress::None},
      {"title word", &business, Role::Title, "word", Progress::Word},
      {"promo subtitle default", &promo, Role::Subtitle, std::nullopt, Progress::Karaoke},
      {"business headline default", &business, Role::Headline, std::nullopt, Progress::Word},
      {"subtitle count falls to default", &business, Role::Subtitle, "count", Progress::None},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.look->progress(c.role, c.text), c.want);
  }
  // The plate depends on both the role and the pack: a list gets a dark plate in business and none
  // in elegant.
  EXPECT_EQ(business.plate(Role::List), Plate::Dark);
  EXPECT_EQ(business.plate(Role::Headline), Plate::Accent);
  EXPECT_EQ(elegant.plate(Role::List), Plate::None);
}

}  // namespace
