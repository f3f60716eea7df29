// The progress display of imports and syncs on standard error: one row per
// stage (listing, reading, parsing, commit; or the single delete row while a
// deletion runs) with counters, queue, bytes, state and detail. On a terminal
// the rows are redrawn in place; otherwise row snapshots and notices are kept
// as log lines that the caller writes out at the end. Also owns `import.log`,
// the list of failed Sources in the working directory.
//
// Thread safety: every member may be called from any thread; one lock guards
// the state and the terminal output, so rows and notices never interleave.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-tessaly-cli/src/io.h"
#include "corvane-tessaly-cli/src/lib/gate_activity.h"
#include "corvane-tessaly/src/store/io_gate/object_store_io_gate.h"

namespace corvane::tessaly_cli {

enum class ProgressStage : std::uint8_t { listing, reading, parsing, commit, delete_ };

struct ProgressStageState {
  std::optional<std::uint64_t> capacity;
  std::optional<std::uint64_t> expected;
  std::string detail;
  std::string current;
  std::uint64_t ok = 0, skipped = 0, empty = 0, error = 0;
  std::uint64_t bytes = 0, committed = 0, queued = 0;
  std::uint32_t pending = 0, waiting = 0;
  std::optional<std::string> last_error;
};

class CliProgress {
 public:
  // `stderr_writer` must outlive the display.
  CliProgress(Writer& stderr_writer, bool live);

  void announce_sources(std::uint64_t count, std::uint64_t bytes);
  void source_listed(std::string_view label, std::uint64_t bytes);
  void source_read(std::string_view label, std::uint64_t bytes);
  void source_parsed(std::string_view label, std::uint64_t bytes);
  void source_failed(ProgressStage stage, std::string_view error);
  void source_skipped(ProgressStage stage, std::uint64_t bytes);
  void set_detail(ProgressStage stage, std::string detail);
  void set_capacity(ProgressStage stage, std::uint64_t capacity);
  void add_committed(std::uint64_t documents, std::uint64_t bytes);
  void commit_finished(std::uint64_t count, std::uint64_t bytes);
  // One-row progress of a deletion.
  void item_progress(std::uint64_t done, std::uint64_t total, std::string_view label);
  // A named phase of a stage ("optimize indices (final)"): becomes the
  // stage's detail (ending the commit row's writing note); in log mode the
  // row is also kept as a log line.
  void stage_message(ProgressStage stage, std::string message);
  // A storage notice (throttling, retries, index builds): shown as the
  // commit row's writing note until the next notice, the end of the live
  // block or the end of the commit stage. Writes no line of its own.
  void storage_notice(const std::string& text);
  // An object-store I/O gate event: updates the read or write activity
  // cell, shown on the reading and commit rows.
  void on_gate_event(const tessaly::IoGateEvent& event);

  // While alive, this display is the process-wide observer of the I/O gate;
  // the previous observer is put back on destruction.
  class GateObserverScope {
   public:
    explicit GateObserverScope(CliProgress& progress);
    ~GateObserverScope();
    GateObserverScope(const GateObserverScope&) = delete;
    GateObserverScope& operator=(const GateObserverScope&) = delete;

   private:
    tessaly::IoGateObserver previous_;
  };

  // Ends the live block, then writes the notice (live) or keeps it (log).
  Status write_import_notice(std::string_view text);
  Status finish_progress_display();
  // Writes and clears the kept log lines.
  Status flush_progress_log(Writer& out);

  // The row of one stage as shown.
  std::string render_row(ProgressStage stage) const;
  bool live() const { return live_; }

 private:
  std::string render_row_locked(ProgressStage stage) const;
  void redraw_locked(bool throttled);
  // The activity part of the reading (cell 0) or commit (cell 1) row.
  std::string gate_part(int cell) const;

  Writer& out_;
  const bool live_;
  mutable std::mutex mutex_;
  std::array<ProgressStageState, 5> stages_{};
  std::vector<std::string> log_lines_;
  std::size_t painted_ = 0;
  bool single_row_ = false;
  std::chrono::steady_clock::time_point last_redraw_{};
  std::optional<std::string> writing_note_;  // on the commit row
  // Declared last: its wake-up hook redraws through the members above.
  tessaly::cli::GateActivity activity_{[this](int) {
    std::lock_guard lock(mutex_);
    redraw_locked(true);
  }};
};

// Shortens a detail text of more than 72 characters to its first 35, "…" and
// its last 36 (Unicode scalar values).
std::string shorten_progress_detail(std::string_view text);

// Truncates (creates) "import.log" in the working directory; "reset import.log".
Status reset_import_log();
// Appends "source={}\terror={}" and a line feed.
Status append_import_log(std::string_view source, std::string_view error_text);

}  // namespace corvane::tessaly_cli
