// The error that repeats a cached Dataset source resolution failure.
#pragma once

#include <memory>

#include "corvane-base/src/error.h"

namespace corvane::tessaly {

// A Dataset source resolution failure kept in a cache: later callers get
// to_error(), whose text is "cached Dataset source resolution failure" with
// the shared original failure as its cause. A plain value; const access is
// thread safe (the cause is shared and never changed).
struct CachedResolutionFailure {
  std::shared_ptr<const Error> cause;

  Error to_error() const;
};

}  // namespace corvane::tessaly
