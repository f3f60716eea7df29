// AgenticMD file names: one Markdown file per Storyline identity, named by a
// stem that is safe as one path component, at most 128 bytes long and stable
// across runs, plus the lookup of files written under the older naming rule
// or named after a run directory.
//
// Pure functions except the lookups, which only test for existing regular
// files; none fails (a file-system error counts as no file). Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::tessaly {

// Letters, digits, "-", "." and "_" kept; every other byte "~XX"; longer than
// 128 bytes: at most 110 escaped bytes + "~h" + 16 hex digits of BLAKE3 of the
// trimmed identity. Empty identity: "session".
std::string agenticmd_file_stem(std::string_view identity);
std::string agenticmd_file_name(std::string_view identity);
std::filesystem::path agenticmd_canonical_path(const std::filesystem::path& directory, std::string_view identity);
// "agent-" followed by one or more letters, digits, "-" or "_".
bool is_agent_identity(std::string_view identity);
// The older stem: other characters as one "_" each, cut at 128 bytes.
std::string agenticmd_legacy_stem(std::string_view identity);
std::optional<std::filesystem::path> find_existing_markdown_path(const std::filesystem::path& directory,
                                                                 std::string_view identity);
std::optional<std::filesystem::path> run_directory_markdown_path(const std::filesystem::path& directory);
std::filesystem::path markdown_path_for_identity(const std::filesystem::path& directory, std::string_view identity);

}  // namespace corvane::tessaly
