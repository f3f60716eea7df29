/*
 * Checks the rules a Storyline document must meet beyond its JSON shape, and brings its counts of
 * unknown keys up to date. validate_document does the checks for both validating entry points and
 * stops at the first failure. The plain path compares the stored counts with unknown_fields, so
 * after a change to unknown_fields the counts must be refreshed first. The refreshing path
 * recomputes them and tells the validator to skip that comparison.
 */
#include "corvane-tessaly/src/formats/storyline/validate.h"

#include <set>

#include <fmt/format.h>

namespace corvane::tessaly {

namespace {

// `counts_known`: the caller has just computed unknown_key_counts from
// unknown_fields, so comparing them again would only repeat that work.
IssueStatus validate_document(const StorylineDocument& doc, bool counts_known) {
  auto invalid = [](std::string message) { return std::unexpected(invalid_input(std::move(message))); };
  // The version must match exactly and is tested first, so a document of another version is not
  // judged by the rules of this one.
  if (doc.schema_version != kStorylineSchemaVersion) {
    return std::unexpected(InputIssue{
        InputIssue::Kind::unsupported,
        fmt::format("unsupported storyline schema_version '{}'; expected {}", doc.schema_version,
                    kStorylineSchemaVersion),
        std::nullopt});
  }
  if (doc.session.empty()) return invalid("storyline.session is required");
  if (doc.trajectory && doc.trajectory->empty()) return invalid("storyline.trajectory must be non-empty when present");
  if (doc.agent.id.empty()) return invalid("storyline.agent.id is required");
  if (doc.task) {
    if (storyline_task_is_empty(*doc.task)) return invalid("storyline.task must contain env, llm, or result");
    // An absent llm or k passes; 0 and negative values fail.
    if (doc.task->llm && doc.task->llm->k && *doc.task->llm->k <= 0) {
      return invalid("storyline.task.llm.k must be positive");
    }
  }
  // Stricter than the rule for turns below: an explicit empty prompt is accepted on a turn but not
  // on the document.
  if (doc.prompt && !storyline_prompt_has_text(doc.prompt)) {
    return invalid("storyline.prompt must contain a non-empty system or user");
  }
  if (doc.origin) {
    if (doc.origin->format.empty()) return invalid("storyline.origin.format must be non-empty");
    if (doc.origin->schema_version && doc.origin->schema_version->empty()) {
      return invalid("storyline.origin.schema_version must be non-empty when present");
    }
    if (doc.origin->document_id && doc.origin->document_id->empty()) {
      return invalid("storyline.origin.document_id must be non-empty when present");
    }
  }
  if (!counts_known) {
    auto counts = collect_unknown_fields(doc.unknown_fields);
    if (!counts) return invalid(counts.error().message());
    if (*counts != doc.unknown_key_counts) return invalid("storyline unknown_key_counts do not match unknown_fields");
  }

  // Both sets live outside the loop, so ids must be unique across the whole document: the same
  // tcid in two different turns is a duplicate. Turn ids need not be ascending or without gaps.
  std::set<std::int64_t> turn_ids;
  std::set<std::string> tool_call_ids;
  for (const auto& turn : doc.turns) {
    if (turn.src.empty()) return invalid(fmt::format("turn id={} src is required", turn.id));
    if (turn.prompt) {
      // An absent copied flag counts as false.
      if (turn.copied.value_or(false)) {
        return invalid(fmt::format("turn id={} copied context must not contain prompt", turn.id));
      }
      if (!storyline_prompt_has_text(turn.prompt) && !storyline_prompt_is_explicit_empty(turn.prompt)) {
        return invalid(fmt::format(
            "turn id={} prompt must contain a non-empty system or user, or explicit empty system and user", turn.id));
      }
    }
    if (!turn_ids.insert(turn.id).second) return invalid(fmt::format("duplicate turn id {}", turn.id));
    // Must stay below the turn id check, or duplicate ids on turns without tool calls would go
    // unnoticed.
    if (!turn.tool_calls) continue;
    for (const auto& call : *turn.tool_calls) {
      if (call.tcid.empty()) return invalid(fmt::format("turn id={} tool_call_id must be non-empty", turn.id));
      if (call.fn.empty()) return invalid(fmt::format("turn id={} function_name must be non-empty", turn.id));
      // A call without a response passes; one with a response needs at least one of the two
      // members.
      if (call.response && !call.response->status && !call.response->exit_code) {
        return invalid(fmt::format("turn id={} tool_call response must contain status or exit_code", turn.id));
      }
      if (!tool_call_ids.insert(call.tcid).second) return invalid(fmt::format("duplicate tool_call_id {}", call.tcid));
    }
  }
  return {};
}

}  // namespace

IssueStatus validate_storyline_document(const StorylineDocument& doc) { return validate_document(doc, false); }

IssueStatus refresh_unknown_key_counts(StorylineDocument& doc) {
  auto counts = collect_unknown_fields(doc.unknown_fields);
  if (!counts) return std::unexpected(invalid_input(counts.error().message()));
  doc.unknown_key_counts = std::move(*counts);
  return {};
}

IssueStatus refresh_and_validate_storyline_document(StorylineDocument& doc) {
  if (auto refreshed = refresh_unknown_key_counts(doc); !refreshed) return refreshed;
  // Passing true is right only because the counts were replaced just above.
  return validate_document(doc, true);
}

}  // namespace corvane::tessaly
