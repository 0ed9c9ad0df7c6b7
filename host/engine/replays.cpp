/*
 * Stores one replay per game as "<game id>.json" in the data folder's "replays" subfolder and
 * moves replay data in and out through gzip. collect_replay copies the largest JSON file of a
 * source folder to its destination and then trims that folder to its newest entries.
 * kest_read_replay hands a stored replay back gzip-compressed. Both decompression forms share one
 * streaming routine with a size limit.
 */
#include "engine/replays.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <utility>
#include <vector>

#include "engine/names.h"

namespace kest {

namespace fs = std::filesystem;

fs::path replay_destination(const HostFolders& folders, const std::string& game_id) {
  // The id is checked before it becomes part of a path, so "../x" throws rather than reaching
  // outside the folder.
  check_game_id(game_id);
  return data_subfolder(folders, "replays") / (game_id + ".json");
}

void collect_replay(const fs::path& source, const fs::path& destination, std::size_t keep) {
  std::error_code ec;
  std::optional<fs::path> largest;
  std::uintmax_t largest_size = 0;
  // A folder that cannot be listed, or an error while listing, ends the search without an error;
  // when no JSON file is found, nothing is copied.
  for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    std::error_code size_ec;
    std::uintmax_t size = it->file_size(size_ec);
    // A size that cannot be read counts as zero, so such a file still wins when nothing larger is
    // listed after it.
    if (size_ec) size = 0;
    // Among equal sizes the one listed later wins.
    if (!largest || size >= largest_size) {
      largest = it->path();
      largest_size = size;
    }
  }
  if (!largest) return;
  try {
    // Replaced whole through a fresh temporary file: a link planted at the destination is
    // replaced, never written through.
    replace_file(destination, as_text(read_file(*largest)),
                 "." + destination.filename().native() + ".");
  } catch (const EngineError&) {
    // A failed copy also skips the trimming below.
    return;
  }

  std::vector<std::pair<fs::file_time_type, fs::path>> kept;
  // Every entry counts, including directories and other files; an entry whose time cannot be read
  // is neither counted nor removed.
  for (fs::directory_iterator it(destination.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code time_ec;
    const auto time = it->last_write_time(time_ec);
    if (!time_ec) kept.emplace_back(time, it->path());
  }
  if (kept.size() <= keep) return;
  // The pairs sort by write time, oldest first, and by path among equal times.
  std::sort(kept.begin(), kept.end());
  // Removes all but the last keep entries: with keep 3 and five entries, the two oldest go.
  // remove_all takes directories whole, and its failures are ignored.
  for (std::size_t i = 0; i + keep < kept.size(); ++i) {
    std::error_code rm_ec;
    fs::remove_all(kept[i].second, rm_ec);
  }
}

ByteVector gzip(const ByteVector& data) {
  z_stream zs{};
  // 15 + 16: a gzip wrapper whose header zlib leaves without name, comment or time.
  if (deflateInit2(&zs, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw EngineError("cannot start gzip compression");
  }
  // The bound plus slack lets one deflate call with Z_FINISH complete the stream; if it does not,
  // rc is not Z_STREAM_END and an error is thrown.
  ByteVector out(deflateBound(&zs, data.size()) + 32);
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const std::size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw EngineError("gzip compression failed");
  out.resize(produced);
  return out;
}

void inflate_gzip(const ByteVector& data, std::size_t limit,
                  const std::function<void(std::string_view)>& sink) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) throw EngineError("cannot start gzip decompression");
  // Frees the inflate state on every exit, including a throw from sink.
  struct End {
    z_stream* zs;
    ~End() { inflateEnd(zs); }
  } end{&zs};
  zs.next_in = const_cast<Bytef*>(data.data());
  zs.avail_in = static_cast<uInt>(data.size());
  std::size_t total = 0;
  std::array<char, 65536> buffer{};
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buffer.data());
    zs.avail_out = static_cast<uInt>(buffer.size());
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const std::size_t got = buffer.size() - zs.avail_out;
    // total never exceeds limit, so limit - total cannot wrap. Example: with limit 100, total 90
    // and got 20, 20 > 10 throws before sink sees the piece.
    if (got > limit - total) throw EngineError("replay too large");
    total += got;
    if (got > 0) sink(std::string_view(buffer.data(), got));
    // Stops at the end of the first gzip member; any input after it is not read.
    if (rc == Z_STREAM_END) return;
    // Running out of input before the stream's end means the data was cut short.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) throw EngineError("unexpected end of gzip data");
    if (rc != Z_OK) {
      throw EngineError(zs.msg != nullptr ? std::string("invalid gzip data: ") + zs.msg
                                          : "invalid gzip data");
    }
  }
}

ByteVector gunzip(const ByteVector& data, std::size_t limit) {
  ByteVector out;
  inflate_gzip(data, limit, [&out](std::string_view piece) {
    out.insert(out.end(), piece.begin(), piece.end());
  });
  return out;
}

void gunzip_to_file(const ByteVector& data, const fs::path& path, std::size_t limit) {
  OutputFile file(path);
  inflate_gzip(data, limit, [&file](std::string_view piece) { file.write(piece); });
  // Reached only after the whole stream was written; a throw skips this call.
  file.close();
}

std::optional<ByteVector> kest_read_replay(const HostFolders& folders, const std::string& game_id) {
  // This call is outside the try, so a bad game id or a folder error propagates, while a missing
  // or unreadable file gives nothing.
  const fs::path file = replay_destination(folders, game_id);
  ByteVector raw;
  try {
    raw = read_file(file);
  } catch (const EngineError&) {
    return std::nullopt;
  }
  return gzip(raw);
}

}  // namespace kest
