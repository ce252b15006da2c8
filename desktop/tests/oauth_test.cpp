// The checks of `open_oauth`, the callback matching and what a callback
// carries; the window itself is shown in oauth_window_test.cpp.
#include "kavro_desktop/shell/oauth.h"

#include <gtest/gtest.h>

namespace kavro_desktop {
namespace {

namespace json = kavro_base::json;

// Each row gives `check_request` an authorization address and a provider name. On success the
// result holds the decoded `redirect_uri`, which is the address the window later waits for; on
// failure the error's whole chain is the text compared.
TEST(OAuth, RequestChecks) {
  struct Case {
    const char* name;
    std::string provider;
    std::string url;
    std::string answer;  // the callback address, or the error text
    bool ok;
  };
  const std::string wechat =
      "https://open.weixin.qq.com/connect/qrconnect?appid=wx1&redirect_uri=https%3A%2F%2Fapp."
      "kavro.cn%2Foauth%2Fcb%3Ffrom%3Dwx&state=s1";
  // The rows also fix the order of the checks. The provider name comes first, compared exactly,
  // which is why `::` with an unknown provider gets the provider's error and not one about the
  // address. Scheme and host come next and share one text, then `redirect_uri`. The first
  // `redirect_uri` decides alone: an http one is refused even though an https one follows it.
  const Case cases[] = {
      {"wechat", "wechat", wechat, "https://app.kavro.cn/oauth/cb?from=wx", true},
      {"douyin", "douyin",
       "https://open.douyin.com/platform/oauth/connect/?client_key=k&redirect_uri=https://"
       "app.kavro.cn/cb",
       "https://app.kavro.cn/cb", true},
      {"another letter case of the provider", "WeChat", wechat, "不支持的登录方式", false},
      {"unknown provider: the address is not looked at", "qq", "::", "不支持的登录方式", false},
      {"the provider of another host", "douyin", wechat, "授权链接不对", false},
      {"http", "wechat", "http://open.weixin.qq.com/connect?redirect_uri=https://a.cn/cb",
       "授权链接不对", false},
      {"a host that only ends like the provider's", "wechat",
       "https://evil.open.weixin.qq.com/connect?redirect_uri=https://a.cn/cb", "授权链接不对",
       false},
      {"the host in upper case is the same host", "wechat",
       "https://OPEN.WEIXIN.QQ.COM/connect?redirect_uri=https://a.cn/cb", "https://a.cn/cb", true},
      {"another port is accepted", "wechat",
       "https://open.weixin.qq.com:8443/connect?redirect_uri=https://a.cn/cb", "https://a.cn/cb",
       true},
      {"no redirect_uri", "wechat", "https://open.weixin.qq.com/connect?appid=1",
       "授权链接缺少回调地址", false},
      {"an http redirect_uri, even with a later https one", "wechat",
       "https://open.weixin.qq.com/c?redirect_uri=http://a.cn/cb&redirect_uri=https://a.cn/cb",
       "授权链接缺少回调地址", false},
      {"a redirect_uri of exactly https://", "wechat",
       "https://open.weixin.qq.com/c?redirect_uri=https%3A%2F%2F", "https://", true},
      {"a name that only resembles redirect_uri", "wechat",
       "https://open.weixin.qq.com/c?Redirect_uri=https://a.cn/cb", "授权链接缺少回调地址", false},
      {"form decoding of the value", "wechat",
       "https://open.weixin.qq.com/c?redirect_uri=https://a.cn/cb%3Fa%3D1+2",
       "https://a.cn/cb?a=1 2", true},
  };
  for (const auto& c : cases) {
    auto got = oauth::check_request(c.url, c.provider);
    // These are EXPECTs so that a failing row does not hide the ones after it; the row's name says
    // which one failed.
    EXPECT_EQ(got.ok(), c.ok) << c.name;
    EXPECT_EQ(got.ok() ? got.value() : got.error().chain(), c.answer) << c.name;
  }
  // An address that does not parse gets the parser's own text.
  auto relative = oauth::check_request("connect?redirect_uri=https://a.cn", "wechat");
  // Must be an ASSERT: the lines below read `error()`, which needs a failed result.
  ASSERT_FALSE(relative.ok());
  // The parser's wording is left open. The test asks only that it differs from the text for a
  // wrong host and is not empty, so rewording the parser's errors does not break it.
  EXPECT_NE(relative.error().chain(), "授权链接不对");
  EXPECT_FALSE(relative.error().chain().empty());
}

TEST(OAuth, CallbackMatching) {
  struct Case {
    const char* name;
    std::string callback;
    std::string address;
    bool match;
  };
  const Case cases[] = {
      {"the address itself", "https://a.cn/oauth/cb", "https://a.cn/oauth/cb", true},
      {"with a query", "https://a.cn/oauth/cb", "https://a.cn/oauth/cb?code=1&state=2", true},
      {"a path below it", "https://a.cn/oauth/cb", "https://a.cn/oauth/cb/done?code=1", true},
      {"a longer path sharing the text is not it", "https://a.cn/oauth/cb",
       "https://a.cn/oauth/cb-evil?code=1", false},
      {"another host sharing the text is not it", "https://a.cn", "https://a.cn.evil.com/?code=1",
       false},
      {"a user part sharing the text is not it", "https://a.cn", "https://a.cn@evil.com/?code=1",
       false},
      {"another scheme", "https://a.cn/cb", "http://a.cn/cb?code=1", false},
      {"another port", "https://a.cn/cb", "https://a.cn:8443/cb?code=1", false},
      {"the default port written out", "https://a.cn/cb", "https://a.cn:443/cb?code=1", true},
      {"a host in upper case in the callback", "https://A.CN/cb", "https://a.cn/cb?code=1", true},
      {"a callback with a trailing slash", "https://a.cn/cb/", "https://a.cn/cb/x?code=1", true},
      {"a callback without a path", "https://a.cn", "https://a.cn/?code=1", true},
      {"the provider's own page", "https://a.cn/cb", "https://open.weixin.qq.com/connect", false},
  };
  // The arguments run opposite to the fields of `Case`: the visited address comes first, the
  // expected callback second. Both are strings, so a swap would still compile.
  for (const auto& c : cases)
    EXPECT_EQ(oauth::is_callback(c.address, c.callback), c.match) << c.name;
}

TEST(OAuth, CallbackPayload) {
  struct Case {
    const char* name;
    std::string address;
    std::string payload;
  };
  // A code that is not empty gives `error` null. Otherwise the error is `error_description` if the
  // parameter is present, even when empty, then `errmsg`, then the fixed text for a cancelled
  // login. So `error_description=&errmsg=x` yields an empty error, not `x`. A missing code or
  // state becomes an empty string, never null.
  const Case cases[] = {
      {"code and state", "https://a.cn/cb?code=c%2B1&state=s%20t",
       R"({"provider":"wechat","code":"c+1","state":"s t","error":null})"},
      {"the first code wins", "https://a.cn/cb?code=one&code=two",
       R"({"provider":"wechat","code":"one","state":"","error":null})"},
      {"empty error_description is kept", "https://a.cn/cb?error_description=&errmsg=x&state=s",
       R"({"provider":"wechat","code":"","state":"s","error":""})"},
      {"errmsg without error_description", "https://a.cn/cb?errmsg=%E6%8B%92%E7%BB%9D",
       R"({"provider":"wechat","code":"","state":"","error":"拒绝"})"},
      {"nothing: cancelled", "https://a.cn/cb",
       R"({"provider":"wechat","code":"","state":"","error":"授权被取消"})"},
      {"an empty code counts as none", "https://a.cn/cb?code=&error_description=denied",
       R"({"provider":"wechat","code":"","state":"","error":"denied"})"},
  };
  // Comparing the serialized text also fixes the order of the keys and the difference between null
  // and an empty string, both of which the page receives. The provider comes from the second
  // argument, not from the address.
  for (const auto& c : cases)
    EXPECT_EQ(json::to_text(oauth::parse_callback(c.address, "wechat")), c.payload) << c.name;
}

}  // namespace
}  // namespace kavro_desktop
