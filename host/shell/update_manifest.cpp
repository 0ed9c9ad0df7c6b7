/*
 * Parses semantic versions into numeric core parts and pre-release identifiers, compares them by
 * precedence, reads the release manifest and checks update addresses. newer_release validates the
 * manifest's fields, compares its version with the current one, and only then looks up the
 * platform entry. Every failure throws std::runtime_error with a readable message.
 */
#include "shell/update_manifest.h"

#include <QHostAddress>
#include <QUrl>
#include <charconv>
#include <stdexcept>
#include <vector>

namespace kest::update {

namespace {

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

struct Version {
  std::uint64_t core[3] = {0, 0, 0};
  // Views into the text passed to parse, valid only while that text lives.
  std::vector<std::string_view> pre;
};

bool is_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

Version parse(std::string_view text) {
  const std::string whole(text);
  // Declared to return Version only so it can be used in return statements; fail always throws.
  const auto bad = [&whole]() -> Version { fail("invalid version \"" + whole + "\""); };
  if (text.starts_with('v')) text.remove_prefix(1);
  // Build metadata after '+' is dropped unchecked and never affects ordering. Example:
  // "v1.2.3-rc.1+b5" becomes core "1.2.3" with pre-release {"rc", "1"}.
  text = text.substr(0, text.find('+'));
  Version v;
  const auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    v.pre = split(text.substr(dash + 1), '.');
    for (auto id : v.pre) {
      if (id.empty() || id.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnop"
                                             "qrstuvwxyz-") != std::string_view::npos)
        return bad();
      // Numeric identifiers may not have leading zeros, so "01" is rejected while "0" and "0a"
      // pass.
      if (is_digits(id) && id.size() > 1 && id[0] == '0') return bad();
    }
    text = text.substr(0, dash);
  }
  const auto parts = split(text, '.');
  if (parts.size() != 3) return bad();
  for (int i = 0; i < 3; ++i) {
    const auto p = parts[i];
    if (!is_digits(p) || (p.size() > 1 && p[0] == '0')) return bad();
    const auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v.core[i]);
    // A number too large for 64 bits fails here with result_out_of_range.
    if (ec != std::errc() || end != p.data() + p.size()) return bad();
  }
  return v;
}

int compare_pre(std::string_view a, std::string_view b) {
  const bool na = is_digits(a), nb = is_digits(b);
  if (na && nb) {
    // Since parse rules out leading zeros, the shorter numeric identifier is the smaller one: "9"
    // comes before "10".
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (na != nb) return na ? -1 : 1;  // numeric identifiers sort first
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string text(const Json& object, const char* key, bool required) {
  const auto* value = member(object, key);
  // A null value counts as missing; a value of any other non-text type throws even when the key is
  // optional.
  if (!value || value->is_null()) {
    if (required) fail(std::string("the release manifest has no \"") + key + "\"");
    return {};
  }
  if (!value->is_string()) fail(std::string("the release manifest's \"") + key + "\" is not text");
  return value->get<std::string>();
}

}  // namespace

int compare_versions(std::string_view a, std::string_view b) {
  const Version va = parse(a), vb = parse(b);
  for (int i = 0; i < 3; ++i) {
    if (va.core[i] != vb.core[i]) return va.core[i] < vb.core[i] ? -1 : 1;
  }
  // A pre-release comes before the release itself.
  if (va.pre.empty() || vb.pre.empty()) {
    if (va.pre.empty() == vb.pre.empty()) return 0;
    return va.pre.empty() ? 1 : -1;
  }
  // Example: 1.0.0-alpha < 1.0.0-alpha.1 < 1.0.0-beta < 1.0.0; when one list is a prefix of the
  // other, the shorter comes first.
  for (std::size_t i = 0; i < va.pre.size() && i < vb.pre.size(); ++i) {
    if (const int c = compare_pre(va.pre[i], vb.pre[i])) return c;
  }
  if (va.pre.size() == vb.pre.size()) return 0;
  return va.pre.size() < vb.pre.size() ? -1 : 1;
}

std::optional<Release> newer_release(const Json& manifest, std::string_view current,
                                     std::string_view target) {
  if (!manifest.is_object()) fail("the release manifest is not a JSON object");
  Release release;
  release.version = text(manifest, "version", true);
  release.notes = text(manifest, "notes", false);
  // pub_date is only checked to be text, absent or null; its value is not kept.
  text(manifest, "pub_date", false);
  // Returning here means a manifest that is not newer needs no platforms entry at all. This also
  // throws if current itself is not a valid version.
  if (compare_versions(release.version, current) <= 0) return std::nullopt;

  const auto* platforms = member(manifest, "platforms");
  if (!platforms || !platforms->is_object())
    fail("the release manifest has no \"platforms\" object");
  const auto* entry = member(*platforms, std::string(target).c_str());
  if (!entry || !entry->is_object()) fail("the release has no download for " + std::string(target));
  release.url = text(*entry, "url", true);
  release.signature = text(*entry, "signature", true);
  return release;
}

void check_address(std::string_view url, bool allow_loopback) {
  const QUrl parsed(QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size())),
                    QUrl::StrictMode);
  const auto refuse = [&url]() { fail("not an update address: " + std::string(url)); };
  if (!parsed.isValid() || parsed.host().isEmpty()) refuse();
  if (parsed.scheme() == QLatin1String("https")) return;
  if (!allow_loopback || parsed.scheme() != QLatin1String("http")) refuse();
  const QString host = parsed.host();
  if (host == QLatin1String("localhost")) return;
  // A host name other than localhost yields a null address, which is not loopback.
  if (!QHostAddress(host).isLoopback()) refuse();
}

}  // namespace kest::update
