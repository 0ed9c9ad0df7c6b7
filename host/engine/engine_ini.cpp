/*
 * Reads and replaces the engine's settings file in a fixed folder under the user's home. Files are
 * found by name while ignoring ASCII case, so an existing "kest.ini" is read and rewritten in
 * place instead of gaining an upper-case twin. Reading falls back to the retail folder's
 * "RA2MD.INI" when the home folder has no settings file. Writing always targets the home folder.
 */
#include "engine/engine_ini.h"

#include <system_error>

#include "engine/text.h"

namespace kest {

namespace fs = std::filesystem;

fs::path engine_ini_folder(const HostFolders& folders) {
  // A missing home and a relative home both fail with the same message, before any file is
  // touched.
  if (!folders.home_dir || !folders.home_dir->is_absolute()) throw EngineError("no user folder");
  return *folders.home_dir / "Library" / "Application Support" / "KESTREL";
}

std::optional<fs::path> find_ignoring_case(const fs::path& folder, std::string_view name) {
  const std::string wanted = ascii_lower(name);
  std::error_code ec;
  // An error opening or advancing the iterator ends the loop, so a missing or unreadable folder
  // yields nothing instead of throwing.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind_ec;
    // The name is compared first. The error_code form of is_regular_file makes a directory with
    // the wanted name, or a failed stat, be skipped instead of matched.
    if (ascii_lower(it->path().filename().native()) == wanted && it->is_regular_file(kind_ec)) {
      return it->path();
    }
  }
  return std::nullopt;
}

std::optional<ByteVector> kest_read_settings(const HostFolders& folders, const Settings& launcher) {
  const fs::path folder = engine_ini_folder(folders);
  if (const auto file = find_ignoring_case(folder, "KEST.INI")) return read_file(*file);
  if (!launcher.retail) return std::nullopt;
  if (const auto retail = find_ignoring_case(*launcher.retail, "RA2MD.INI")) {
    return read_file(*retail);
  }
  return std::nullopt;
}

void kest_write_settings(const HostFolders& folders, const ByteVector& bytes) {
  // The size is checked before the folder is created, so a refused write leaves no trace.
  if (bytes.size() > kEngineIniLimit) throw EngineError("settings too large");
  const fs::path folder = engine_ini_folder(folders);
  create_folder(folder);
  // An existing file keeps its own casing; otherwise "KEST.INI" is created.
  const fs::path target = find_ignoring_case(folder, "KEST.INI").value_or(folder / "KEST.INI");
  replace_file(target, as_text(bytes), std::string(kEngineIniTempStem));
}

}  // namespace kest
