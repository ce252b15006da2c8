// Digests, Base64, random bytes and identifiers, over OpenSSL. Byte strings
// are carried in std::string / std::string_view.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "kavro_base/result.h"

namespace kavro_base::crypto {

using Digest = std::array<std::uint8_t, 32>;

// Lower-case hexadecimal text of `bytes`.
std::string hex(std::string_view bytes);
std::string hex(const Digest& digest);

Digest sha256(std::string_view bytes);
// Lower-case hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

// A streaming SHA-256: feed it pieces, then finish once.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  void update(std::string_view bytes);
  Digest finish();
  std::string finish_hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Lower-case hexadecimal SHA-256 of a file's contents, read in pieces.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

// Standard Base64 alphabet with "=" padding.
std::string base64_encode(std::string_view bytes);
// Strict: the length must be a multiple of 4, padding only at the end, no
// white space or other bytes outside the alphabet.
Result<std::string> base64_decode(std::string_view text);

// `n` bytes from the system's secure random source.
std::string random_bytes(std::size_t n);
// A random (version 4) UUID in lower-case text, 8-4-4-4-12.
std::string uuid_v4();

}  // namespace kavro_base::crypto
