// The release manifest and version rules of the self-update. Input: a manifest's JSON text; its
// first line is also compared as a version.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "engine/json.h"
#include "shell/update_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view first_line = input.substr(0, input.find('\n'));
  try {
    // A version equals itself, whatever else is true of it.
    if (kest::update::compare_versions(first_line, first_line) != 0) __builtin_trap();
    const int forward = kest::update::compare_versions(first_line, "0.1.4");
    if (forward != -kest::update::compare_versions("0.1.4", first_line)) __builtin_trap();
  } catch (const std::runtime_error&) {
  }
  const kest::Json manifest = kest::Json::parse(input, nullptr, false);
  if (manifest.is_discarded()) return 0;
  try {
    (void)kest::update::newer_release(manifest, "0.1.4", "linux-x86_64");
  } catch (const std::runtime_error&) {
  }
  return 0;
}
