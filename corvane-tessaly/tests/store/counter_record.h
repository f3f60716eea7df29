// A run-control-like record for the CAS store tests: a revision, the run id
// it belongs to and a counter that every update increments.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvane-base/src/json/codec.h"
#include "corvane-tessaly/src/store/cas_store.h"

namespace corvane::tessaly {

struct CounterRecord {
  std::uint64_t revision = 0;
  std::string run_id;
  std::uint64_t counter = 0;
  bool operator==(const CounterRecord&) const = default;
};

// The transition "increment the counter of run `run_id`": creates the record
// at revision 1, otherwise checks the run id and bumps the revision.
inline std::function<Result<std::optional<CounterRecord>>(const std::optional<CounterRecord>&)> counter_increment(
    std::string_view run_id_view, std::string_view label_view) {
  return [run_id = std::string(run_id_view), label = std::string(label_view)](const std::optional<CounterRecord>& current) -> Result<std::optional<CounterRecord>> {
    if (!current) return std::optional<CounterRecord>(CounterRecord{1, run_id, 1});
    CORVANE_TRY(check_cas_record_run_id(current->run_id, run_id, label));
    CounterRecord next = *current;
    CORVANE_ASSIGN_OR_RETURN(next.revision, next_cas_revision(current->revision));
    ++next.counter;
    return std::optional<CounterRecord>(next);
  };
}

}  // namespace corvane::tessaly

template <>
struct corvane::json::Record<corvane::tessaly::CounterRecord> {
  using T = corvane::tessaly::CounterRecord;
  static constexpr std::string_view name = "CounterRecord";
  static constexpr auto fields() {
    return std::make_tuple(field("revision", &T::revision), field("run_id", &T::run_id), field("counter", &T::counter));
  }
};
