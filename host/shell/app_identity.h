#pragma once

// Fixed at build time. kVersion comes from CMake's project version (shell/version.h.in).
#include "shell/version.h"

namespace kest::app {
inline constexpr const char* kProductName = "KESTREL";
inline constexpr const char* kMainWindowLabel = "main";
inline constexpr const char* kMainWindowTitle = "KESTREL";
inline constexpr int kWindowWidth = 1280;
inline constexpr int kWindowHeight = 800;
inline constexpr int kWindowMinWidth = 1120;
inline constexpr int kWindowMinHeight = 700;
// The page is served from kestrel://app/; its router takes over from the start page.
inline constexpr const char* kScheme = "kestrel";
inline constexpr const char* kOriginHost = "app";
inline constexpr const char* kStartPath = "/login";
inline constexpr const char* kFailedStart = "error while running the KESTREL launcher";
}  // namespace kest::app
