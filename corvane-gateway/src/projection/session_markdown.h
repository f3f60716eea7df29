// Helpers of the per-session projections of captured calls: the session's
// Markdown file (stamped with the client's identity on first write),
// count-tokens requests told apart from model calls, and durations for humans.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/value.h"
#include "corvane-tessaly/src/formats/event_record.h"
#include "corvane-tessaly/src/formats/storyline/storyline_document.h"

namespace corvane::gateway {

// The identity of the client process behind a captured session.
struct SessionClientMeta {
  std::string peer;
  std::uint16_t peer_port = 0;
  std::uint32_t pid = 0;        // 0 when unknown
  std::string command;          // empty when unknown
  std::optional<std::string> machine_fp;
  bool operator==(const SessionClientMeta&) const = default;
};
// The JSON object form: peer, peer_port, pid, command, then machine_fp when set.
json::Value session_client_meta_value(const SessionClientMeta& meta);

// Looks up a session's client identity, given the directory three levels
// above a Markdown file and the file's own directory.
using SessionClientReader = std::function<Result<std::optional<SessionClientMeta>>(
    const std::filesystem::path& root, const std::filesystem::path& file_dir)>;
// The default reader: the "client" mapping of "session-meta.yaml" in the
// file's directory; nothing when that file does not exist.
Result<std::optional<SessionClientMeta>> read_session_client_meta(const std::filesystem::path& root,
                                                                   const std::filesystem::path& file_dir);

// Upserts the block of `turn` (identified by `edit_key`) into the session's
// Markdown file, owner-only permissions. On the first write (no file yet) the
// client identity, when the reader finds one, is stored in the document
// agent's extra under "client"; an extra that is neither an object nor absent
// fails with "Storyline agent.extra must be an object". Not thread-safe per
// file: the caller serialises writes of one session.
Status write_session_markdown(const std::filesystem::path& path, const tessaly::StorylineDocument& document,
                              const tessaly::StorylineTurn& turn, std::string_view edit_key,
                              const SessionClientReader& reader = read_session_client_meta);

// A captured "llm.request" whose payload names the count_tokens protocol or path.
bool is_count_tokens_request(const tessaly::EventRecord& record);

// "59s", "1m0s", "1h", "1h1m".
std::string format_duration_text(std::uint64_t seconds);

}  // namespace corvane::gateway
