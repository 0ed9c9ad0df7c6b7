#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kest {

// Byte offset of the first byte that does not start a valid UTF-8 sequence, or nothing when the
// whole text is valid.
std::optional<std::size_t> utf8_error_offset(std::string_view bytes);

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// White space (ASCII) removed at both ends.
std::string_view trim(std::string_view text);

// ASCII letters folded to lower case, every other byte kept.
std::string ascii_lower(std::string_view text);

}  // namespace kest
