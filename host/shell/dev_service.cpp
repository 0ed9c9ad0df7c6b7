#include "shell/dev_service.h"

namespace kest::dev {

std::optional<int> service_port(std::string_view text) {
  // Only digits: the value ends up inside a script, so nothing else may pass.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

std::string service_port_script(int port) {
  return "Object.defineProperty(window, 'kestrelServicePort', { value: " + std::to_string(port) +
         " });";
}

}  // namespace kest::dev
