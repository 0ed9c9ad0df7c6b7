#pragma once

#include <optional>
#include <string>

#include "engine/folders.h"
#include "engine/settings.h"

namespace kest {

// The identity a "build-info.txt" text describes: the revision (first 12 characters) followed by
// the kept build options, sorted, all joined with "."; "unknown" stands in for a missing revision.
std::string identity_from_build_info(const std::string& text);

// The build identity of the engine in effect, or "unknown" when there is no engine or its
// "build-info.txt" (beside it, or for the adjacent engine in the resource folder) cannot be read.
std::string build_identity(const HostFolders& folders, const Settings& settings);

}  // namespace kest
