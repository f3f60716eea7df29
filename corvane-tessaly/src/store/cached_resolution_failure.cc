/*
 * Turns a cached failure into an error, adding context to a copy so the shared cause stays
 * unchanged.
 */
#include "corvane-tessaly/src/store/cached_resolution_failure.h"

namespace corvane::tessaly {

Error CachedResolutionFailure::to_error() const {
  Error error = cause ? *cause : Error("unknown failure");
  error.context("cached Dataset source resolution failure");
  return error;
}

}  // namespace corvane::tessaly
