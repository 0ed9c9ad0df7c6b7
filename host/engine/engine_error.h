#pragma once

#include <stdexcept>
#include <string>

namespace kest {

// A command failure; what() is the exact message the UI receives.
class CommandError : public std::runtime_error {
 public:
  explicit CommandError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace kest
