// The engine's "build-info.txt" reader: any text gives an identity of kept options only.

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/build_identity.h"
#include "engine/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (kest::utf8_error_offset(text)) return 0;  // the reader refuses such files before this
  const std::string identity = kest::identity_from_build_info(text);
  // An empty "Revision:" line gives an empty revision, as the engine contract says; the
  // identity is still text.
  if (kest::utf8_error_offset(identity)) __builtin_trap();
  // lossy_utf8 always gives valid text.
  if (kest::utf8_error_offset(kest::lossy_utf8(std::string(data, data + size)))) __builtin_trap();
  return 0;
}
