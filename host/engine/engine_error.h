#pragma once

#include <stdexcept>
#include <string>

namespace kest {

// A failure of an engine or game-folder command; what() is the exact message the UI receives.
class EngineError : public std::runtime_error {
 public:
  explicit EngineError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace kest
