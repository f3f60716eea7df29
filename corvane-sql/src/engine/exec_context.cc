#include "corvane-sql/src/engine/exec_context.h"

#include <fmt/format.h>

namespace corvane::sql {

bool MemoryPool::try_reserve(std::uint64_t bytes) {
  if (!limit_) {
    used_.fetch_add(bytes);
    return true;
  }
  std::uint64_t current = used_.load();
  while (true) {
    if (current + bytes > *limit_ || current + bytes < current) return false;
    if (used_.compare_exchange_weak(current, current + bytes)) return true;
  }
}

void MemoryPool::release(std::uint64_t bytes) { used_.fetch_sub(std::min<std::uint64_t>(bytes, used_.load())); }

Error memory_limit_error(std::uint64_t requested, const MemoryPool& pool) {
  return Error(ErrorKind::resource_exhausted,
               fmt::format("Resources exhausted: failed to reserve {} bytes: the query memory limit of {} bytes "
                           "is reached ({} bytes in use)",
                           requested, pool.limit().value_or(0), pool.used()));
}

}  // namespace corvane::sql
