// The minisign readers of the self-update: public-key files, base64 and signature files checked
// against the test key. Input: the signature text, a line "--", then the signed bytes.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "shell/update_signature.h"

namespace {

const kest::update::PublicKey& test_key() {
  static const kest::update::PublicKey key = [] {
    std::ifstream in(KEST_FUZZ_KEY_FILE, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return kest::update::PublicKey::from_file(text.str());
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find("\n--\n");
  const std::string_view signature = input.substr(0, split);
  const std::string_view signed_bytes =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 4);
  try {
    kest::update::verify(
        test_key(), signature,
        {reinterpret_cast<const std::uint8_t*>(signed_bytes.data()), signed_bytes.size()});
  } catch (const std::runtime_error&) {
  }
  try {
    (void)kest::update::PublicKey::from_file(input);
  } catch (const std::runtime_error&) {
  }
  try {
    (void)kest::update::decode_base64(input);
  } catch (const std::runtime_error&) {
  }
  return 0;
}
