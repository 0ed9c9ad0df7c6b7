/*
 * Exercises the self-update pieces through their public calls: signature checks against minisign
 * fixtures, the public-key build setting, version ordering, picking a release from a manifest, the
 * address policy and the install step. The small helpers build damaged signature files by
 * rewriting one line, or by flipping one decoded bit and re-encoding the line, so each row breaks
 * one property. Every test is a table of rows with an expected outcome. An empty error text means
 * the call must succeed; any other text must appear in the thrown message.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "shell/update_manifest.h"
#include "shell/update_signature.h"
#include "shell/updater.h"
#include "test_support.h"

namespace kest::update {
namespace {

namespace fs = std::filesystem;
using kest::testing::bytes_of;
using kest::testing::error_of;
using ::testing::HasSubstr;

// __FILE__ holds the source path as the compiler saw it, so the fixtures are read from the source
// tree, not from the build folder.
const fs::path kFixtures = fs::path(__FILE__).parent_path() / "fixtures" / "update";

// Binary mode lets CRLF line ends and raw bytes reach the parsers unchanged.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Standard padded base64 encoding. For example, the two bytes "ab" give n = 0x616200, whose 6-bit
// groups are 24, 22 and 8, so "YWI=" comes out. Empty input gives an empty string.
std::string base64(const std::string& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Only whole groups of three bytes are taken here; one or two bytes left over are padded below.
  for (; i + 2 < in.size(); i += 3) {
    // Casting each char to uint8_t first stops bytes at or above 0x80 from sign-extending into the
    // high bits of n.
    const auto n =
        (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8) | std::uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += abc[(n >> s) & 63];
  }
  // One byte left: its 8 bits fill two characters, then two pad signs follow.
  if (i + 1 == in.size()) {
    const auto n = std::uint8_t(in[i]) << 16;
    out += abc[(n >> 18) & 63];
    out += abc[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const auto n = (std::uint8_t(in[i]) << 16) | (std::uint8_t(in[i + 1]) << 8);
    out += abc[(n >> 18) & 63];
    out += abc[(n >> 12) & 63];
    out += abc[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Rebuilds the text line by line and ends every line with "\n", the last one included. An index
// past the end changes nothing but that final newline. getline keeps a '\r', so CRLF text keeps
// its CRs on the untouched lines.
std::string replace_line(const std::string& text, int index, const std::string& line) {
  std::stringstream in(text);
  std::string out, l;
  for (int i = 0; std::getline(in, l); ++i) out += (i == index ? line : l) + "\n";
  return out;
}

// Gives the line at index without its '\n', or an empty string when the text has fewer lines.
std::string line_of(const std::string& text, int index) {
  std::stringstream in(text);
  std::string l;
  for (int i = 0; std::getline(in, l); ++i)
    if (i == index) return l;
  return {};
}

// Flips one bit of the base64 payload of a line without breaking its encoding.
std::string flip_in_line(const std::string& text, int index) {
  // In a signature line, byte 20 lies past the 2-byte algorithm and the 8-byte key id. A
  // trusted-comment signature line holds 64 bytes of signature alone. Either way the flip lands in
  // signature bytes. The line must decode to more than 20 bytes.
  auto raw = decode_base64(line_of(text, index));
  raw[20] ^= 1;
  // Re-encoding keeps the line valid base64, so the refusal comes from the signature check and not
  // from parsing.
  return replace_line(text, index, base64(std::string(raw.begin(), raw.end())));
}

// The configured key goes through the base64 build-setting form and the other key through the
// plain file form, so both parsers are used.
TEST(UpdateSignature, MinisignFilesAgainstTheConfiguredKey) {
  const PublicKey key = PublicKey::from_base64(base64(slurp(kFixtures / "test.pub")));
  const PublicKey other = PublicKey::from_file(slurp(kFixtures / "other.pub"));
  const std::string payload = slurp(kFixtures / "payload.bin");
  const std::string prehashed = slurp(kFixtures / "payload.prehashed.minisig");
  const std::string legacy = slurp(kFixtures / "payload.legacy.minisig");

  struct Row {
    const char* name;
    const PublicKey& key;
    std::string signature;
    std::string data;
    const char* error;  // empty: accepted
  };
  // Some rows accept a genuine file in one of its accepted spellings: prehashed, plain, base64 of
  // the file, or CRLF lines. The rest break one thing each. Changing the payload or the first
  // signature line must fail the data signature. Changing the trusted comment or its signature
  // line must fail the trusted-comment check. The unknown-algorithm row keeps the 72 decoded bytes
  // after the first two and puts "Ex" in front, so only the algorithm differs. An emptied fourth
  // line must not pass as a signature.
  const Row rows[] = {
      {"prehashed", key, prehashed, payload, ""},
      {"plain", key, legacy, payload, ""},
      {"prehashed as base64 of the file", key, base64(prehashed), payload, ""},
      {"plain with CRLF lines", key, std::regex_replace(legacy, std::regex("\n"), "\r\n"), payload,
       ""},
      {"wrong key", other, prehashed, payload, "another key"},
      {"tampered bytes, prehashed", key, prehashed, payload + "x", "signature does not match"},
      {"tampered bytes, plain", key, legacy, "X" + payload.substr(1), "signature does not match"},
      {"tampered trusted comment", key,
       replace_line(prehashed, 2, "trusted comment: timestamp:2 file:payload.bin"), payload,
       "trusted comment"},
      {"tampered comment signature", key, flip_in_line(prehashed, 3), payload, "trusted comment"},
      {"tampered signature", key, flip_in_line(prehashed, 1), payload, "signature does not match"},
      {"empty", key, "", payload, "not a signature file"},
      {"three lines", key, replace_line(legacy, 3, ""), payload, "not a signature file"},
      {"not base64", key, replace_line(legacy, 1, "RWT*zYDh"), payload, "not base64"},
      {"short signature", key, replace_line(legacy, 1, base64("Ed12345678short")), payload,
       "wrong length"},
      {"unknown algorithm", key,
       replace_line(legacy, 1,
                    base64("Ex" + std::string(reinterpret_cast<const char*>(
                                                  decode_base64(line_of(legacy, 1)).data() + 2),
                                              72))),
       payload, "unsupported algorithm"},
      {"no trusted comment line", key, replace_line(legacy, 2, "comment: x"), payload,
       "not a signature file"},
  };
  for (const auto& row : rows) {
    const auto data = bytes_of(row.data);
    // An empty C string marks a row that must verify; testing its first character is enough to
    // tell.
    if (*row.error == '\0') {
      EXPECT_NO_THROW(verify(row.key, row.signature, data)) << row.name;
    } else {
      // error_of returns the thrown message, or "(no error)" when nothing was thrown, so a missing
      // throw fails the substring match and shows that text.
      EXPECT_THAT(error_of([&] { verify(row.key, row.signature, data); }), HasSubstr(row.error))
          << row.name;
    }
  }
}

TEST(UpdateSignature, PublicKeySetting) {
  const std::string file = slurp(kFixtures / "test.pub");
  // 152 base64 characters stand for 112 to 114 bytes, since every 3 bytes become 4 characters;
  // this pins the size of the fixture key file.
  EXPECT_EQ(base64(file).size(), 152u);
  const PublicKey key = PublicKey::from_base64(base64(file));
  // Both spellings of the same file must yield the same key id.
  EXPECT_EQ(key.key_id, PublicKey::from_file(file).key_id);
  // Refused: empty text, text that is not base64, the comment line alone, a key line of at most
  // six decoded bytes, and a first line that is not an untrusted comment.
  for (const std::string& bad :
       {std::string(""), std::string("not base64!"), base64(line_of(file, 0)),
        base64("untrusted comment: x\nRWQAAAA=\n"), base64(replace_line(file, 0, "comment: no"))}) {
    EXPECT_THROW(PublicKey::from_base64(bad), std::runtime_error) << bad;
  }
}

TEST(UpdateVersions, SemanticOrder) {
  struct Row {
    const char* a;
    const char* b;
    int order;
  };
  // The rows follow semantic-version precedence. Numeric parts compare as numbers, and a
  // pre-release sorts below its release. Numeric identifiers sort below alphanumeric ones, and a
  // shorter identifier list sorts below a longer one that starts the same. Build metadata after
  // "+" is ignored, and a leading "v" is allowed.
  const Row rows[] = {
      {"0.1.4", "0.1.4", 0},
      {"0.1.5", "0.1.4", 1},
      {"0.1.10", "0.1.9", 1},
      {"0.2.0", "0.1.99", 1},
      {"1.0.0", "0.9.9", 1},
      {"v0.1.5", "0.1.4", 1},
      {"0.1.5-beta.1", "0.1.4", 1},
      {"0.1.4-rc.1", "0.1.4", -1},
      {"0.1.4-alpha", "0.1.4-beta", -1},
      {"0.1.4-alpha.2", "0.1.4-alpha.10", -1},
      {"0.1.4-1", "0.1.4-alpha", -1},
      {"0.1.4-alpha", "0.1.4-alpha.1", -1},
      {"0.1.4+build.7", "0.1.4", 0},
  };
  for (const auto& row : rows) {
    const int c = compare_versions(row.a, row.b);
    // (c > 0) - (c < 0) folds any returned int into -1, 0 or 1, so only the sign of
    // compare_versions is tested. The swapped call below must give the opposite sign.
    EXPECT_EQ((c > 0) - (c < 0), row.order) << row.a << " vs " << row.b;
    const int back = compare_versions(row.b, row.a);
    EXPECT_EQ((back > 0) - (back < 0), -row.order) << row.b << " vs " << row.a;
  }
  for (const char* bad :
       {"", "0.1", "0.1.4.1", "01.1.4", "0.1.x", "0.1.4-", "0.1.4-a..b", "latest"}) {
    EXPECT_THROW(compare_versions(bad, "0.1.4"), std::runtime_error) << bad;
  }
}

TEST(UpdateManifest, ChoosesTheRunningPlatformsNewerRelease) {
  const Json manifest = {
      {"version", "0.1.5"},
      {"notes", "fixes"},
      {"pub_date", "2026-12-01T00:00:00Z"},
      {"platforms",
       {{"linux-x86_64", {{"url", "https://dl.example/k.AppImage"}, {"signature", "sig"}}},
        {"windows-x86_64", {{"url", "https://dl.example/k.msi"}, {"signature", "other"}}}}}};
  // The platform table is looked up by the target name, so the Windows entry's url and signature
  // must not appear in the result.
  const auto release = newer_release(manifest, "0.1.4", "linux-x86_64");
  ASSERT_TRUE(release);
  EXPECT_EQ(release->version, "0.1.5");
  EXPECT_EQ(release->notes, "fixes");
  EXPECT_EQ(release->url, "https://dl.example/k.AppImage");
  EXPECT_EQ(release->signature, "sig");

  // A manifest version equal to or older than the running one yields no release.
  EXPECT_FALSE(newer_release(manifest, "0.1.5", "linux-x86_64"));
  EXPECT_FALSE(newer_release(manifest, "0.2.0", "linux-x86_64"));
  // Not newer: the platform table is not even consulted.
  EXPECT_FALSE(newer_release({{"version", "0.1.4"}}, "0.1.4", "linux-x86_64"));

  struct Bad {
    Json manifest;
    const char* error;
  };
  // Each row keeps the earlier fields valid and breaks the next one, from the document type down
  // to the chosen platform's signature.
  const Bad bad[] = {
      {Json::array(), "not a JSON object"},
      {{{"notes", "x"}}, "no \"version\""},
      {{{"version", 5}}, "not text"},
      {{{"version", "soon"}}, "invalid version"},
      {{{"version", "0.1.5"}}, "no \"platforms\""},
      {{{"version", "0.1.5"},
        {"platforms", {{"darwin-aarch64", {{"url", "u"}, {"signature", "s"}}}}}},
       "no download for linux-x86_64"},
      {{{"version", "0.1.5"}, {"platforms", {{"linux-x86_64", {{"signature", "s"}}}}}},
       "no \"url\""},
      {{{"version", "0.1.5"}, {"platforms", {{"linux-x86_64", {{"url", "u"}}}}}},
       "no \"signature\""},
  };
  for (const auto& row : bad) {
    EXPECT_THAT(error_of([&] { newer_release(row.manifest, "0.1.4", "linux-x86_64"); }),
                HasSubstr(row.error))
        << row.manifest.dump();
  }
}

TEST(UpdateAddress, HttpsOrLoopbackInTestBuilds) {
  struct Row {
    const char* url;
    bool release;  // accepted in a release build
    bool test;     // accepted in a test build
  };
  const Row rows[] = {
      {"https://updates.example/latest.json", true, true},
      {"http://updates.example/latest.json", false, false},
      {"http://127.0.0.1:7359/latest.json", false, true},
      {"http://127.8.0.1/latest.json", false, true},
      {"http://localhost:1/x", false, true},
      {"http://[::1]:8080/x", false, true},
      {"http://10.0.0.1/x", false, false},
      {"http://127.0.0.1.example/x", false, false},
      {"file:///etc/passwd", false, false},
      {"ftp://127.0.0.1/x", false, false},
      {"HTTPS://updates.example/x", true, true},
      {"https://", false, false},
      {"", false, false},
  };
  for (const auto& row : rows) {
    // Every URL is checked in both build modes against the column for that mode.
    for (const bool test : {false, true}) {
      const bool expected = test ? row.test : row.release;
      if (expected) {
        EXPECT_NO_THROW(check_address(row.url, test)) << row.url << " test=" << test;
      } else {
        EXPECT_THROW(check_address(row.url, test), std::runtime_error)
            << row.url << " test=" << test;
      }
    }
  }
}

// Stands in for a game process: poll never reports an exit and kill does nothing, so it never
// reports having ended.
class FakeEngine : public EngineProcess {
 public:
  void kill() override {}
  std::optional<int> poll() override { return std::nullopt; }
};

TEST(UpdateInstall, RefusesAndKeepsTheHeldUpdate) {
  // The Config fields are, in order, endpoint, base64 public key and allow_loopback. install makes
  // no request, so the endpoint stays empty.
  const Config config{"", base64(slurp(kFixtures / "test.pub")), false};
  const std::string payload = slurp(kFixtures / "payload.bin");
  const DownloadedUpdate good{"0.1.5", "", "", slurp(kFixtures / "payload.prehashed.minisig"),
                              bytes_of(payload)};

  struct Row {
    const char* name;
    bool game_runs;
    std::optional<DownloadedUpdate> held;
    bool installer_fails;
    const char* error;  // empty: installed
  };
  // Appending a byte after signing makes the second verification inside install fail.
  DownloadedUpdate tampered = good;
  tampered.bytes.push_back('!');
  // When a game runs and nothing is held, the game error must win, so install tests the engine
  // slot before looking for an update.
  const Row rows[] = {
      {"installs", false, good, false, ""},
      {"a game runs", true, good, false, "a game is running"},
      {"nothing held", false, std::nullopt, false, "no update downloaded"},
      {"a game runs and nothing held", true, std::nullopt, false, "a game is running"},
      {"held bytes changed", false, tampered, false, "signature does not match"},
      {"the installer fails", false, good, true, "disk full"},
  };
  for (const auto& row : rows) {
    // A fresh state per row, so no row sees another row's held update.
    HostState state;
    if (row.game_runs) {
      // Puts a never-ending fake process into the engine slot.
      ASSERT_TRUE(state.running.try_occupy(std::make_shared<FakeEngine>()));
    }
    // Sets the held update directly instead of going through fetch.
    state.pending_update.update = row.held;
    std::vector<std::uint8_t> installed;
    // Records the bytes it is given, or throws as a failing installer would.
    const auto installer = [&](const DownloadedUpdate& u) {
      if (row.installer_fails) throw std::runtime_error("disk full");
      installed = u.bytes;
    };
    if (*row.error == '\0') {
      install(config, state, installer);
      EXPECT_EQ(installed, bytes_of(payload)) << row.name;
    } else {
      EXPECT_THAT(error_of([&] { install(config, state, installer); }), HasSubstr(row.error))
          << row.name;
      // No refused row may reach the installer; for the failing installer the throw comes before
      // any bytes are recorded.
      EXPECT_TRUE(installed.empty()) << row.name;
    }
    // The held update stays for a later try, whatever happened.
    EXPECT_EQ(state.pending_update.update.has_value(), row.held.has_value()) << row.name;
  }
}

}  // namespace
}  // namespace kest::update
