#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/json.h"

// The release manifest of the self-update and the version rules it is read by.
namespace kest::update {

// Orders two versions of the form MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD] (a leading "v" is
// allowed) by semantic-versioning precedence: <0, 0 or >0. Throws std::runtime_error for
// anything else.
int compare_versions(std::string_view a, std::string_view b);

struct Release {
  std::string version;
  std::string notes;
  std::string url;
  std::string signature;
};

// Reads {"version", "notes", "pub_date", "platforms": {target: {"url", "signature"}}}. Returns
// nothing when its version is not newer than `current`. Throws std::runtime_error when the
// manifest cannot be read or has no entry for `target`.
std::optional<Release> newer_release(const Json& manifest, std::string_view current,
                                     std::string_view target);

// Update addresses are HTTPS; a build for tests may also use plain HTTP on a loopback address.
// Throws std::runtime_error naming the address otherwise.
void check_address(std::string_view url, bool allow_loopback);

}  // namespace kest::update
