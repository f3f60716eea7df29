// The layout of a Storyline root: its normalised form, generation names,
// table locations, and the small helpers every Storyline store operation
// shares (SQL IN lists, the content-column catalogue, clean-up folding and
// the transient-failure test).
//
// A root holds `CURRENT`, generations/<gen>/{runs,steps,tool_calls}.lance,
// objects.lance and, on local disk, .storyline-write.lock. Every function is
// pure and thread safe except that new_storyline_generation_name reads the
// clock, the process id and the process-wide sequence counter.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/store/io_gate/transient_errors.h"
#include "corvane-tessaly/src/formats/storyline/control_records.h"

namespace corvane::tessaly {

using Uint128 = unsigned __int128;

// Trims, drops trailing '/' (keeping "scheme://" and a lone "/") and parses
// the result as a Dataset location; returns its location text. Blank fails
// with "Storyline Lance root must not be empty"; parse errors pass unchanged.
Result<std::string> normalize_storyline_root(std::string_view root);
// The text before the first "://", or "file" when there is none.
std::string_view storyline_root_scheme(std::string_view root);
// True for a URI whose scheme is neither "file" nor "file+uring".
bool is_remote_root(std::string_view root);
// `base` with each component appended, exactly one '/' at every joint.
std::string join_storyline_path(std::string_view base, std::span<const std::string_view> components);
std::string join_storyline_path(std::string_view base, std::initializer_list<std::string_view> components);

// The next value of the process-wide counter shared by generation names and
// CURRENT temporaries (starts at 0).
std::uint64_t next_storyline_process_sequence();
// "gen-<unix ns>-<pid>-<sequence>": unique within the process.
std::string new_storyline_generation_name();
// Fails with "invalid Storyline generation name '{}'" unless the name is
// non-empty, not "." or "..", has no '/' or '\\', and starts with "gen-".
Status validate_storyline_generation_name(std::string_view name);
// The creation time (Unix ns) of a generated name; nullopt for other shapes.
std::optional<Uint128> storyline_generation_created_at(std::string_view name);
// "generations/<generation>": the root-relative key of a generation directory.
std::string storyline_generation_key(std::string_view generation);
// True when `key` does not end in '/'.
bool is_file_key(std::string_view key);

// Locations and pinned versions of one generation or committed snapshot.
struct StorylineTablePaths {
  std::string generation;
  std::string table_generation;
  std::string runs_uri;
  std::string steps_uri;
  std::string tool_calls_uri;
  std::string objects_uri;
  std::optional<StorylineProjectionLineage> projection;
  std::uint64_t runs_version = 0;
  std::uint64_t steps_version = 0;
  std::uint64_t tool_calls_version = 0;
  std::uint64_t objects_version = 0;

  // A fresh generation under `root` (already normalised): no projection,
  // every version 0.
  static StorylineTablePaths for_generation(std::string_view root, std::string_view generation);
  bool operator==(const StorylineTablePaths&) const = default;
};
// The snapshot a committed pointer names: locations of its table_generation,
// its generation name, projection and four versions.
StorylineTablePaths storyline_paths_for_pointer(std::string_view root, const StorylineSnapshotPointer& pointer);

// "<column> IN ('a', 'b''c')": literals quoted, quotes doubled, sorted.
std::string sql_in_list(std::string_view column, const std::set<std::string>& values);
std::string document_id_in_list(const std::set<std::string>& values);

// One column whose cells may move to the content store.
struct StorylineContentColumn {
  std::string_view name;
  bool json = false;  // JSON-valued, else text
};
// The catalogue of table kind 0 (runs), 1 (steps) or 2 (tool_calls).
std::span<const StorylineContentColumn> storyline_content_columns(int table_kind);
// Its names; runs has "unknown_fields" appended.
std::vector<std::string> storyline_content_column_names(int table_kind);

// With no failures `outcome` passes; otherwise "Storyline cleanup also
// failed: <failures joined by "; ">" becomes its outer context, or the
// error when it was a success.
template <class T>
Result<T> merge_cleanup_failures(Result<T> outcome, const std::vector<std::string>& failures);
Error cleanup_failure_error(const std::vector<std::string>& failures);
std::string join_cleanup_failures(const std::vector<std::string>& failures);

// A not-found failure: Detail::not_found or kind not_found anywhere in it.
bool is_not_found_store_error(const Error& error);

// Returns the publication output; a missing one fails with "non-create
// Storyline publication reported nonempty output".
template <class T>
Result<T> expect_storyline_publication_output(std::optional<T> output) {
  if (!output) return fail("non-create Storyline publication reported nonempty output");
  return std::move(*output);
}

template <class T>
Result<T> merge_cleanup_failures(Result<T> outcome, const std::vector<std::string>& failures) {
  if (failures.empty()) return outcome;
  std::string message = "Storyline cleanup also failed: " + join_cleanup_failures(failures);
  if (!outcome) return fail(std::move(outcome).error().context(std::move(message)));
  return fail(Error(std::move(message)));
}

}  // namespace corvane::tessaly
