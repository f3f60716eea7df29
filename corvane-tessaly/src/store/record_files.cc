/*
 * Reads and writes record files as plain text, which the header's templates decode and encode.
 * Listing goes through the single-file read, so both treat a vanished file alike; writing picks a
 * staging prefix and leaves the replacement of the old file to the durable-write routine.
 */
#include "corvane-tessaly/src/store/record_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "corvane-base/src/text.h"
#include "corvane-base/src/fs/durable_write.h"
#include "corvane-base/src/fs/file_io.h"
#include "corvane-base/src/fs/os_error.h"

namespace corvane::tessaly {

Result<std::optional<std::string>> read_record_file_text(const std::filesystem::path& path) {
  auto text = read_whole_file(path);
  if (!text) {
    if (text.error().detail() == Detail::not_found) return std::optional<std::string>();
    return fail(std::move(text.error()));
  }
  return std::optional<std::string>(std::move(*text));
}

Result<std::vector<std::pair<std::filesystem::path, std::string>>> list_record_file_texts(
    const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return fail(os_error(ec));
  std::vector<std::pair<std::filesystem::path, std::string>> out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::filesystem::path& path = it->path();
    // A staging file of "a.json" starts with ".a.json." and ends in hex digits, so its extension
    // is not ".json" and it is not listed.
    if (path.extension() != ".json" || path.filename() == ".json") continue;
    CORVANE_ASSIGN_OR_RETURN(std::optional<std::string> text, read_record_file_text(path));
    if (text) out.emplace_back(path, std::move(*text));
  }
  // A failed increment yields the end iterator, so the loop just stops; without this check a
  // partial list would look complete.
  if (ec) return fail(os_error(ec));
  return out;
}

std::string record_file_staging_prefix(const std::filesystem::path& path) {
  std::string name = path.filename().native();
  if (name.empty() || !is_valid_utf8(name)) name = "record";
  return fmt::format(".{}.", name);
}

Status write_record_file_text(const std::filesystem::path& path, std::string_view label, std::string_view text) {
  // A bare "a.json" has an empty parent and is refused; "./a.json" is accepted.
  if (path.parent_path().empty()) return fail(fmt::format("{} path has no parent", label));
  const std::string prefix = record_file_staging_prefix(path);
  auto written = write_file_durably(path, text, {.staging_prefix = prefix, .create_parent_directories = true});
  if (!written) return fail(std::move(written.error()));
  return {};
}

}  // namespace corvane::tessaly
