/*
 * Tests the file helpers against real files in a temporary folder. They cover bounded reads and
 * their refusals, paths holding NUL, replace_file's whole-or-nothing result and link handling,
 * leftover cleanup, writes to a chosen path, and log rotation.
 */
#include "engine/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_support.h"

namespace kest {
namespace {

namespace fs = std::filesystem;
using testing::bytes_of;
using testing::error_of;
using testing::read_all;
using testing::TempDir;

// Sorted so comparisons do not depend on directory order.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReadFile, ReadsRegularFilesUpToTheBound) {
  TempDir tmp;
  const auto file = tmp.file("a.bin", "12345");
  EXPECT_EQ(read_file(file), bytes_of("12345"));
  // A limit equal to the file size is accepted; at 4 the custom too_large text is thrown.
  EXPECT_EQ(read_file(file, 5), bytes_of("12345"));
  EXPECT_EQ(error_of([&] { read_file(file, 4, {"odd", "too big"}); }), "too big");
  EXPECT_EQ(error_of([&] { read_file(tmp / "missing"); }), "No such file or directory");
  EXPECT_EQ(error_of([&] { read_file(tmp.dir("folder")); }), "Is a directory");
  // A pipe would block a plain read; it is refused at once.
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
  // The non-blocking open returns at once on a FIFO with no writer, and the regular-file check
  // then throws the custom not_regular text.
  EXPECT_EQ(error_of([&] { read_file(tmp / "pipe", kReadLimit, {"odd", "too big"}); }), "odd");
}

TEST(Files, RefusePathsHoldingNul) {
  TempDir tmp;
  tmp.file("passwd", "secret");
  // The path is the real file's name, a NUL, then ".map"; the call must fail and not touch the
  // file the prefix names.
  const fs::path cut = (tmp / "passwd").native() + std::string("\0.map", 5);
  EXPECT_EQ(error_of([&] { read_file(cut); }), "Invalid argument");
  EXPECT_EQ(error_of([&] { replace_file(cut, "x", "t."); }), "Invalid argument");
  EXPECT_EQ(error_of([&] { write_run_file(cut, "x"); }), "Invalid argument");
  EXPECT_EQ(error_of([&] { write_chosen_file(cut, "x"); }), "Invalid argument");
  EXPECT_EQ(read_all(tmp / "passwd"), "secret");
}

TEST(ReplaceFile, PutsTheWholeContentInPlaceAndLeavesNoTemporaryFile) {
  TempDir tmp;
  const auto target = tmp.file("dir/target.txt", "old");
  replace_file(target, "new content", "target.txt.part.");
  EXPECT_EQ(read_all(target), "new content");
  // A different stem and Access::Private: the new file is created 0600, so the target ends
  // owner-only.
  replace_file(target, "private", ".target.", Access::Private);
  EXPECT_EQ(read_all(target), "private");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Only the target remains, so neither call left a temporary file behind.
  EXPECT_EQ(names_in(tmp / "dir"), std::vector<std::string>{"target.txt"});
}

TEST(ReplaceFile, AFailedRenameRemovesTheTemporaryFileAndKeepsTheTarget) {
  TempDir tmp;
  // A folder in the target's place makes the rename fail after the temporary file is written.
  const auto target = tmp.dir("dir/target");
  tmp.file("dir/target/inside", "kept");
  for (const char* temp : {"target.part.", ".target."}) {
    // Renaming a file over a non-empty folder fails after the write, which exercises the unlink
    // path for each stem.
    EXPECT_NE(error_of([&] { replace_file(target, "bytes", temp); }), "(no error)") << temp;
    EXPECT_EQ(names_in(tmp / "dir"), std::vector<std::string>{"target"}) << temp;
    EXPECT_EQ(read_all(target / "inside"), "kept");
  }
}

TEST(ReplaceFile, NeverWritesThroughALinkPlantedBesideTheTarget) {
  TempDir tmp;
  const auto outside = tmp.file("outside/secret", "untouched");
  const auto target = tmp.file("dir/KEST.INI", "old");
  // Links at every name a temporary file could have had, and at the target itself.
  for (const char* name : {"KEST.INI.launcher", "KEST.INI.launcher.", ".launcher.json"}) {
    fs::create_symlink(outside, tmp / "dir" / name);
  }
  replace_file(target, "new", "KEST.INI.launcher.");
  EXPECT_EQ(read_all(target), "new");
  fs::remove(target);
  fs::create_symlink(outside, target);
  // With the target itself a link, rename swaps in a regular file and leaves the link's target
  // unchanged.
  replace_file(target, "replaced the link", "KEST.INI.launcher.");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(read_all(target), "replaced the link");
  EXPECT_EQ(read_all(outside), "untouched");
}

TEST(RemoveTempLeftovers, RemovesOnlyNamesAReplaceLeft) {
  TempDir tmp;
  const auto outside = tmp.file("outside/secret", "kept");
  for (const char* name :
       {".launcher.json.a1B2c3", ".launcher.json.zzzzzz", "launcher.json", ".launcher.json.abc",
        ".launcher.json.a1B2c", ".launcher.json.a-b2c3", "x.part.Ab12cd", "x.part.A", "y.map"}) {
    tmp.file(fs::path("dir") / name, "x");
  }
  fs::create_symlink(outside, tmp / "dir/.launcher.json.LiNk00");
  tmp.dir("dir/.launcher.json.folder");
  // Three match: a1B2c3, zzzzzz and the link LiNk00. "folder" is six letters but names a folder,
  // a-b2c3 holds '-', and abc and a1B2c are too short.
  EXPECT_EQ(remove_temp_leftovers(tmp / "dir", ".launcher.json.", ""), 3u);
  // With an empty start and the end ".part.", x.part.Ab12cd matches; x.part.A has 8 characters,
  // fewer than the required 12.
  EXPECT_EQ(remove_temp_leftovers(tmp / "dir", "", ".part."), 1u);
  EXPECT_EQ(names_in(tmp / "dir"),
            (std::vector<std::string>{".launcher.json.a-b2c3", ".launcher.json.a1B2c",
                                      ".launcher.json.abc", ".launcher.json.folder",
                                      "launcher.json", "x.part.A", "y.map"}));
  EXPECT_EQ(read_all(outside), "kept");
  EXPECT_EQ(remove_temp_leftovers(tmp / "missing", ".launcher.json.", ""), 0u);
}

TEST(WriteChosenFile, WritesTheBytesAndReportsFailures) {
  TempDir tmp;
  write_chosen_file(tmp / "kestrel-1.json", "{}");
  EXPECT_EQ(read_all(tmp / "kestrel-1.json"), "{}");
  // open fails with ENOENT when a parent folder is missing.
  EXPECT_EQ(error_of([&] { write_chosen_file(tmp / "no/such/folder/x.json", "{}"); }),
            "No such file or directory");
}

TEST(LogFile, RotatesThePreviousLogAndWritesWholeLines) {
  TempDir tmp;
  const auto log = tmp.file("engine.log", "first run\n");
  {
    LogFile file(log, tmp / "engine.previous.log");
    ASSERT_TRUE(file.is_open());
    file.write_line("one");
    file.write_line("two");
  }
  EXPECT_EQ(read_all(log), "one\ntwo\n");
  EXPECT_EQ(read_all(tmp / "engine.previous.log"), "first run\n");
  // With the folder missing, the ignored rename and the failed open leave the log closed, and
  // write_line drops the line without throwing.
  LogFile nowhere(tmp / "no/such/engine.log", tmp / "no/such/engine.previous.log");
  EXPECT_FALSE(nowhere.is_open());
  nowhere.write_line("dropped");
}

}  // namespace
}  // namespace kest
