#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Minisign-format Ed25519 signatures of update downloads, checked with OpenSSL.
namespace kest::update {

// Strict standard base64 (padding optional); throws std::runtime_error on anything else.
std::vector<std::uint8_t> decode_base64(std::string_view text);

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};

  // The two-line public-key file (a comment line, then the key line).
  static PublicKey from_file(std::string_view text);
  // The same file as one base64 text, as the build setting holds it.
  static PublicKey from_base64(std::string_view text);
};

// Checks `data` against a signature file (four lines: comment, signature, trusted comment, its
// signature), given as text or as base64 of that text. Accepts the plain and the
// BLAKE2b-512-prehashed form. Throws std::runtime_error saying what did not match.
void verify(const PublicKey& key, std::string_view signature, std::span<const std::uint8_t> data);

}  // namespace kest::update
