// The object-store activity lines of the progress display: one cell for
// remote reads and one for remote writes, each updated by the I/O gate's
// events and redrawn through the display's wake-up hook.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "corvane-tessaly/src/store/io_gate/object_store_io_gate.h"
#include "corvane-tessaly/src/store/io_gate/storage_notices.h"

namespace corvane::tessaly::cli {

struct GateActivityCell {
  std::optional<std::string> status;
  std::optional<std::uint64_t> size;
};

// Thread safe: events may come from any thread; each cell changes under its
// own lock and the wake-up hook runs after the lock is released.
class GateActivity {
 public:
  // `wake(i)` redraws line i (0 reads, 1 writes); may be empty.
  explicit GateActivity(std::function<void(int)> wake = {}) : wake_(std::move(wake)) {}

  // An operation end clears the cell; "ok", "recover" and empty names clear
  // the status; any other name becomes it; a number of 0 is no size. Both
  // lines are redrawn, the event's first.
  void on_gate_event(const tessaly::IoGateEvent& event);
  GateActivityCell cell(int index) const;

 private:
  struct Guarded {
    mutable std::mutex mutex;
    GateActivityCell cell;
  };
  std::array<Guarded, 2> cells_;
  std::function<void(int)> wake_;
};

}  // namespace corvane::tessaly::cli
