/*
 * Verifies downloaded update bytes against a signature file whose first line starts "untrusted
 * comment:", using an Ed25519 key read from a key file of the same layout. verify first matches
 * the key id. It then checks the Ed25519 signature over the data, or for the "ED" tag over the
 * data's BLAKE2b-512 digest, and finally a second signature over the signature bytes plus the
 * trusted comment. OpenSSL's EVP interface does the hashing and signing checks, and each rejection
 * throws std::runtime_error.
 */
#include "shell/update_signature.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "engine/text.h"

namespace kest::update {

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// Only the standard alphabet is accepted; '-', '_', whitespace and '=' map to -1 and are rejected
// by decode_base64.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Splits on '\n' and drops a trailing '\r', so CRLF files read the same; blank lines inside the
// text are kept and count toward the line totals the callers require.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  // Trailing empty lines carry nothing.
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Returns false for a mismatching signature and throws only when OpenSSL cannot set up the check.
// Ed25519 is one-shot, so EVP_DigestVerify takes the whole message and no digest is named.
bool ed25519Verify(const PublicKey& key, std::span<const std::uint8_t> signature,
                   std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) fail("the signature check could not be set up");
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    fail("the signature check could not be set up");
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

std::vector<std::uint8_t> blake2b512(std::span<const std::uint8_t> data) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::vector<std::uint8_t> digest(64);
  unsigned int size = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1 || size != digest.size())
    fail("the download could not be hashed");
  return digest;
}

}  // namespace

std::vector<std::uint8_t> decode_base64(std::string_view text) {
  std::size_t end = text.size();
  std::size_t padding = 0;
  // At most two trailing '=' are taken as padding; a third stays in the text and fails as an
  // invalid character.
  while (end > 0 && text[end - 1] == '=' && padding < 2) {
    --end;
    ++padding;
  }
  // Padded text must be a multiple of four long. Unpadded text is accepted unless its length
  // leaves one extra character, which cannot form a byte. Example: "TWE=" and "TWE" both decode to
  // two bytes.
  if ((end + padding) % 4 != 0 && padding != 0) fail("invalid base64");
  if (end % 4 == 1) fail("invalid base64");
  std::vector<std::uint8_t> out;
  out.reserve(end * 3 / 4);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < end; ++i) {
    const int v = base64Value(text[i]);
    if (v < 0) fail("invalid base64");
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // Each character adds 6 bits and a byte is emitted once 8 are held; the 0xff mask keeps only
    // current bits, so bits shifted out of the 32-bit buffer do no harm.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero, or the text was not made by an encoder.
  if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0) fail("invalid base64");
  return out;
}

PublicKey PublicKey::from_file(std::string_view text) {
  const auto l = lines(text);
  if (l.size() != 2 || !l[0].starts_with(kUntrusted)) fail("invalid public key: not a key file");
  const auto raw = decode_base64(trim(l[1]));
  // 42 bytes: the two-byte "Ed" tag, an 8-byte key id, then the 32-byte key.
  if (raw.size() != 42 || raw[0] != 'E' || raw[1] != 'd')
    fail("invalid public key: not an Ed25519 key");
  PublicKey key;
  std::copy_n(raw.begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw.begin() + 10, 32, key.key.begin());
  return key;
}

PublicKey PublicKey::from_base64(std::string_view text) {
  std::vector<std::uint8_t> file;
  try {
    file = decode_base64(trim(text));
  } catch (const std::runtime_error&) {
    fail("invalid public key: not base64");
  }
  // Decoding errors are renamed, but errors from from_file about the decoded content pass through
  // unchanged.
  return from_file(std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
}

void verify(const PublicKey& key, std::string_view signature, std::span<const std::uint8_t> data) {
  std::string text(trim(signature));
  // Accepts either the signature file text or a base64 encoding of the whole file.
  if (!text.starts_with(kUntrusted)) {
    std::vector<std::uint8_t> decoded;
    try {
      decoded = decode_base64(text);
    } catch (const std::runtime_error&) {
      fail("invalid signature: not a signature file");
    }
    text.assign(decoded.begin(), decoded.end());
  }
  const auto l = lines(text);
  // Exactly four lines: untrusted comment, signature, trusted comment, and global signature.
  if (l.size() != 4 || !l[0].starts_with(kUntrusted) || !l[2].starts_with(kTrusted))
    fail("invalid signature: not a signature file");

  std::vector<std::uint8_t> sig;
  std::vector<std::uint8_t> global;
  try {
    sig = decode_base64(trim(l[1]));
    global = decode_base64(trim(l[3]));
  } catch (const std::runtime_error&) {
    fail("invalid signature: not base64");
  }
  // 74 bytes: two-byte algorithm tag, 8-byte key id, 64-byte Ed25519 signature.
  if (sig.size() != 74 || global.size() != 64) fail("invalid signature: wrong length");
  const bool prehashed = sig[0] == 'E' && sig[1] == 'D';
  if (!prehashed && !(sig[0] == 'E' && sig[1] == 'd'))
    fail("invalid signature: unsupported algorithm");
  // Key ids are compared before any cryptography, so a signature from another key gets its own
  // message.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig.begin() + 2))
    fail("the update was signed with another key");

  const std::span<const std::uint8_t> ed_sig(sig.data() + 10, 64);
  const bool good =
      prehashed ? ed25519Verify(key, ed_sig, blake2b512(data)) : ed25519Verify(key, ed_sig, data);
  if (!good) fail("the update's signature does not match");

  // The trusted comment is signed together with the signature itself.
  std::vector<std::uint8_t> signed_comment(ed_sig.begin(), ed_sig.end());
  // The comment text after the prefix, without its line end, is appended to the 64 signature bytes
  // to form the signed message.
  const std::string_view comment = l[2].substr(kTrusted.size());
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (!ed25519Verify(key, global, signed_comment))
    fail("the update's trusted comment does not match its signature");
}

}  // namespace kest::update
