// Generated trajectory corpora for the import bench: files shaped like real
// agent logs rather than copies of one small sample.
//
// Each file's size is drawn log-uniformly between 16 KiB and 4 MiB; a file
// holds one trajectory of many steps (messages, reasoning, tool calls and
// their outputs), and about 5% of the tool outputs are large (64-256 KiB).
// The text is drawn from a word list, so it compresses about as well as
// prose and code do. Generation is deterministic for a given seed.
#pragma once

#include <cstdint>
#include <filesystem>

namespace corvane::bench {

enum class CorpusShape {
  atif,         // one ATIF JSON document per file
  claude_code,  // one Claude Code session (JSON Lines) per file
};

// Writes files under `dir` (in subdirectories of 1000) until at least
// `bytes` are written; returns the bytes written.
std::uint64_t generate_realistic_corpus(const std::filesystem::path& dir, CorpusShape shape, std::uint64_t bytes,
                                        std::uint64_t seed);

}  // namespace corvane::bench
