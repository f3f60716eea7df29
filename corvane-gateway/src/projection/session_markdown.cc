/*
 * Writes a session's Markdown file and, when that file is new, adds the client's identity to a
 * copy of the document before rendering it. The identity comes from a replaceable reader, by
 * default one that parses a YAML file beside the Markdown file, and is stored in the JSON form
 * built by session_client_meta_value. Two independent helpers recognise count-tokens requests and
 * format durations.
 */
#include "corvane-gateway/src/projection/session_markdown.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "corvane-gateway/src/gateway/endpoint_kind.h"
#include "corvane-tessaly/src/agenticmd/codec.h"
#include "corvane-tessaly/src/agenticmd/file_view.h"

namespace corvane::gateway {

json::Value session_client_meta_value(const SessionClientMeta& meta) {
  json::Object o;
  o.set("peer", meta.peer);
  o.set("peer_port", static_cast<std::uint64_t>(meta.peer_port));
  o.set("pid", static_cast<std::uint64_t>(meta.pid));
  o.set("command", meta.command);
  if (meta.machine_fp) o.set("machine_fp", *meta.machine_fp);
  return json::Value(std::move(o));
}

namespace {

Result<std::uint64_t> required_integer(const json::Value& object, std::string_view key, std::uint64_t max) {
  const json::Value* v = object.find(key);
  if (!v) return fail(ErrorKind::invalid_request, fmt::format("missing field `{}`", key));
  auto n = v->get_u64();
  // The upper bound makes the caller's narrowing casts lossless: a peer_port of 70000 is rejected
  // here instead of wrapping to 4464.
  if (!n || *n > max) return fail(ErrorKind::invalid_request, fmt::format("invalid value for `{}`", key));
  return *n;
}

Result<std::string> required_text(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  if (!v) return fail(ErrorKind::invalid_request, fmt::format("missing field `{}`", key));
  if (!v->is_string()) return fail(ErrorKind::invalid_request, fmt::format("invalid type for `{}`", key));
  return v->as_string();
}

}  // namespace

// The root directory is unnamed because this reader needs only file_dir; the parameter is there to
// fit SessionClientReader.
Result<std::optional<SessionClientMeta>> read_session_client_meta(const std::filesystem::path&,
                                                                   const std::filesystem::path& file_dir) {
  std::filesystem::path file = file_dir / "session-meta.yaml";
  std::ifstream in(file, std::ios::binary);
  // A file that cannot be opened means no identity, whereas one that opens but lacks "client" or a
  // required field is an error.
  if (!in) return std::optional<SessionClientMeta>();
  std::stringstream text;
  text << in.rdbuf();
  CORVANE_ASSIGN_OR_RETURN(json::Value doc, tessaly::yaml_text_to_json(text.str()));
  const json::Value* client = doc.find("client");
  if (!client || !client->is_object()) return fail(ErrorKind::invalid_request, "missing field `client`");
  SessionClientMeta meta;
  CORVANE_ASSIGN_OR_RETURN(meta.peer, required_text(*client, "peer"));
  CORVANE_ASSIGN_OR_RETURN(std::uint64_t port, required_integer(*client, "peer_port", UINT16_MAX));
  CORVANE_ASSIGN_OR_RETURN(std::uint64_t pid, required_integer(*client, "pid", UINT32_MAX));
  CORVANE_ASSIGN_OR_RETURN(meta.command, required_text(*client, "command"));
  meta.peer_port = static_cast<std::uint16_t>(port);
  meta.pid = static_cast<std::uint32_t>(pid);
  // machine_fp is optional, so a value that is not a string is ignored and does not fail the read.
  if (const json::Value* fp = client->find("machine_fp"); fp && fp->is_string()) meta.machine_fp = fp->as_string();
  return std::optional<SessionClientMeta>(std::move(meta));
}

Status write_session_markdown(const std::filesystem::path& path, const tessaly::StorylineDocument& document,
                              const tessaly::StorylineTurn& turn, std::string_view edit_key,
                              const SessionClientReader& reader) {
  std::error_code ec;
  // An error from the existence check also counts as a first write.
  bool first_write = !std::filesystem::exists(path, ec) || ec;
  const tessaly::StorylineDocument* to_write = &document;
  // Declared outside the block below because to_write may point at it until rendering is done.
  tessaly::StorylineDocument stamped;
  if (first_write) {
    std::filesystem::path dir = path.parent_path();
    std::optional<SessionClientMeta> meta;
    // The root is two levels above the file's directory: for /data/a/b/s.md, dir is /data/a/b and
    // root is /data. The inequality stops at the top of the file system, where a path is its own
    // parent, so /a/s.md is written without asking the reader.
    if (dir.has_parent_path() && dir.parent_path().has_parent_path() &&
        dir.parent_path() != dir.parent_path().parent_path()) {
      std::filesystem::path root = dir.parent_path().parent_path();
      // A reader failure is not passed on; the file is then written without a client identity.
      if (auto found = reader(root, dir); found) meta = std::move(*found);
    }
    if (meta) {
      // The caller's document is const, so the stamp goes into a copy, made only when there is an
      // identity to add.
      stamped = document;
      std::optional<json::Value>& extra = stamped.agent.extra;
      // An absent or null extra becomes an empty object; an existing object keeps its other keys.
      if (!extra || extra->is_null()) extra = json::Value(json::Object());
      if (!extra->is_object()) return fail(ErrorKind::invalid_request, "Storyline agent.extra must be an object");
      extra->as_object().set("client", session_client_meta_value(*meta));
      to_write = &stamped;
    }
  }
  CORVANE_TRY(tessaly::render_agenticmd_markdown(path, *to_write, turn, edit_key));
  // Runs after rendering because the file must exist by then, and on every write, not just the
  // first. The call resets ec on success, so an error left by the existence check does not carry
  // over.
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace, ec);
  if (ec) return fail(Error(Detail::io, ec.message()).context(fmt::format("restrict permissions of {}", path.string())));
  return {};
}

bool is_count_tokens_request(const tessaly::EventRecord& record) {
  if (record.kind != "llm.request") return false;
  // The protocol can only confirm a match; any other value still leaves the decision to the path.
  if (const json::Value* protocol = record.payload.find("protocol");
      protocol && protocol->is_string() && protocol->as_string() == "count_tokens") {
    return true;
  }
  const json::Value* path = record.payload.find("path");
  return path && path->is_string() && detect_endpoint_kind(path->as_string()) == EndpointKind::count_tokens;
}

std::string format_duration_text(std::uint64_t s) {
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
  // Seconds are dropped from one hour upwards, and zero minutes are left out: 3659 gives "1h" and
  // 3660 gives "1h1m".
  if (s % 3600 < 60) return fmt::format("{}h", s / 3600);
  return fmt::format("{}h{}m", s / 3600, (s % 3600) / 60);
}

}  // namespace corvane::gateway
