/*
 * Checks that service_port accepts only plain decimal ports from 1 to 65535, refusing signs,
 * spaces, hex, trailing script text, an embedded NUL and texts longer than five characters such as
 * "007360". It also checks that service_port_script writes the number as a literal.
 */
#include "shell/dev_service.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kest::dev {
namespace {

TEST(DevServicePort, TakesOnlyPlainDecimalPorts) {
  const struct {
    std::string text;
    std::optional<int> port;
  } cases[] = {
      {"7360", 7360},
      {"1", 1},
      {"65535", 65535},
      {"", std::nullopt},
      {"0", std::nullopt},
      {"65536", std::nullopt},
      {"007360", std::nullopt},
      {"-7360", std::nullopt},
      {"+7360", std::nullopt},
      {" 7360", std::nullopt},
      {"7360 ", std::nullopt},
      {"7360;alert(1)", std::nullopt},
      {"73.6", std::nullopt},
      {"0x1cc0", std::nullopt},
      {std::string("73\0"
                   "60",
                   5),
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service_port(c.text), c.port) << "for \"" << c.text << "\"";
  }
}

// defineProperty with only a value makes the property non-writable, so the page cannot change the
// port afterwards.
TEST(DevServicePort, ScriptDefinesAFixedNumber) {
  EXPECT_EQ(service_port_script(7361),
            "Object.defineProperty(window, 'kestrelServicePort', { value: 7361 });");
}

}  // namespace
}  // namespace kest::dev
