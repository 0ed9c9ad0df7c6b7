#pragma once

// The JSON type of command arguments and results, for both halves of the host. Ordered, because
// the key order of a record such as Status is part of the reply.

#include <nlohmann/json.hpp>

namespace kest {

using Json = nlohmann::ordered_json;

}  // namespace kest
