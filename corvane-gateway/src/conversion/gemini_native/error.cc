/*
 * Turns a Gemini error body into the neutral error JSON by parsing it, locating the error object
 * and mapping its status to an error type. Missing fields get defaults, so unparsable JSON is the
 * one failure reported here.
 */
#include "corvane-gateway/src/conversion/gemini_native/error.h"

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"
#include "corvane-gateway/src/understanding/json_access.h"

namespace corvane::gateway {

namespace {
std::string_view gemini_status_type(const std::optional<std::string>& status) {
  if (!status) return "api_error";
  if (*status == "INVALID_ARGUMENT" || *status == "FAILED_PRECONDITION") return "invalid_request_error";
  if (*status == "NOT_FOUND") return "not_found_error";
  if (*status == "PERMISSION_DENIED" || *status == "UNAUTHENTICATED") return "authentication_error";
  if (*status == "RESOURCE_EXHAUSTED") return "rate_limit_error";
  return "api_error";
}
}  // namespace

Result<std::string> translate_gemini_error(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed) return fail(std::move(parsed.error()).context("parse Gemini error"));
  const json::Value* root = &*parsed;
  // An array body is represented by its first element; the emptiness check protects the index.
  if (root->is_array() && !root->as_array().empty()) root = &root->as_array()[0];
  const json::Value* error = root->find("error");
  // Without an "error" wrapper the fields are read from the root, so {"status": "NOT_FOUND"} still
  // yields not_found_error.
  if (!error) error = root;
  auto status = as_text(error->find("status"));
  auto message = as_text(error->find("message"));
  json::Object inner;
  inner.set("code", status ? json::Value(*status) : json::Value());
  inner.set("message", message.value_or("Gemini request failed"));
  inner.set("param", json::Value());
  inner.set("type", gemini_status_type(status));
  json::Object out;
  out.set("error", std::move(inner));
  return json::to_string(json::Value(std::move(out)));
}

}  // namespace corvane::gateway
