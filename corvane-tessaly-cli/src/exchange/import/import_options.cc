/*
 * Turns the raw command-line values of an import into checked settings, a Dataset path and a
 * bounded byte buffer. check_import_options settles the mode through import_mode_from_flags before
 * it judges the duplicate and confirmation options, because both depend on that mode. A derived
 * Dataset path joins the cleaned input name to the configured default directory. Each refusal
 * comes back as a failed Result, so a caller must test it before using the value.
 */
#include "corvane-tessaly-cli/src/exchange/import/import_options.h"

#include <array>
#include <filesystem>

#include <fmt/format.h>

#include "corvane-base/src/utf8.h"
#include "corvane-tessaly-cli/src/errors.h"
#include "corvane-tessaly-cli/src/settings/references.h"

namespace corvane::tessaly_cli {

Result<ImportMode> import_mode_from_flags(bool replace, bool append) {
  if (replace && append) return fail("--replace and --append cannot be combined");
  if (replace) return ImportMode::replace;
  if (append) return ImportMode::append;
  return ImportMode::create;
}

Result<CheckedImportOptions> check_import_options(const ImportArgs& args) {
  CheckedImportOptions checked;
  checked.stdin_input = args.from == "-";
  if (args.max_input_bytes == 0) return fail("--max-input-bytes must be greater than zero");
  checked.max_input_bytes = args.max_input_bytes;
  if (args.stream && !checked.stdin_input) return fail("--stream requires --from -");
  if (checked.stdin_input && args.format == ImportFormat::auto_detect) {
    return fail("stdin import requires an explicit --input-format");
  }
  // A suggestion only matters while the format is still to be detected, so a forced format
  // excludes it, and it must itself name a concrete format.
  if (args.suggested_format) {
    if (args.format != ImportFormat::auto_detect) return fail("--suggested-format is only valid with --format auto");
    if (*args.suggested_format == ImportFormat::auto_detect) return fail("--suggested-format cannot be auto");
    if (*args.suggested_format == ImportFormat::compact_jsonl) {
      return fail("--suggested-format cannot be compact-jsonl; pass --format compact-jsonl instead");
    }
  }
  // Must precede the next three checks, which compare against the settled mode.
  CORVANE_ASSIGN_OR_RETURN(checked.mode, import_mode_from_flags(args.replace, args.append));
  if (args.on_duplicate && checked.mode != ImportMode::append) {
    return fail("--on-duplicate is only valid with --append");
  }
  if (checked.mode == ImportMode::replace && checked.stdin_input && !args.yes) {
    return fail("stdin replace import requires --yes because stdin carries the import data");
  }
  if (args.yes && checked.mode != ImportMode::replace) return fail("--yes is only valid with --replace");
  // The option stays optional until here so that the check above can tell an explicit choice from
  // the default.
  checked.on_duplicate = args.on_duplicate.value_or(OnDuplicate::suffix);
  return checked;
}

Result<std::string> derive_import_dataset_name(std::string_view input) {
  // Trailing slashes go first because the file name of a path like "runs/" is empty; a lone "/" is
  // kept and then refused below.
  std::string_view trimmed = input;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::filesystem::path path{std::string(trimmed)};
  std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) {
    return fail("import input must have a UTF-8 file name");
  }
  // The order matters: "run.actf.json" loses both endings and becomes "run", while "run.json.actf"
  // loses only ".actf".
  if (name.ends_with(".json")) name.resize(name.size() - 5);
  if (name.ends_with(".actf")) name.resize(name.size() - 5);
  // Searches from the start after each replacement, so longer runs shrink too: "a---b" becomes
  // "a--b", then "a-b".
  for (std::size_t at = name.find("--"); at != std::string::npos; at = name.find("--")) name.replace(at, 2, "-");
  const std::size_t first = name.find_first_not_of('-');
  // Also catches a name emptied by the steps above, such as ".json".
  if (first == std::string::npos) return fail("cannot derive Dataset name from import input");
  name = name.substr(first, name.find_last_not_of('-') - first + 1);
  return name;
}

Result<std::string> derive_import_dataset(const ImportArgs& args, std::string_view input,
                                          const std::optional<std::string>& config) {
  if (args.from == "-") return fail("stream import requires an explicit --output Dataset");
  CORVANE_ASSIGN_OR_RETURN(std::string name, derive_import_dataset_name(input));
  CORVANE_ASSIGN_OR_RETURN(std::string base, settings::resolve_default_dataset(config));
  // The join below is a file system path join, so a base written as a URL is refused before it can
  // be mangled.
  if (base.find("://") != std::string::npos) return fail("configured default Dataset must be a local directory");
  return (std::filesystem::path(base) / name).string();
}

Result<std::string> read_bounded_input(Reader& reader, std::optional<std::uint64_t> limit, std::string_view label) {
  std::string bytes;
  std::array<char, 1 << 16> buffer{};
  while (true) {
    std::size_t want = buffer.size();
    if (limit) {
      // Allows one byte beyond the limit, which tells an input of exactly the limit from a longer
      // one. With a limit of 10, the eleventh byte brings room to 0 and ends the loop without
      // reading the rest.
      const std::uint64_t room = *limit + 1 - bytes.size();
      if (room == 0) break;
      want = static_cast<std::size_t>(std::min<std::uint64_t>(room, buffer.size()));
    }
    auto got = reader.read(std::span<char>(buffer.data(), want));
    if (!got) return fail(std::move(got).error().context(fmt::format("read {}", label)));
    if (*got == 0) break;
    bytes.append(buffer.data(), *got);
  }
  if (limit && bytes.size() > *limit) {
    return fail(cli_boundary_error(ErrorKind::resource_exhausted,
                                   fmt::format("{} exceeds max_input_bytes limit of {}", label, *limit)));
  }
  if (bytes.empty()) return fail(cli_boundary_error(ErrorKind::invalid_request, fmt::format("{} is empty", label)));
  return bytes;
}

std::string render_byte_size(std::uint64_t bytes) {
  constexpr double kKiB = 1024.0;
  if (bytes < 1024) return fmt::format("{}B", bytes);
  const double value = static_cast<double>(bytes);
  if (value >= kKiB * kKiB * kKiB) return fmt::format("{:.1f}GiB", value / (kKiB * kKiB * kKiB));
  if (value >= kKiB * kKiB) return fmt::format("{:.1f}MiB", value / (kKiB * kKiB));
  return fmt::format("{:.1f}KiB", value / kKiB);
}

// The return after the switch covers a value outside the listed enumerators, which the enum's type
// can still hold.
std::string_view import_layout_response_name(ImportLayout layout) {
  switch (layout) {
    case ImportLayout::preserve: return "preserve";
    case ImportLayout::storyline: return "storyline-lance";
    case ImportLayout::compact_jsonl: return "compact-jsonl";
  }
  return "preserve";
}

std::string_view import_format_option_name(ImportFormat format) {
  // The enumerator's number is the index, so the name table must keep the order of ImportFormat.
  return kImportFormatNames[static_cast<std::size_t>(format)];
}

}  // namespace corvane::tessaly_cli
