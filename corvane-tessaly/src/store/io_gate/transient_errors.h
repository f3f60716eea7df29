// The one test for a transient storage failure, shared by the I/O gate (its
// back-off) and the Storyline store (retries and verdicts). Pure functions;
// thread safe.
#pragma once

#include <string>
#include <string_view>

#include "corvane-base/src/error.h"

namespace corvane::tessaly {

// The error's chain joined by " | ", ASCII lower-cased.
std::string error_chain_text(const Error& error);

// The same with the location-like words (anything holding "://", '/', '\\',
// or a generation name) left out of every message, so that a name such as
// "gen-…503…" or a path holding "connect" can never make a failure look
// transient.
std::string error_chain_text_without_locations(const Error& error);

// True for a timeout or rate-limit detail, or a transient marker ("timeout",
// "timed out", "error sending request", "connection reset", "connection
// refused", "broken pipe", "temporarily unavailable", "slowdown", "slow down",
// "throttl", "connect", and "503" or "429" as whole numbers) in the chain's messages with locations
// left out.
bool is_transient_store_error(const Error& error);

}  // namespace corvane::tessaly
