/*
 * Checks that TRY unwraps a good result or returns its error from the enclosing function, and that
 * errors keep a chain of causes. Small helper functions nest the calls so that an error has to
 * cross a function boundary.
 */
#include "kavro_base/result.h"

#include <gtest/gtest.h>

using kavro_base::Error;
using kavro_base::Result;

namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return Error("不是数字");
  return c - '0';
}

Result<int> sum_two(const char* s) {
  int a = TRY(parse_digit(s[0]));
  // Reached only if s[0] was a digit, so s[1] is at worst the terminator, which is refused as a
  // non-digit.
  int b = TRY(parse_digit(s[1]));
  return a + b;
}

Result<void> check(bool good) {
  if (!good) return Error("坏了");
  return {};
}

Result<int> after_check(bool good) {
  // A Result without a value works too; TRY then stands as a statement.
  TRY(check(good));
  return 1;
}

}  // namespace

TEST(Result, TryReturnsValueOrFirstError) {
  EXPECT_EQ(sum_two("34").value(), 7);
  auto r = sum_two("3x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "不是数字");
  EXPECT_TRUE(after_check(true).ok());
  EXPECT_EQ(after_check(false).error().message(), "坏了");
}

TEST(Result, CauseChainIsWalkableAndJoined) {
  Error inner = Error::with_cause("下载失败", Error("连接超时"));
  // The new text becomes the message, and the former message moves to the front of the causes.
  Error outer = Error(std::move(inner)).context("渲染失败");
  EXPECT_EQ(outer.message(), "渲染失败");
  ASSERT_EQ(outer.causes().size(), 2u);
  EXPECT_EQ(outer.causes()[0], "下载失败");
  EXPECT_EQ(outer.chain(), "渲染失败: 下载失败: 连接超时");
}
