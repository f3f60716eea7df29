// What `tessaly import` accepts before any trajectory is read: the option
// cross-checks in their fixed order, the import mode, the Dataset name derived
// when `--to` is omitted, and the bounded read of standard input.
//
// Pure except derive_import_dataset (reads the settings file) and
// read_bounded_input (reads the reader). Thread safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-tessaly-cli/src/cli/args.h"
#include "corvane-tessaly-cli/src/io.h"

namespace corvane::tessaly_cli {

enum class ImportMode : std::uint8_t { create, append, replace };

struct CheckedImportOptions {
  bool stdin_input = false;
  std::optional<std::uint64_t> max_input_bytes;  // absent: unlimited
  ImportMode mode = ImportMode::create;
  OnDuplicate on_duplicate = OnDuplicate::suffix;
};

// The checks in their order; the first failure is returned (no error kind).
Result<CheckedImportOptions> check_import_options(const ImportArgs& args);

Result<ImportMode> import_mode_from_flags(bool replace, bool append);

// The Dataset name taken from the input's last path component: ".json" then
// ".actf" removed, "--" collapsed, '-' trimmed at both ends.
Result<std::string> derive_import_dataset_name(std::string_view input);
// The default Dataset directory joined with derive_import_dataset_name.
Result<std::string> derive_import_dataset(const ImportArgs& args, std::string_view input,
                                          const std::optional<std::string>& config);

// Reads `reader` to its end under `limit`: more than `limit` bytes fail with
// resource_exhausted "{label} exceeds max_input_bytes limit of {limit}" (at
// most limit + 1 bytes are read); nothing fails with invalid_request
// "{label} is empty"; a read error gets the context "read {label}".
Result<std::string> read_bounded_input(Reader& reader, std::optional<std::uint64_t> limit, std::string_view label);

// "512B", "1.5KiB", "3.0MiB", "2.0GiB".
std::string render_byte_size(std::uint64_t bytes);

// "preserve", "storyline-lance", "compact-jsonl".
std::string_view import_layout_response_name(ImportLayout layout);
// "auto", "atif", ... as the option spells it.
std::string_view import_format_option_name(ImportFormat format);

}  // namespace corvane::tessaly_cli
