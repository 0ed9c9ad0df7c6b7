// The launcher settings reader ("launcher.json"): any text is read or refused, and what is read
// is written and read back the same.

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parsed = kest::settings::parse(std::string(reinterpret_cast<const char*>(data), size));
  if (!parsed) return 0;
  const auto again = kest::settings::parse(kest::settings::serialize(*parsed));
  // The reader takes only valid UTF-8, so everything it read round-trips.
  if (!again || *again != *parsed) __builtin_trap();
  return 0;
}
