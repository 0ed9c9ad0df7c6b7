#pragma once

// Dev and test builds only: the local service port a test hands the page at run time
// (KEST_SERVICE_PORT), so end-to-end files can each run their own service side by side. The page
// itself accepts only the loopback ports its content security policy allows.
#include <optional>
#include <string>
#include <string_view>

namespace kest::dev {

inline constexpr const char* kServicePortVariable = "KEST_SERVICE_PORT";

/** The port in `text` when it is a plain decimal number from 1 to 65535, else nothing. */
std::optional<int> service_port(std::string_view text);

/** The document script that hands `port` to the page as window.kestrelServicePort. */
std::string service_port_script(int port);

}  // namespace kest::dev
