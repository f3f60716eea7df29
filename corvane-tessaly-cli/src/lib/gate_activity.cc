/*
 * Each gate event replaces one whole cell under that cell's mutex, so a reader never sees a new
 * status beside an old size.
 */
#include "corvane-tessaly-cli/src/lib/gate_activity.h"

namespace corvane::tessaly::cli {

void GateActivity::on_gate_event(const tessaly::IoGateEvent& event) {
  const bool end = event.event == tessaly::IoGateEventKind::end;
  const std::string name = end ? std::string() : event.name.value_or("");
  const std::optional<std::uint64_t> size =
      end || event.value == 0 ? std::nullopt : std::optional<std::uint64_t>(event.value);
  std::optional<std::string> status;
  if (!name.empty() && name != "ok" && name != "recover") status = name;
  // Every operation other than a write lands in cell 0.
  const int index = event.op == tessaly::IoOpKind::write ? 1 : 0;
  {
    std::lock_guard guard(cells_[static_cast<std::size_t>(index)].mutex);
    cells_[static_cast<std::size_t>(index)].cell = GateActivityCell{std::move(status), size};
  }
  if (wake_) {
    wake_(index);
    wake_(1 - index);
  }
}

// `index` must be 0 or 1, as the array access is unchecked. The copy stays valid after the lock is
// released.
GateActivityCell GateActivity::cell(int index) const {
  std::lock_guard guard(cells_[static_cast<std::size_t>(index)].mutex);
  return cells_[static_cast<std::size_t>(index)].cell;
}

}  // namespace corvane::tessaly::cli
