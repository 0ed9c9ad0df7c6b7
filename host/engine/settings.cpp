#include "engine/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <vector>

#include "engine/engine_error.h"

namespace kest {

namespace fs = std::filesystem;

std::optional<fs::path> adjacent_engine(const fs::path& launcher_dir) {
  // A trailing separator would make parent_path() return the folder itself.
  fs::path dir = launcher_dir;
  if (!dir.empty() && !dir.has_filename()) dir = dir.parent_path();
  std::error_code ec;
  fs::path beside = dir / "kestrel";
  if (fs::is_regular_file(beside, ec)) return beside;
  fs::path helpers = dir.parent_path() / "Helpers" / "kestrel";
  if (fs::is_regular_file(helpers, ec)) return helpers;
  return std::nullopt;
}

namespace settings {

namespace {

std::string system_message(int error) {
  return std::error_code(error, std::generic_category()).message();
}

bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return false;
  out = buffer.str();
  return true;
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw EngineError(system_message(errno));
    }
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

fs::path settings_path(const HostFolders& folders) {
  if (!folders.config_dir) throw EngineError("no configuration folder");
  std::error_code ec;
  fs::create_directories(*folders.config_dir, ec);
  if (ec) throw EngineError(ec.message());
  return *folders.config_dir / "launcher.json";
}

std::optional<Settings> parse(const std::string& text) {
  const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  Settings out;
  for (const auto& [key, field] :
       {std::pair{"executable", &out.executable}, std::pair{"retail", &out.retail}}) {
    const auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return out;
}

Settings load(const HostFolders& folders) {
  Settings out;
  try {
    std::string text;
    if (read_file(settings_path(folders), text)) {
      if (auto parsed = parse(text)) out = *parsed;
    }
  } catch (const EngineError&) {
    // No configuration folder: nothing configured.
  }
  if (auto adjacent = adjacent_engine(folders.launcher_dir)) out.executable = adjacent->native();
  return out;
}

std::string serialize(const Settings& value) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["executable"] = value.executable ? nlohmann::ordered_json(*value.executable) : nullptr;
  doc["retail"] = value.retail ? nlohmann::ordered_json(*value.retail) : nullptr;
  // Paths are bytes; a name that is not UTF-8 is written with replacement characters rather than
  // making the save fail.
  return doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void save(const HostFolders& folders, const Settings& value) {
  const std::string text = serialize(value);
  const fs::path target = settings_path(folders);
  // Written beside the target and renamed over it, so an interrupted save never leaves a torn
  // file (which load would read as "nothing configured").
  std::string temp = (target.parent_path() / ".launcher.json.XXXXXX").native();
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) throw EngineError(system_message(errno));
  const fs::path temp_path(name.data());
  try {
    write_all(fd, text);
  } catch (...) {
    ::close(fd);
    ::unlink(temp_path.c_str());
    throw;
  }
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp_path.c_str());
    throw EngineError(system_message(error));
  }
  std::error_code ec;
  fs::rename(temp_path, target, ec);
  if (ec) {
    ::unlink(temp_path.c_str());
    throw EngineError(ec.message());
  }
}

}  // namespace settings
}  // namespace kest
