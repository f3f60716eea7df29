/*
 * Answers small questions about Storyline records: which string identifies a document, what kind a
 * turn has, and whether a prompt, environment, result or task holds anything. The prompt omission
 * rules build on storyline_prompt_has_text, and the task check builds on those for environment and
 * result.
 */
#include "corvane-tessaly/src/formats/storyline/storyline_document.h"

namespace corvane::tessaly {

std::string_view storyline_document_identity(const StorylineDocument& doc) {
  if (doc.trajectory && !doc.trajectory->empty()) return *doc.trajectory;
  return doc.session;
}

std::string storyline_turn_effective_kind(const StorylineTurn& turn) {
  // A present kind wins unchanged, even when it is an empty string.
  if (turn.kind) return *turn.kind;
  if (turn.src == "system") return "internal";
  if (turn.src == "agent" && turn.tool_calls && !turn.tool_calls->empty()) return "autonomous";
  return "dialogue";
}

bool storyline_prompt_has_text(const std::optional<StorylinePrompt>& prompt) {
  return prompt && ((prompt->system && !prompt->system->empty()) || (prompt->user && !prompt->user->empty()));
}

bool storyline_prompt_is_explicit_empty(const std::optional<StorylinePrompt>& prompt) {
  return prompt && prompt->system && prompt->user && prompt->system->empty() && prompt->user->empty();
}

bool storyline_prompt_is_blank(const StorylinePrompt& prompt) { return !storyline_prompt_has_text(prompt); }

bool storyline_prompt_absent_or_blank(const std::optional<StorylinePrompt>& prompt) {
  return !storyline_prompt_has_text(prompt);
}

// With system and user both "", the prompt is kept here but dropped by the document-level rule;
// with system "" and no user, both drop it.
bool storyline_prompt_skip_if_empty(const std::optional<StorylinePrompt>& prompt) {
  return !prompt || (!storyline_prompt_has_text(prompt) && !storyline_prompt_is_explicit_empty(prompt));
}

// Never yields an explicit empty prompt, so passing one through storyline_prompt_text_pair and
// back loses it.
std::optional<StorylinePrompt> storyline_prompt_from_parts(std::string_view system, std::string_view user) {
  if (system.empty() && user.empty()) return std::nullopt;
  StorylinePrompt prompt;
  if (!system.empty()) prompt.system = std::string(system);
  if (!user.empty()) prompt.user = std::string(user);
  return prompt;
}

std::pair<std::string, std::string> storyline_prompt_text_pair(const StorylinePrompt& prompt) {
  return {prompt.system.value_or(""), prompt.user.value_or("")};
}

// Text members count by presence, so a name of "" makes the environment non-empty, whereas an
// empty `state` does not.
bool storyline_env_is_empty(const StorylineEnv& env) {
  return !env.name && !env.endpoint && !env.id && !env.event_type && !env.request_id &&
         (!env.state || env.state->empty());
}

// Presence decides, not value: `correct` set to false is still a result.
bool storyline_task_result_is_empty(const StorylineTaskResult& r) {
  return !r.correct && !r.final_answer && !r.ground_truth && !r.status && !r.score && !r.error && !r.artifacts &&
         !r.max_score && r.other.empty();
}

bool storyline_task_is_empty(const StorylineTask& task) {
  return (!task.env || storyline_env_is_empty(*task.env)) && !(task.llm && task.llm->k) &&
         (!task.result || storyline_task_result_is_empty(*task.result));
}

}  // namespace corvane::tessaly
