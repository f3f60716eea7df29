// Dialogue text rules shared by every dialogue view of captured LLM calls:
// what counts as user text, and the short text blocks that stand for tool
// calls, tool results and images. Pure functions; none fails; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane-base/src/json/value.h"

namespace corvane::gateway {

// ---- text cleaning ----

// The text inside a "<session>...</session>" wrapper (trimmed), else the trimmed text.
std::string_view strip_session_wrapper(std::string_view text);
// System reminders, local command echoes and suggestion prompts.
bool is_harness_noise_text(std::string_view text);
// Harness noise, or instructions the agent injected (permissions, environment, Codex preamble).
bool is_injected_instruction_text(std::string_view text);
// Trimmed text, pretty-printed (two-space indent, sorted keys) when it is JSON.
std::string pretty_json_or_trimmed_text(std::string_view text);
// "1023B", "1KB", "1MB" (divisions truncate).
std::string format_byte_size(std::uint64_t bytes);
bool contains_task_notification(std::string_view text);
bool request_has_task_notification(const json::Value& request);
bool body_has_task_notification(std::string_view body);
// A flash/haiku helper call that carries the session wrapper.
bool is_auxiliary_session_request(const json::Value& request);

// ---- block rendering ----

std::optional<std::string> render_user_content_parts(const json::Array& parts);
bool content_part_has_user_text(const json::Value& part);
std::optional<std::string> render_tool_result_block(const json::Value& part);
std::string render_image_url(std::string_view url);
std::optional<std::string> render_image_url_part(const json::Value& part);
std::optional<std::string> render_input_image_part(const json::Value& part);
std::optional<std::string> render_anthropic_image_part(const json::Value& part);
std::string render_base64_image_marker(std::string_view media_type, std::string_view data);
std::string render_image_generation_item(const json::Value& item);
// Reply text and (name, arguments) tool calls joined as dialogue blocks.
std::string render_assistant_turn_text(std::string_view text,
                                       const std::vector<std::pair<std::string, std::string>>& tool_calls);
std::optional<std::string> chat_completion_assistant_text(const json::Value& response);
// The assistant text of a captured chat-completions stream body.
std::string stream_assistant_text(std::string_view body);

// The text of a message "content": a string (session wrapper stripped, always
// present) or the texts of an array's parts joined by blank lines; nothing otherwise.
std::optional<std::string> message_content_text(const json::Value& content);

}  // namespace corvane::gateway
