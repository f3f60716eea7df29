/*
 * Turns paths, location texts and file metadata into the strings and revisions recorded for
 * Sources, with no state shared between calls. Relative names are worked out on the path text
 * alone, whereas canonical paths, fingerprints and modification times ask the file system.
 * Timestamps of local files and of stored objects both go through rfc3339_from_unix, so they have
 * the same form and the same rule for times that cannot be shown.
 */
#include "corvane-tessaly/src/store/catalog/discovery/source_paths.h"

#include <sys/stat.h>

#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "corvane-base/src/hash/blake3.h"
#include "corvane-base/src/utf8.h"
#include "corvane-tessaly/src/store/location.h"

namespace corvane::tessaly {
namespace source_paths_detail {

// 10000-01-01T00:00:00Z: the calendar arithmetic below covers the times before it.
constexpr std::int64_t kYear10000 = 253402300800;

bool valid_utf8(std::string_view text) { return is_valid_utf8(text); }

// Writes the low byte first, so the hash does not depend on the machine's byte order: 258 in 8
// bytes is fed as 2, 1 and six zeros. `bytes` must not exceed 16, the size of the buffer.
void feed_le(hash::Blake3Hasher& hasher, std::uint64_t value, int bytes) {
  std::uint8_t buffer[16] = {};
  for (int i = 0; i < bytes && i < 8; ++i) buffer[i] = static_cast<std::uint8_t>(value >> (8 * i));
  hasher.update(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(bytes)));
}

}  // namespace source_paths_detail

using source_paths_detail::feed_le;
using source_paths_detail::valid_utf8;

// Compares whole path components, not characters, so the root /data/set matches
// /data/set/a/b.json, giving a/b.json, but not /data/set2/b.json. Nothing is resolved on disk.
Result<std::string> dataset_relative_source_path(const std::filesystem::path& root, const std::filesystem::path& source,
                                                 bool allow_root) {
  auto root_it = root.begin();
  auto source_it = source.begin();
  for (; root_it != root.end(); ++root_it, ++source_it) {
    if (root_it->empty()) continue;  // a trailing separator of the root
    if (source_it == source.end() || *source_it != *root_it) {
      return fail(fmt::format("make {} relative to {}", path_display_text(source), path_display_text(root)));
    }
  }
  std::string joined;
  bool any = false;
  for (; source_it != source.end(); ++source_it) {
    const std::string name = source_it->native();
    if (name.empty()) continue;  // trailing separator
    // A component such as .. would let the joined name lead out of the root, so it is refused and
    // not normalised away.
    if (name == "." || name == ".." || name == "/" || source_it->has_root_name()) {
      return fail("Dataset source path is not safely relative");
    }
    if (!valid_utf8(name)) return fail("Dataset source path is not UTF-8");
    if (any) joined.push_back('/');
    joined += name;
    any = true;
  }
  if (!any) {
    if (allow_root) return std::string(".");
    return fail("Dataset source path is empty");
  }
  return joined;
}

std::string join_object_path(std::string_view base, std::string_view relative) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (relative.empty()) return std::string(base);
  return fmt::format("{}/{}", base, relative);
}

std::optional<std::string> local_path_from_location_text(std::string_view location) {
  if (location.starts_with("local://")) return std::string(location.substr(8));
  if (location.starts_with("file://")) return std::string(location.substr(7));
  if (location.find("://") != std::string_view::npos) return std::nullopt;
  return std::string(location);
}

std::string path_or_dot(std::string_view path) { return path.empty() ? std::string(".") : std::string(path); }

Result<std::string> canonical_source_path_text(const std::filesystem::path& path) {
  std::error_code ec;
  // The path must exist, as canonical resolves links and dot components on disk; the error_code
  // overload reports a failed lookup without throwing.
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) {
    return fail(Error(Detail::io, ec.message()).context(fmt::format("canonicalize Dataset source {}", path_display_text(path))));
  }
  return path_display_text(canonical);
}

bool is_json_family_extension(std::string_view path) {
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.find_last_of('.');
  // A dot at the start marks a hidden file, not an extension: .json is refused, a/b.JSONL
  // accepted, and b.json.gz refused because only the last extension counts.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name.substr(dot + 1);
  if (!valid_utf8(ext)) return false;
  std::string lower;
  for (char c : ext) lower.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  return lower == "json" || lower == "jsonl" || lower == "ndjson";
}

bool is_lance_dataset_dir(const std::filesystem::path& path) {
  std::string name = path.filename().native();
  if (name.empty()) name = path.parent_path().filename().native();
  auto dot = name.find_last_of('.');
  if (dot != std::string::npos && dot != 0) {
    std::string ext = name.substr(dot + 1);
    for (char& c : ext) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (ext == "lance") return true;
  }
  std::error_code ec;
  return std::filesystem::is_directory(path / "_versions", ec) && !ec;
}

// The fingerprint covers path, size, modification time, device and inode, never the content. A
// change to the order or width of the fields fed here changes the fingerprints. If stat fails, the
// path alone is hashed, so a result still comes back.
std::string local_file_fingerprint(const std::filesystem::path& path) {
  hash::Blake3Hasher hasher;
  hasher.update(path_display_text(path));
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) {
    feed_le(hasher, static_cast<std::uint64_t>(info.st_size), 8);
    if (info.st_mtim.tv_sec >= 0) {
      // Nanoseconds since 1970 outgrow 64 bits in the year 2554, hence the 128-bit product, fed as
      // 16 bytes with the lowest first.
      unsigned __int128 nanos = static_cast<unsigned __int128>(info.st_mtim.tv_sec) * 1000000000u +
                                static_cast<unsigned __int128>(info.st_mtim.tv_nsec);
      std::uint8_t buffer[16];
      for (int i = 0; i < 16; ++i) buffer[i] = static_cast<std::uint8_t>(nanos >> (8 * i));
      hasher.update(std::span<const std::uint8_t>(buffer, 16));
    }
    feed_le(hasher, static_cast<std::uint64_t>(info.st_dev), 8);
    feed_le(hasher, static_cast<std::uint64_t>(info.st_ino), 8);
  }
  auto digest = hasher.finalize();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex = "local:";
  for (std::uint8_t byte : digest) {
    hex.push_back(kHex[byte >> 4]);
    hex.push_back(kHex[byte & 15]);
  }
  return hex;
}

std::optional<std::string> rfc3339_from_unix(std::int64_t seconds, std::uint32_t nanoseconds) {
  if (seconds < 0 || nanoseconds >= 1000000000u) return std::nullopt;
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  if (seconds < source_paths_detail::kYear10000) {
    // The calendar by arithmetic: the C library's conversion loads the time
    // zone files first, even for UTC.
    const std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{seconds / 86400}}};
    year = static_cast<int>(date.year());
    month = static_cast<unsigned>(date.month());
    day = static_cast<unsigned>(date.day());
  } else {
    std::time_t time = static_cast<std::time_t>(seconds);
    std::tm tm {};
    // From the year 10000 on the C library does the conversion; it returns null when the year does
    // not fit its int field, and the caller then gets no time.
    if (::gmtime_r(&time, &tm) == nullptr) return std::nullopt;
    year = static_cast<std::int64_t>(tm.tm_year) + 1900;
    month = static_cast<unsigned>(tm.tm_mon + 1);
    day = static_cast<unsigned>(tm.tm_mday);
  }
  // UTC has no leap seconds: the time of day is the rest of the day's seconds.
  const std::int64_t second_of_day = seconds % 86400;
  // For 1700000000 the day number is 19675, which is 2023-11-14, and the remaining 80000 seconds
  // give 22:13:20.
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day, second_of_day / 3600,
                                 second_of_day / 60 % 60, second_of_day % 60);
  if (nanoseconds != 0) {
    // The fraction takes the shortest of 3, 6 or 9 digits that loses nothing: 5000000 gives .005
    // and 1500000 gives .001500.
    if (nanoseconds % 1000000 == 0) text += fmt::format(".{:03}", nanoseconds / 1000000);
    else if (nanoseconds % 1000 == 0) text += fmt::format(".{:06}", nanoseconds / 1000);
    else text += fmt::format(".{:09}", nanoseconds);
  }
  return text + "+00:00";
}

std::optional<std::string> file_modified_rfc3339(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return rfc3339_from_unix(info.st_mtim.tv_sec, static_cast<std::uint32_t>(info.st_mtim.tv_nsec));
}

std::optional<std::string> object_last_modified_text(const objstore::ObjectMeta& meta) {
  if (!meta.last_modified_unix_ms) return std::nullopt;
  std::int64_t ms = *meta.last_modified_unix_ms;
  // Negative values are refused before the split, as their remainder could be negative and would
  // turn into a huge number once cast to unsigned. 1700000000123 splits into 1700000000 seconds
  // and 123000000 nanoseconds.
  if (ms < 0) return std::nullopt;
  return rfc3339_from_unix(ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1000000u);
}

ObjectSourceRevision object_revision_from_listing(const objstore::ObjectMeta& meta, std::string location) {
  ObjectSourceRevision revision;
  revision.version = meta.version;
  revision.etag = meta.etag;
  revision.size_bytes = meta.content_length;
  // An absent or unusable time becomes an empty string here, not a missing value.
  revision.last_modified = object_last_modified_text(meta).value_or("");
  revision.location = std::move(location);
  return revision;
}

}  // namespace corvane::tessaly
