// The retry layer every opened store is wrapped in.
//
// Failures the backend marks temporary (is_temporary_error) are retried with
// exponential backoff; every other failure (not found, already exists,
// condition not met, permission, bad path) is returned at once. Before each
// retry a warning "retrying temporary object-store error" is logged under the
// policy's log target with fields attempt, retry_after_ms, op and error.
//
// Conditional writes are made safe against ambiguous failures: when a
// conditional put fails temporarily (a timeout may hide a write that did
// land), the object is read back at once; if it holds exactly the bytes being
// written the put counts as done, if another writer has changed it the put
// fails as a conflict, otherwise it is retried. A conflict reported by a
// later attempt is checked the same way, so a retry never turns our own
// applied write into a false conflict.
//
// Thread safe when the inner store is.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "corvane-objstore/src/object_store.h"

namespace corvane::objstore {

struct RetryPolicy {
  int max_retries = 8;                                 // retries after the first attempt
  std::chrono::milliseconds first_delay{500};
  double factor = 2.0;
  std::chrono::milliseconds max_delay{30000};
  bool jitter = true;                                  // adds a random 0..50 % to each delay
  std::string log_target = "object_store";             // where retries are logged
};

// Sleeps for the given time; tests inject one that records instead.
using RetrySleep = std::function<void(std::chrono::milliseconds)>;

// The delay before retry number `retry` (1 for the first), without jitter:
// first_delay * factor^(retry-1), capped at max_delay.
std::chrono::milliseconds retry_base_delay(const RetryPolicy& policy, int retry);

// Wraps `inner` in the retry policy. `sleep` defaults to
// std::this_thread::sleep_for. The result shares ownership of `inner`.
std::shared_ptr<ObjectStore> with_retry_layer(std::shared_ptr<ObjectStore> inner, RetryPolicy policy = {},
                                              RetrySleep sleep = {});

}  // namespace corvane::objstore
