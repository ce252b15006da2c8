// The shared HTTP client against a fake service on loopback: redirect and
// protocol rules, credentials, heads before the first body byte,
// cancellation at any moment, and many hanging answers beside a fast one.
#include "kavro_desktop/service/http.h"

#include <gtest/gtest.h>

#include "kavro_base/runtime.h"
#include "kavro_test/fake_service.h"
#include "support.h"

namespace kavro_desktop {
namespace {

namespace runtime = kavro_base::runtime;
using kavro_test::FakeService;

// Sets nothing but the address; the tests below rely on the default method being GET.
http::Request get(std::string url) {
  http::Request r;
  r.url = std::move(url);
  return r;
}

FakeService::Reply redirect(int status, std::string location) {
  FakeService::Reply r;
  r.status = status;
  r.headers = {{"Location", std::move(location)}};
  return r;
}

// One table covers both outcomes. A row with an error text must fail with exactly that text; a row
// without one must be answered at end_path with the expected method, body and credentials. Leaving
// http and https is refused at the start and on a redirect alike, with a different text for each.
TEST(HttpClient, RedirectAndProtocolRules) {
  FakeService fake;
  // "localhost" and "127.0.0.1" are different origins of the same server.
  std::string other_origin = "http://localhost:" + std::to_string(fake.port());
  fake.on("GET", "/to-file", redirect(302, "file:///etc/passwd"));
  fake.on("GET", "/to-ftp", redirect(301, "ftp://127.0.0.1/x?sig=SECRET"));
  fake.on("GET", "/to-gopher", redirect(307, "gopher://127.0.0.1/"));
  fake.on("GET", "/to-other", redirect(302, other_origin + "/echo"));
  fake.on("GET", "/to-same", redirect(302, "/echo"));
  fake.on("GET", "/loop", redirect(302, "/loop"));
  fake.on("GET", "/to-refused", redirect(302, "/private?token=SECRET"));
  fake.on("POST", "/see-other", redirect(303, "/echo"));
  fake.on("POST", "/temporary", redirect(307, "/posted"));
  fake.on("GET", "/echo", FakeService::Reply::json("{}"));
  fake.on("POST", "/posted", FakeService::Reply::json("{}"));

  struct Case {
    const char* name;
    std::string method, url;
    std::string error;          // empty: answered
    std::string end_path = {};  // the path that answered
    // Stands for the cookie too: both headers are sent with every row and must be kept or dropped
    // together.
    bool authorization = false;  // the answering request carried the token
    std::string end_method = {}, end_body = {};
  };
  const Case cases[] = {
      {"file address at the start", "GET", "file:///etc/passwd",
       "refused address (only http and https): file:///etc/passwd"},
      {"ftp address at the start", "GET", "ftp://127.0.0.1/x",
       "refused address (only http and https): ftp://127.0.0.1/x"},
      {"redirect to a file", "GET", fake.url("/to-file"),
       "redirect refused (only http and https): file:///etc/passwd"},
      {"redirect to ftp, query left out of the text", "GET", fake.url("/to-ftp"),
       "redirect refused (only http and https): ftp://127.0.0.1/x"},
      {"redirect to gopher", "GET", fake.url("/to-gopher"),
       "redirect refused (only http and https): gopher://127.0.0.1/"},
      {"endless redirects", "GET", fake.url("/loop"), "too many redirects"},
      {"redirect refused by the caller", "GET", fake.url("/to-refused"),
       "not allowed: " + fake.url("/private")},
      {"redirect to another origin drops the token", "GET", fake.url("/to-other"), "", "/echo",
       false, "GET", ""},
      {"redirect on the same origin keeps it", "GET", fake.url("/to-same"), "", "/echo", true,
       "GET", ""},
      {"303 turns a POST into a GET without body", "POST", fake.url("/see-other"), "", "/echo",
       true, "GET", ""},
      {"307 keeps method and body", "POST", fake.url("/temporary"), "", "/posted", true, "POST",
       "payload"},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.method = c.method;
    r.url = c.url;
    r.headers = {{"Authorization", "Bearer SECRET-TOKEN"}, {"Cookie", "a=b"}};
    if (c.method == "POST") r.body = "payload";
    // A returned text refuses the redirect and becomes the error of the request; an empty optional
    // lets it go on. For "/private?token=SECRET" the redacted text ends at "/private", so the
    // token does not reach the error.
    r.check_redirect = [](std::string_view url) -> std::optional<std::string> {
      if (url.find("/private") != std::string_view::npos) return "not allowed: " + http::redact(url);
      return std::nullopt;
    };
    // Three rows end in a GET of /echo on the same fake, so its list grows from row to row. Taking
    // the count first lets the check below demand exactly one new request. Rows that expect an
    // error do not use it.
    std::size_t before = fake.seen(c.end_method, c.end_path).size();
    auto answer = runtime::block_on(http::shared().send(r));
    if (!c.error.empty()) {
      ASSERT_FALSE(answer.ok()) << c.name;
      EXPECT_EQ(answer.error().chain(), c.error) << c.name;
      // Covers the bearer token as well as the secrets in the redirect queries, in every error
      // text of the table.
      EXPECT_EQ(answer.error().chain().find("SECRET"), std::string::npos) << c.name;
      continue;
    }
    ASSERT_TRUE(answer.ok()) << c.name << ": " << answer.error().chain();
    EXPECT_EQ(answer.value().head.status, 200) << c.name;
    auto seen = fake.seen(c.end_method, c.end_path);
    ASSERT_EQ(seen.size(), before + 1) << c.name;
    EXPECT_EQ(seen.back().has_header("Authorization"), c.authorization) << c.name;
    EXPECT_EQ(seen.back().has_header("Cookie"), c.authorization) << c.name;
    EXPECT_EQ(seen.back().body, c.end_body) << c.name;
  }
}

TEST(HttpClient, CredentialsOverPlainHttpOnlyToLoopback) {
  struct Case {
    std::string url;
    bool loopback;
  };
  const Case cases[] = {
      {"http://127.0.0.1:1/", true},       {"http://127.8.9.10/", true},
      {"http://localhost:5/x", true},      {"http://[::1]:80/", true},
      {"http://192.0.2.1/", false},        {"http://localhost.example/", false},
      {"http://127.0.0.1.nip.io/", false}, {"http://user@192.0.2.1/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::is_loopback(c.url), c.loopback) << c.url;
    // Loopback rows only ask the predicate; nothing in this test listens at those addresses.
    if (c.loopback) continue;
    http::Request r;
    r.url = c.url;
    // Written in lower case on purpose: header names ignore case, so the rule must catch this
    // spelling too.
    r.headers = {{"authorization", "Bearer t"}};
    auto answer = runtime::block_on(http::shared().send(r));
    ASSERT_FALSE(answer.ok()) << c.url;
    EXPECT_EQ(answer.error().chain().rfind("refusing to send credentials over plain http", 0), 0u)
        << answer.error().chain();
  }
  // User name, password, query and fragment go, while scheme, port and path stay, so the text
  // still tells which address was meant.
  EXPECT_EQ(http::redact("https://user:pw@example.com:8443/a/b?sig=x#frag"),
            "https://example.com:8443/a/b");
}

TEST(HttpClient, HeadArrivesBeforeTheBodyAndCancelEndsTheTransferAtAnyMoment) {
  FakeService fake(8);
  FakeService::Reply after;
  after.hang = FakeService::Hang::after_headers;
  after.headers = {{"X-Stream", "yes"}};
  after.content_type = "text/event-stream";
  FakeService::Reply before;
  before.hang = FakeService::Hang::before_headers;
  fake.on("GET", "/events", after);
  fake.on("GET", "/silent", before);
  auto& client = http::shared();

  auto stream = client.start(get(fake.url("/events")));
  auto head = runtime::block_on(stream.head());
  ASSERT_TRUE(head.ok()) << head.error().chain();
  EXPECT_EQ(head.value().status, 200);
  // The fake sent "X-Stream"; looking it up in lower case shows that header names are matched
  // without regard to case.
  EXPECT_EQ(head.value().header("x-stream"), "yes");
  EXPECT_EQ(head.value().header("Content-Type"), "text/event-stream");

  auto silent = client.start(get(fake.url("/silent")));
  // Both requests must have reached the fake before the count is taken and the transfers are
  // cancelled, or the test would cover a request that had not got that far.
  ASSERT_TRUE(fake.wait_hanging(2));
  EXPECT_EQ(client.active(), 2u);

  // A reader waiting for the body, and one waiting for the head: both end.
  auto reading = runtime::spawn(stream.read());
  // The two waits run as tasks of their own, so this thread is free to cancel the transfers they
  // wait for. Joining before the cancel would never return, since the fake sends nothing more.
  auto heading = runtime::spawn(silent.head());
  stream.cancel();
  silent.cancel();
  auto read = runtime::block_on(reading.join());
  auto silent_head = runtime::block_on(heading.join());
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().chain(), "request cancelled");
  ASSERT_FALSE(silent_head.ok());
  EXPECT_EQ(silent_head.error().chain(), "request cancelled");
  // The end of a transfer is waited for, as it may come slightly after the cancelled reader
  // returns. The client is shared by the tests in this process, and the exact count of 2 above
  // needs it to start out idle.
  EXPECT_TRUE(test::wait_for([&] { return client.active() == 0; }));

  // Dropping the last copy of a transfer cancels it too.
  {
    auto dropped = client.start(get(fake.url("/events")));
    // Waits for 2 because the first request to /events was the stream above. The scope then ends
    // with the transfer under way, not before it was sent.
    ASSERT_TRUE(fake.wait_for("GET", "/events", 2));
  }
  EXPECT_TRUE(test::wait_for([&] { return client.active() == 0; }));
  fake.release();
}

TEST(HttpClient, HundredHangingAnswersLeaveAFastOneAnswering) {
  FakeService slow(110);
  FakeService::Reply hang;
  hang.hang = FakeService::Hang::after_headers;
  slow.on("GET", "/hang", hang);
  FakeService fast;
  fast.on("GET", "/now", FakeService::Reply::json(R"({"ok":true})"));
  auto& client = http::shared();

  // Holds the transfers open: dropping the last copy of one would cancel it and leave fewer than a
  // hundred hanging.
  std::vector<http::Transfer> hanging;
  // Started ten at a time: the fake's listening socket queues only a few
  // connections, and a burst of a hundred would wait for SYN retries.
  for (int i = 0; i < 100; ++i) {
    hanging.push_back(client.start(get(slow.url("/hang"))));
    // True at i = 9, 19 and so on up to 99, when the fake must hold 10, 20 and finally 100 hanging
    // answers.
    if (i % 10 == 9) {
      ASSERT_TRUE(slow.wait_hanging(i + 1)) << slow.hanging() << " hanging";
    }
  }
  // Every head has arrived, so all hundred transfers are waiting in the middle of a body when the
  // fast request starts.
  for (const auto& t : hanging) ASSERT_TRUE(runtime::block_on(t.head()).ok());

  // Would not return if the hanging transfers used up a limit on connections or blocked the thread
  // that drives the client.
  auto answer = runtime::block_on(client.send(get(fast.url("/now"))));
  ASSERT_TRUE(answer.ok()) << answer.error().chain();
  EXPECT_EQ(answer.value().body, R"({"ok":true})");

  for (const auto& t : hanging) t.cancel();
  EXPECT_TRUE(test::wait_for([&] { return client.active() == 0; }));
  slow.release();
}

}  // namespace
}  // namespace kavro_desktop
