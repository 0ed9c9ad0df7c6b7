// The replay reader: one gzip member inflated under a limit. Whatever inflates must compress and
// inflate back to the same bytes.

#include <cstddef>
#include <cstdint>

#include "engine/engine_error.h"
#include "engine/replays.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const kest::ByteVector input(data, data + size);
  kest::ByteVector plain;
  try {
    plain = kest::gunzip(input, 1 << 20);
  } catch (const kest::EngineError&) {
    return 0;
  }
  if (kest::gunzip(kest::gzip(plain), 1 << 20) != plain) __builtin_trap();
  return 0;
}
