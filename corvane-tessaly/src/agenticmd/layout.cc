/*
 * Maps a Storyline identity to the Markdown file that holds it. Names are derived from the trimmed
 * identity alone, so the same identity leads to the same canonical path on every run. The lookup
 * behind markdown_path_for_identity tries the canonical name, then the legacy name, then the file
 * named after the run directory, and falls back to the canonical path for a file still to be
 * created. Agent identities stop after the canonical name.
 */
#include "corvane-tessaly/src/agenticmd/layout.h"

#include <fmt/format.h>

#include "corvane-base/src/hash/blake3.h"
#include "corvane-base/src/text.h"
#include "corvane-base/src/utf8.h"

namespace corvane::tessaly {

namespace agenticmd_layout_impl {

bool kept_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// '~' is not a kept byte, so it is escaped too ("~7E") and two different texts never escape to the
// same form. The escape works on bytes: "é" becomes "~C3~A9".
std::string escaped_form(unsigned char c) {
  return kept_byte(c) ? std::string(1, static_cast<char>(c)) : fmt::format("~{:02X}", c);
}

bool regular_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace agenticmd_layout_impl

using namespace agenticmd_layout_impl;

std::string agenticmd_file_stem(std::string_view identity) {
  std::string_view id = trim_unicode_whitespace(identity);
  if (id.empty()) return "session";
  std::string full;
  for (unsigned char c : id) full += escaped_form(c);
  if (full.size() <= 128) return full;
  std::string suffix = "~h" + hash::blake3_hex(id).substr(0, 16);
  std::string prefix;
  // At most 110 + 2 + 16 = 128 bytes come out. The cut falls between whole forms: 50 slashes
  // escape to 150 bytes, 36 of them (108 bytes) are kept because a 37th would reach 111, and the
  // stem ends up 126 bytes long.
  for (unsigned char c : id) {
    std::string form = escaped_form(c);
    if (prefix.size() + form.size() > 110) break;
    prefix += form;
  }
  return prefix + suffix;
}

std::string agenticmd_file_name(std::string_view identity) { return agenticmd_file_stem(identity) + ".md"; }

std::filesystem::path agenticmd_canonical_path(const std::filesystem::path& directory, std::string_view identity) {
  return directory / agenticmd_file_name(identity);
}

bool is_agent_identity(std::string_view identity) {
  std::string_view id = trim_unicode_whitespace(identity);
  if (!id.starts_with("agent-") || id.size() == 6) return false;
  for (unsigned char c : id.substr(6)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return false;
  }
  return true;
}

std::string agenticmd_legacy_stem(std::string_view identity) {
  std::string_view id = trim_unicode_whitespace(identity);
  std::string out;
  for (std::size_t i = 0; i < id.size() && out.size() < 128;) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    if (kept_byte(c)) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // One "_" per character (an ill-formed byte counts as one).
    out += '_';
    i += utf8_decode_at(id, i).length;
  }
  if (out.empty()) return "session";
  return out;
}

std::optional<std::filesystem::path> run_directory_markdown_path(const std::filesystem::path& directory) {
  std::string name = directory.filename().string();
  // A trailing slash leaves filename() empty: for "runs/run-7/" the name comes from the parent
  // path as "run-7".
  if (name.empty()) name = directory.parent_path().filename().string();
  if (!is_valid_utf8(name) || !name.starts_with("run-")) return std::nullopt;
  auto candidate = directory / agenticmd_file_name(name);
  if (regular_file(candidate)) return candidate;
  return std::nullopt;
}

std::optional<std::filesystem::path> find_existing_markdown_path(const std::filesystem::path& directory,
                                                                 std::string_view identity) {
  auto canonical = agenticmd_canonical_path(directory, identity);
  if (regular_file(canonical)) return canonical;
  // An agent identity is never given the legacy or the run directory's file, which could belong to
  // another identity.
  if (is_agent_identity(identity)) return std::nullopt;
  auto legacy = directory / (agenticmd_legacy_stem(identity) + ".md");
  if (legacy != canonical && regular_file(legacy)) return legacy;
  return run_directory_markdown_path(directory);
}

std::filesystem::path markdown_path_for_identity(const std::filesystem::path& directory, std::string_view identity) {
  if (auto existing = find_existing_markdown_path(directory, identity)) return *existing;
  return agenticmd_canonical_path(directory, identity);
}

}  // namespace corvane::tessaly
