// The one-byte code naming a trajectory or storage format, and its printed
// identifier. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::tessaly {

enum class SourceFormat : std::uint8_t {
  canonical_event = 0,
  storyline = 1,
  storyline_lance = 2,
  agenticmd = 3,
  atif = 4,
  openai_msg = 5,
  actf = 6,
  codex = 7,
  claude_code = 8,
};

// "canonical-event", "storyline", "storyline-lance", "agenticmd", "atif",
// "openai-msg", "actf", "codex", "claude-code".
constexpr std::string_view source_format_identifier(SourceFormat format) {
  switch (format) {
    case SourceFormat::canonical_event: return "canonical-event";
    case SourceFormat::storyline: return "storyline";
    case SourceFormat::storyline_lance: return "storyline-lance";
    case SourceFormat::agenticmd: return "agenticmd";
    case SourceFormat::atif: return "atif";
    case SourceFormat::openai_msg: return "openai-msg";
    case SourceFormat::actf: return "actf";
    case SourceFormat::codex: return "codex";
    case SourceFormat::claude_code: return "claude-code";
  }
  return "unknown";
}

// The format whose identifier is `identifier`, or nullopt.
constexpr std::optional<SourceFormat> source_format_from_identifier(std::string_view identifier) {
  for (std::uint8_t code = 0; code <= 8; ++code) {
    auto format = static_cast<SourceFormat>(code);
    if (source_format_identifier(format) == identifier) return format;
  }
  return std::nullopt;
}

}  // namespace corvane::tessaly
