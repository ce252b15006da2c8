/*
 * Answers to front-end requests come from one of two sources, a built-in asset table or a version
 * folder on disk that "current.json" selects, and the tests here pin down which one answers and
 * with what headers. Each test lays out a temporary data folder, sends paths through
 * handle_frontend_protocol and compares the whole answer with a table row. The record takes effect
 * without any reload call, so a test can rewrite it between two requests. The two sources hold
 * different page texts, so the body shows where an answer came from.
 */
#include "kavro_desktop/shell/frontend.h"

#include <gtest/gtest.h>

#include "support.h"

namespace kavro_desktop {
namespace {

using test::TempDir;
using test::write_file;
namespace fs = std::filesystem;
using namespace std::string_literals;

// The names under /assets differ from those in the version folder of FrontendActive, so an answer
// that mixes the two sources is noticed.
const frontend::Asset kAssets[] = {
    {"/index.html", "<html>built-in page</html>"},
    {"/assets/app-1a2b.js", "console.log(1)"},
    {"/assets/app-1a2b.css", "body{}"},
    {"/brand/logo.svg", "<svg/>"},
};

// The name is compared with exact case and the first match wins. nullopt means the header is
// absent, which differs from a header with an empty value.
std::optional<std::string> header(const platform::SchemeResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.headers)
    if (n == name) return v;
  return std::nullopt;
}

// A response carries its content either as a view in static_body or as its own string; a set
// static_body wins, even when it is empty.
std::string body(const platform::SchemeResponse& r) {
  return r.static_body ? std::string(*r.static_body) : r.body;
}

// The path goes in as written, with escapes, query and NUL bytes, both alone and inside the
// address; nothing is decoded on the way to the handler.
platform::SchemeResponse get(const frontend::ServeContext& context, std::string path) {
  platform::SchemeRequest request;
  request.method = "GET";
  request.path = path;
  request.uri = "kavro-frontend://localhost" + path;
  return frontend::handle_frontend_protocol(request, context);
}

constexpr const char* kPolicy = "default-src 'self'";

struct Expect {
  const char* name;
  // A std::string and not a char pointer, so that a raw NUL in a path does not cut it short; such
  // rows need the "s" suffix on the literal for the same reason.
  std::string path;
  int status;
  std::string body;
  std::optional<std::string> content_type;
  std::optional<std::string> cache;  // nullopt: no Cache-Control header
  bool policy;
};

// EXPECT rather than ASSERT lets one run report every wrong field of every row, each with the
// row's name.
void check(const frontend::ServeContext& context, const Expect& e) {
  auto r = get(context, e.path);
  EXPECT_EQ(r.status, e.status) << e.name;
  EXPECT_EQ(body(r), e.body) << e.name;
  EXPECT_EQ(header(r, "Content-Type"), e.content_type) << e.name;
  EXPECT_EQ(header(r, "Cache-Control"), e.cache) << e.name;
  EXPECT_EQ(header(r, "Content-Security-Policy").has_value(), e.policy) << e.name;
  // The text is compared only where a policy is due; for other rows the line above has already
  // required that the header is absent.
  if (e.policy) {
    EXPECT_EQ(header(r, "Content-Security-Policy"), kPolicy) << e.name;
  }
}

const std::string kHtml = "text/html; charset=utf-8";
const std::string kText = "text/plain; charset=utf-8";
const std::string kNotFound = "frontend asset not found";
// 31,536,000 seconds are 365 days. Only files of a version folder other than HTML pages get this;
// built-in assets carry no caching header.
const std::string kImmutable = "public, max-age=31536000, immutable";

TEST(FrontendEmbedded, ServesTheTableAndThePageForUnknownPaths) {
  TempDir data;  // no "current.json": the built-in front end is served
  frontend::ServeContext context{data.path(), kPolicy, kAssets};
  const std::string page = "<html>built-in page</html>";
  // Here any unknown path gets the page, even one that looks like a script, while a version folder
  // answers 404 for that. Control characters in the path come first: they give 404 and no fallback
  // to the page.
  const Expect cases[] = {
      {"entry address answers the page with the policy", "/", 200, page, kHtml, std::nullopt, true},
      {"client-side route answers the page", "/tasks/42", 200, page, kHtml, std::nullopt, true},
      {"unknown asset answers the page", "/assets/missing-0000.js", 200, page, kHtml, std::nullopt,
       true},
      {"script chunk with its type, no policy, no caching header", "/assets/app-1a2b.js", 200,
       "console.log(1)", "text/javascript; charset=utf-8", std::nullopt, false},
      {"style sheet", "/assets/app-1a2b.css", 200, "body{}", "text/css; charset=utf-8",
       std::nullopt, false},
      {"svg icon with the standard type", "/brand/logo.svg", 200, "<svg/>", "image/svg+xml",
       std::nullopt, false},
      {"an escaped NUL is a 404, never the page", "/assets/app-1a2b.js%00.html", 404, kNotFound,
       kText, std::nullopt, false},
      {"a raw NUL is a 404", "/assets/app-1a2b.js\0.html"s, 404, kNotFound, kText, std::nullopt,
       false},
  };
  for (const auto& c : cases) check(context, c);

  // With an empty table the fallback has no page to give, so even "/" is a 404.
  frontend::ServeContext empty{data.path(), kPolicy, {}};
  check(empty, {"no page at all is a 404", "/", 404, kNotFound, kText, std::nullopt, false});
}

class FrontendActive : public testing::Test {
 protected:
  // Runs before each test, so a test may change or remove the record without affecting the next
  // one. Version 0.2.0 is above the built-in 0.1.70, which it must be to become active.
  void SetUp() override {
    root = data.path() / "frontend";
    version = root / "versions" / "0.2.0";
    write_file(version / "index.html", "<html>hot page</html>");
    write_file(version / "assets" / "app-9f.js", "hot()");
    write_file(version / "brand" / "logo.svg", "<svg id=hot/>");
    write_file(version / "sub" / "index.html", "<html>sub page</html>");
    write_file(version / "data.json", "{}");
    write_file(version / "notes.unknownext", "x");
    write_file(data.path() / "secret.txt", "secret");
    // The link's own path lies inside the version folder and has no parent piece, so only a check
    // of where it leads can refuse it.
    fs::create_symlink(data.path() / "secret.txt", version / "leak.txt");
    // relative_path counts from the "frontend" folder, not from the data folder.
    write_file(root / "current.json", R"({"relative_path":"versions/0.2.0","version":"0.2.0"})");
  }
  TempDir data;
  fs::path root, version;
};

TEST_F(FrontendActive, ServesTheVersionFolder) {
  // The built-in table is passed although a version is active, so a wrong fallback to it would
  // show up as a 200 with the built-in text.
  frontend::ServeContext context{data.path(), kPolicy, kAssets};
  const std::string page = "<html>hot page</html>";
  // For a missing file the extension decides: with one it is a 404, without one it is taken for a
  // client-side route and gets the page. As in std::filesystem, "report." has the extension "."
  // and ".draft" has none. Unsafe pieces and control characters are a 404 even in a route, as
  // "/tasks/a%0ab" shows.
  const Expect cases[] = {
      {"entry address: the version's page, no-cache, policy", "/", 200, page, kHtml, "no-cache",
       true},
      {"client-side route answers the page", "/tasks/42", 200, page, kHtml, "no-cache", true},
      {"missing script is a 404, never the embedded file", "/assets/app-1a2b.js", 404, kNotFound,
       kText, std::nullopt, false},
      {"missing file with an extension is a 404", "/assets/missing.js", 404, kNotFound, kText,
       std::nullopt, false},
      {"parent piece is unsafe", "/assets/../current.json", 404, kNotFound, kText, std::nullopt,
       false},
      {"encoded parent piece is unsafe", "/%2e%2e/current.json", 404, kNotFound, kText,
       std::nullopt, false},
      {"backslash in a piece is unsafe", "/assets%5capp-9f.js", 404, kNotFound, kText, std::nullopt,
       false},
      {"colon in a piece is unsafe", "/c:app-9f.js", 404, kNotFound, kText, std::nullopt, false},
      {"escapes that are not UTF-8", "/%ff%fe", 404, kNotFound, kText, std::nullopt, false},
      // The file system would open "app-9f.js" while the type came from ".html".
      {"an escaped NUL ends no name", "/assets/app-9f.js%00.html", 404, kNotFound, kText,
       std::nullopt, false},
      {"a raw NUL ends no name", "/assets/app-9f.js\0.html"s, 404, kNotFound, kText, std::nullopt,
       false},
      {"an escaped NUL at the end", "/assets/app-9f.js%00", 404, kNotFound, kText, std::nullopt,
       false},
      {"an escaped line feed, even in a route", "/tasks/a%0ab", 404, kNotFound, kText,
       std::nullopt, false},
      {"a raw tab", "/assets/app-9f.js\t"s, 404, kNotFound, kText, std::nullopt, false},
      {"an escaped unit separator", "/assets/app-9f%1f.js", 404, kNotFound, kText, std::nullopt,
       false},
      {"an escaped DEL", "/assets/app-9f.js%7F", 404, kNotFound, kText, std::nullopt, false},
      {"dot piece is skipped", "/./index.html", 200, page, kHtml, "no-cache", true},
      {"query is not part of the path", "/assets/app-9f.js?v=3", 200, "hot()",
       "text/javascript; charset=utf-8", kImmutable, false},
      {"svg gets its standard type and a year of caching", "/brand/logo.svg", 200, "<svg id=hot/>",
       "image/svg+xml", kImmutable, false},
      {"index.html in a subfolder is no-cache with the policy", "/sub/index.html", 200,
       "<html>sub page</html>", kHtml, "no-cache", true},
      {"json", "/data.json", 200, "{}", "application/json; charset=utf-8", kImmutable, false},
      {"unknown extension is octet-stream", "/notes.unknownext", 200, "x",
       "application/octet-stream", kImmutable, false},
      {"a link out of the version folder is not served", "/leak.txt", 404, kNotFound, kText,
       std::nullopt, false},
      {"a missing name ending in a dot has an extension, so no page", "/report.", 404, kNotFound,
       kText, std::nullopt, false},
      {"a missing name starting with a dot has none, so the page", "/tasks/.draft", 200, page,
       kHtml, "no-cache", true},
  };
  for (const auto& c : cases) check(context, c);
  EXPECT_EQ(frontend::current_version(data.path()), "0.2.0");
}

TEST_F(FrontendActive, WhichVersionIsActive) {
  struct Case {
    const char* name;
    std::string current;
    bool active;
  };
  fs::create_directories(root / "versions" / "0.3.0");  // a folder without a page
  // Older than 0.1.70 only when the parts are compared as numbers, 9 against 70; compared as text,
  // "0.1.9" would come out newer.
  write_file(root / "versions" / "0.1.9" / "index.html", "old");
  // A real page outside the version folders, so the two rows that point here can fail only because
  // of their path and not because the page is missing.
  write_file(data.path() / "elsewhere" / "index.html", "outside");
  // A version is active only if the record parses with each member once, the path stays inside,
  // the folder has an index.html and the version is above the built-in one. The "same version" row
  // names a folder with a good page, so the version number alone turns it down. A member given
  // twice is refused even when both values agree.
  const Case cases[] = {
      {"newer version", R"({"relative_path":"versions/0.2.0","version":"0.2.0"})", true},
      {"members in the other order, unknown member skipped",
       R"({"version":"0.2.0","extra":1,"relative_path":"./versions/0.2.0"})", true},
      {"same version as built in", R"({"relative_path":"versions/0.2.0","version":"0.1.70"})",
       false},
      {"older version", R"({"relative_path":"versions/0.1.9","version":"0.1.9"})", false},
      {"path climbing out", R"({"relative_path":"../elsewhere","version":"0.2.0"})", false},
      {"absolute path",
       R"({"relative_path":")" + (data.path() / "elsewhere").string() + R"(","version":"0.2.0"})",
       false},
      {"folder without a page", R"({"relative_path":"versions/0.3.0","version":"0.3.0"})", false},
      {"duplicate member",
       R"({"relative_path":"versions/0.2.0","version":"0.2.0","version":"0.2.0"})", false},
      {"missing member", R"({"relative_path":"versions/0.2.0"})", false},
      {"malformed text", R"({"relative_path":)", false},
      {"version that does not parse", R"({"relative_path":"versions/0.2.0","version":"0.2"})",
       false},
  };
  for (const auto& c : cases) {
    write_file(root / "current.json", c.current);
    EXPECT_EQ(frontend::active(data.path()).has_value(), c.active) << c.name;
    // Whatever is wrong with the record, the answer falls back to the built-in version rather than
    // to an error.
    EXPECT_EQ(frontend::current_version(data.path()), c.active ? "0.2.0" : "0.1.70") << c.name;
    // With no active version the built-in page answers.
    frontend::ServeContext context{data.path(), kPolicy, kAssets};
    EXPECT_EQ(body(get(context, "/")),
              c.active ? "<html>hot page</html>" : "<html>built-in page</html>")
        << c.name;
  }
  // A missing record counts as no active version, just like a bad one.
  fs::remove(root / "current.json");
  EXPECT_FALSE(frontend::active(data.path()));
}

TEST_F(FrontendActive, RejectRemovesTheRecordAndRemembersTheVersion) {
  EXPECT_FALSE(frontend::rejected(data.path()));
  // ASSERT, because the checks below look at what a successful reject leaves behind.
  ASSERT_TRUE(frontend::reject(data.path(), "0.2.0").ok());
  EXPECT_FALSE(fs::exists(root / "current.json"));
  // The file holds the bare version text, without a line end or JSON around it.
  EXPECT_EQ(test::read_file(root / "rejected"), "0.2.0");
  EXPECT_EQ(frontend::rejected(data.path()), "0.2.0");
  EXPECT_EQ(frontend::current_version(data.path()), "0.1.70");
}

TEST(FrontendVersion, Parse) {
  struct Case {
    const char* text;
    std::optional<frontend::Version> version;
  };
  // Exactly three numbers, with blanks around the text, leading zeros and a single plus sign
  // accepted. A part may go up to 18446744073709551615, the largest 64-bit value; one more is
  // refused instead of wrapping to 0.
  const Case cases[] = {
      {"0.1.70", frontend::Version{0, 1, 70}},
      {"  1.2.3\n", frontend::Version{1, 2, 3}},
      {"0.1.070", frontend::Version{0, 1, 70}},
      {"+1.0.0", frontend::Version{1, 0, 0}},
      {"18446744073709551615.0.0", frontend::Version{18446744073709551615ull, 0, 0}},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1..3", std::nullopt},
      {"1.a.3", std::nullopt},
      {"-1.2.3", std::nullopt},
      {"++1.2.3", std::nullopt},
      {"18446744073709551616.0.0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(frontend::parse_version(c.text), c.version) << c.text;
}

}  // namespace
}  // namespace kavro_desktop
