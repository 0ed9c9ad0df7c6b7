#pragma once

// Replays: the kept replay of each online game under its game id, at most 20 kept, handed to the
// page gzip-compressed; playback input is decompressed again.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/files.h"
#include "engine/folders.h"

namespace kest {

inline constexpr std::size_t kKeptReplays = 20;
// Playback refuses data that would inflate beyond this, so a small upload cannot fill the disk.
inline constexpr std::size_t kReplayInflateLimit = 256u * 1024 * 1024;

// The path of game `game_id`'s kept replay: "invalid game id", or the failure to create the
// replays folder.
std::filesystem::path replay_destination(const HostFolders& folders, const std::string& game_id);

// Copies the largest ".json" file of `source` to `destination`, then trims the destination's
// folder to the 20 newest entries. Never fails: a problem only means nothing is kept.
void collect_replay(const std::filesystem::path& source, const std::filesystem::path& destination,
                    std::size_t keep = kKeptReplays);

// gzip at level 9 with no name, comment or time in the header.
ByteVector gzip(const ByteVector& data);

// One gzip member inflated piece by piece into `sink`, refused with "replay too large" as soon as
// the output passes `limit`. Throws EngineError with the decoder's message.
void inflate_gzip(const ByteVector& data, std::size_t limit,
                  const std::function<void(std::string_view)>& sink);

// One gzip member inflated whole.
ByteVector gunzip(const ByteVector& data, std::size_t limit = kReplayInflateLimit);

// One gzip member inflated into a new file of a run's folder, as it goes: a replay that would pass
// the limit is refused without first being written whole.
void gunzip_to_file(const ByteVector& data, const std::filesystem::path& path,
                    std::size_t limit = kReplayInflateLimit);

// `kest_read_replay`: the kept replay compressed, or nothing when there is none.
std::optional<ByteVector> kest_read_replay(const HostFolders& folders, const std::string& game_id);

}  // namespace kest
