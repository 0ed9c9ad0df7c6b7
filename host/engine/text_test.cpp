/*
 * Checks utf8_error_offset and lossy_utf8 together on one table: valid text, an invalid lead byte,
 * an overlong form, a surrogate, a code point above U+10FFFF, sequences cut short and a NUL byte.
 */
#include "engine/text.h"

#include <gtest/gtest.h>

namespace kest {
namespace {

TEST(Utf8, ValidatesAndReplacesEachBrokenSequenceOnce) {
  const char* kFffd = "\xEF\xBF\xBD";
  const struct {
    std::string bytes;
    std::optional<std::size_t> error;
    std::string lossy;
  } cases[] = {
      {"plain ascii", std::nullopt, "plain ascii"},
      {"\xE7\xBA\xA2\xE8\xAD\xA6 \xF0\x9F\x8E\xAE \xF4\x8F\xBF\xBF", std::nullopt,
       "\xE7\xBA\xA2\xE8\xAD\xA6 \xF0\x9F\x8E\xAE \xF4\x8F\xBF\xBF"},
      {"a\xFF"
       "b",
       1, std::string("a") + kFffd + "b"},
      {"\xC0\xAF", 0, std::string(kFffd) + kFffd},                          // overlong "/"
      {"\xED\xA0\x80", 0, std::string(kFffd) + kFffd + kFffd},              // surrogate
      {"\xF4\x90\x80\x80", 0, std::string(kFffd) + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"ok\xE7\xBA", 2, std::string("ok") + kFffd},                         // cut short at the end
      {"\xE7\xBA"
       "x",
       0, std::string(kFffd) + "x"},
      {std::string("nul\0byte", 8), std::nullopt, std::string("nul\0byte", 8)},
  };
  // A byte that can never lead a sequence, like 0xC0, gets its own U+FFFD. A valid prefix cut
  // short, like E7 BA, gets one for the whole prefix.
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_error_offset(c.bytes), c.error) << c.bytes;
    EXPECT_EQ(lossy_utf8(c.bytes), c.lossy) << c.bytes;
  }
}

}  // namespace
}  // namespace kest
