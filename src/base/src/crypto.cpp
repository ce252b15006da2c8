/*
 * Wraps OpenSSL for SHA-256, strict Base64, random bytes and version 4 UUIDs. Hashing goes either
 * through `Sha256`, which takes its input in pieces, or through `sha256`, which hashes one text
 * with a context kept per thread; both share a digest implementation fetched once. A failing
 * OpenSSL digest or random call goes to `must_failed`, while bad input such as an unreadable file
 * or malformed Base64 comes back as a failed Result.
 */
#include "kavro_base/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <fstream>
#include <memory>

#include <fmt/format.h>

namespace kavro_base::crypto {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// Two digits for each byte, high half first: 0x4B becomes "4b".
std::string hex_of(const unsigned char* data, std::size_t n) {
  std::string out(n * 2, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = hex_digits[data[i] >> 4];
    out[2 * i + 1] = hex_digits[data[i] & 0x0F];
  }
  return out;
}

// OpenSSL fails here only when the library itself is broken (out of memory,
// no digest provider); there is nothing sensible to go on with.
void check(int ok, const char* what) {
  if (ok != 1) detail::must_failed(what, "OpenSSL call failed");
}

bool is_base64_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// The SHA-256 implementation, fetched from OpenSSL's provider once: passing
// EVP_sha256() makes each digest fetch it again, under the provider store's
// lock, which cost more than hashing a short text.
const EVP_MD* sha256_md() {
  // A function-local static is initialised once even when threads race to the first call. The
  // fetched object is kept for the life of the process and not freed.
  static const EVP_MD* const md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!fetched) detail::must_failed("EVP_MD_fetch", "OpenSSL call failed");
    return fetched;
  }();
  return md;
}

}  // namespace

std::string hex(std::string_view bytes) {
  return hex_of(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string hex(const Digest& digest) {
  return hex_of(digest.data(), digest.size());
}

// Owns the OpenSSL context. EVP_MD_CTX_free accepts null, so destruction also works when the
// constructor stopped before setting `ctx`.
struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx) detail::must_failed("EVP_MD_CTX_new", "OpenSSL call failed");
  check(EVP_DigestInit_ex(impl_->ctx, sha256_md(), nullptr), "EVP_DigestInit_ex");
}

// Defaulted here rather than in the class, because destroying the pointer needs the complete
// `Impl`. A moved-from hasher has no `Impl` and must not be updated or finished.
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  check(EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()), "EVP_DigestUpdate");
}

// Ends the hash: OpenSSL allows no further update or final call on the context until it is
// initialised again, so call this once per object.
Digest Sha256::finish() {
  Digest out{};
  unsigned int n = 0;
  check(EVP_DigestFinal_ex(impl_->ctx, out.data(), &n), "EVP_DigestFinal_ex");
  return out;
}

std::string Sha256::finish_hex() {
  return hex(finish());
}

Digest sha256(std::string_view bytes) {
  // One context per thread, set up again for each text: short texts are
  // hashed often (the template engine keys every node's call by one).
  thread_local const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(),
                                                                             EVP_MD_CTX_free);
  if (!ctx) detail::must_failed("EVP_MD_CTX_new", "OpenSSL call failed");
  Digest out{};
  unsigned int n = 0;
  check(EVP_DigestInit_ex(ctx.get(), sha256_md(), nullptr), "EVP_DigestInit_ex");
  check(EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()), "EVP_DigestUpdate");
  check(EVP_DigestFinal_ex(ctx.get(), out.data(), &n), "EVP_DigestFinal_ex");
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  return hex(sha256(bytes));
}

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
  Sha256 h;
  std::string buffer(1 << 16, '\0');
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last block is usually short, which sets the stream's fail bit although bytes did arrive.
    // The count, not the stream state, therefore decides what is hashed.
    const auto got = in.gcount();
    if (got > 0) h.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  // Reaching the end of the file also ends the loop; only `bad` tells a real read error from that.
  if (in.bad()) return fail(fmt::format("cannot read {}", path.string()));
  return h.finish_hex();
}

std::string base64_encode(std::string_view bytes) {
  // EVP_EncodeBlock writes a terminating NUL after the text.
  std::string buffer(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  // The return value leaves out the NUL, so the resize drops it. Four input bytes need a buffer of
  // 4 * 2 + 1 = 9 and give 8 characters.
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(buffer.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0)
    return fail(fmt::format("invalid Base64: length {} is not a multiple of 4", text.size()));
  std::size_t padding = 0;
  // A non-empty text has at least four characters here, so looking at the last but one stays in
  // range.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  // Checked by hand because EVP_DecodeBlock tolerates white space around the text and its failure
  // gives no offset. An "=" before the padding is refused here too.
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    if (!is_base64_char(static_cast<unsigned char>(text[i])))
      return fail(fmt::format("invalid Base64: unexpected byte 0x{:02x} at offset {}",
                              static_cast<unsigned char>(text[i]), i));
  }
  std::string out(text.size() / 4 * 3 + 1, '\0');
  // For "TQ==" this returns 3 with a padding of 2, which leaves the single byte "M".
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return fail("invalid Base64 text");
  // EVP_DecodeBlock counts the bytes of the padding as data.
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  if (n > 0)
    check(RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)),
          "RAND_bytes");
  return out;
}

std::string uuid_v4() {
  auto b = random_bytes(16);
  // The masks keep the random low bits and set the fixed high ones: 0xAB in byte 6 becomes 0x4B,
  // and 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  auto h = hex(b);
  return fmt::format("{}-{}-{}-{}-{}", h.substr(0, 8), h.substr(8, 4), h.substr(12, 4),
                     h.substr(16, 4), h.substr(20, 12));
}

}  // namespace kavro_base::crypto
