#include "engine/settings.h"

#include <system_error>

#include "engine/engine_error.h"
#include "engine/files.h"
#include "engine/json.h"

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

// The settings file is a few hundred bytes; anything far larger is no settings file.
constexpr std::uint64_t kSettingsReadLimit = 1024 * 1024;

}  // namespace

fs::path settings_path(const HostFolders& folders) {
  if (!folders.config_dir) throw EngineError("no configuration folder");
  create_folder(*folders.config_dir);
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
    // A path cut at a NUL would name another file than the text says.
    if (field->value().find('\0') != std::string::npos) return std::nullopt;
  }
  return out;
}

Settings load(const HostFolders& folders) {
  Settings out;
  try {
    const ByteVector bytes = read_file(settings_path(folders), kSettingsReadLimit);
    if (auto parsed = parse(std::string(as_text(bytes)))) out = *parsed;
  } catch (const EngineError&) {
    // No configuration folder, or no readable file: nothing configured.
  }
  if (auto adjacent = adjacent_engine(folders.launcher_dir)) out.executable = adjacent->native();
  return out;
}

std::string serialize(const Settings& value) {
  Json doc = Json::object();
  doc["executable"] = value.executable ? Json(*value.executable) : nullptr;
  doc["retail"] = value.retail ? Json(*value.retail) : nullptr;
  // Paths are bytes; a name that is not UTF-8 is written with replacement characters rather than
  // making the save fail.
  return doc.dump(2, ' ', false, Json::error_handler_t::replace);
}

void save(const HostFolders& folders, const Settings& value) {
  const std::string text = serialize(value);
  const fs::path target = settings_path(folders);
  // Written beside the target and renamed over it, so an interrupted save never leaves a torn
  // file (which load would read as "nothing configured").
  replace_file(target, text, std::string(kSettingsTempStem), Access::Private);
}

}  // namespace settings
}  // namespace kest
