#pragma once

// Helpers shared by the unit tests of both halves: failure messages, bytes, and a temporary folder
// tree removed at the end.

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/engine_error.h"
#include "engine/files.h"
#include "engine/folders.h"

namespace kest::testing {

// The message of the exception that `f` throws (EngineError, CommandError and the shell's
// std::runtime_error alike), or "(no error)".
template <typename F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

inline ByteVector bytes_of(const std::string& text) { return ByteVector(text.begin(), text.end()); }

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kest-test-XXXXXX").native();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = name.data();
  }
  ~TempDir() {
    std::error_code ec;
    // Tests take permissions away; give them back so everything can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

  // Creates the folder (and parents) and returns it.
  std::filesystem::path dir(const std::filesystem::path& rel) const {
    std::filesystem::create_directories(path_ / rel);
    return path_ / rel;
  }

  // Writes a file (creating parents) and returns its path.
  std::filesystem::path file(const std::filesystem::path& rel, const std::string& text = "") const {
    const auto p = path_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    return p;
  }

 private:
  std::filesystem::path path_;
};

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// An executable shell script.
inline std::filesystem::path script(const TempDir& tmp, const std::filesystem::path& rel,
                                    const std::string& body) {
  const auto p = tmp.file(rel, "#!/bin/sh\n" + body);
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  return p;
}

// Folders of a launcher living in <tmp>/app/bin, with its own configuration and home folders.
inline HostFolders folders_in(const TempDir& tmp) {
  HostFolders f;
  f.config_dir = tmp / "config" / kAppId;
  f.data_dir = tmp / "data" / kAppId;
  f.launcher_dir = tmp.dir("app/bin");
  f.resource_dir = tmp.dir("app/resources");
  f.home_dir = tmp.dir("home");
  return f;
}

}  // namespace kest::testing
