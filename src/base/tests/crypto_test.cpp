/*
 * Checks hashing, Base64 and random generation against known answers, and against properties such
 * as round trips where the output cannot be predicted. File digests are compared with digests of
 * the same bytes in memory, so they rest on the known-answer test. The file cases share a fixture
 * that gives each test a directory of its own.
 */
#include "kavro_base/crypto.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

namespace crypto = kavro_base::crypto;

namespace {

TEST(Crypto, Sha256KnownTexts) {
  struct Case {
    const char* name;
    std::string in;
    const char* hex;
  } cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two_blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"million_a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::sha256_hex(c.in), c.hex) << c.name;
    // Streaming in uneven pieces gives the same digest.
    crypto::Sha256 h;
    std::string_view rest = c.in;
    // Pieces grow as 1, 4, 13, 40 and so on, so updates start and end inside hash blocks. For the
    // empty text the loop is skipped, which tests finishing without an update. The 56-byte case
    // needs a second block, since padding and length add at least 9 bytes to it.
    for (std::size_t n = 1; !rest.empty(); n = n * 3 + 1) {
      auto piece = rest.substr(0, n);
      h.update(piece);
      rest.remove_prefix(piece.size());
    }
    EXPECT_EQ(h.finish_hex(), c.hex) << c.name;
  }
}

class CryptoFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Six random bytes, written in hex, keep test processes running at the same time out of each
    // other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("kavro_crypto_test_" + crypto::hex(crypto::random_bytes(6)));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(CryptoFile, FileDigestMatchesDigestOfContents) {
  // Larger than the read buffer and not a multiple of it, with NUL bytes.
  std::string content;
  // Since 7 is odd, i * 7 runs through all 256 byte values before repeating, with NUL at 0, 256
  // and so on.
  for (int i = 0; i < 200000; ++i) content.push_back(static_cast<char>(i * 7));
  auto path = dir_ / "data.bin";
  // The temporary stream closes at the end of this statement, so the data is written out before
  // the digest reads it.
  std::ofstream(path, std::ios::binary) << content;
  auto r = crypto::sha256_file_hex(path);
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(*r, crypto::sha256_hex(content));

  auto empty = dir_ / "empty";
  std::ofstream(empty).close();
  EXPECT_EQ(crypto::sha256_file_hex(empty).value(), crypto::sha256_hex(""));

  auto missing = crypto::sha256_file_hex(dir_ / "missing");
  ASSERT_FALSE(missing.ok());
  // The word looked for is the file's own name: the error must say which file failed.
  EXPECT_NE(missing.error().message().find("missing"), std::string::npos);
}

TEST(Crypto, Base64KnownForms) {
  struct Case {
    std::string bytes;
    const char* text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xFB\xFF\xBF", "+/+/"},
      {std::string("\0\0", 2), "AAA="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(crypto::base64_encode(c.bytes), c.text);
    auto back = crypto::base64_decode(c.text);
    ASSERT_TRUE(back.ok()) << c.text << ": " << back.error().chain();
    EXPECT_EQ(*back, c.bytes) << c.text;
  }
}

TEST(Crypto, Base64RoundTripOfEveryByteAndLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t len = 0; len <= all.size(); len += 17) {
    // The extra len % 5 bytes vary the total length, giving 0, 19 and 38 first, so all three
    // padding cases occur.
    auto bytes = all.substr(0, len) + crypto::random_bytes(len % 5);
    auto back = crypto::base64_decode(crypto::base64_encode(bytes));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, bytes) << len;
  }
}

TEST(Crypto, Base64RejectsMalformedText) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"length_not_multiple_of_four", "Zg="},
      {"missing_padding", "Zg"},
      {"padding_in_the_middle", "Zg==Zg=="},
      {"three_padding_chars", "Z==="},
      {"all_padding", "===="},
      {"url_safe_alphabet", "-_-_"},
      {"white_space", "Zm9v\nYmFy"},
      {"nul_byte", std::string("Zm9\0", 4)},
  };
  for (const auto& c : cases) {
    auto r = crypto::base64_decode(c.text);
    EXPECT_FALSE(r.ok()) << c.name;
    if (!r.ok()) {
      // The message must name the format as well, so that a reader of the error knows what failed
      // to parse.
      EXPECT_NE(r.error().message().find("Base64"), std::string::npos) << c.name;
    }
  }
}

TEST(Crypto, RandomBytesAndUuidV4) {
  EXPECT_EQ(crypto::random_bytes(0).size(), 0u);
  EXPECT_EQ(crypto::random_bytes(33).size(), 33u);
  EXPECT_NE(crypto::random_bytes(16), crypto::random_bytes(16));

  // The fixed 4 is the version digit, and 8, 9, a or b is what the variant bits 10 allow.
  // regex_match needs the whole text to fit, so extra characters fail too.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    auto id = crypto::uuid_v4();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
