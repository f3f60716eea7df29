/*
 * Keeps counters and texts per import stage and shows them either as terminal rows repainted in
 * place or as log lines held until flush_progress_log. Updates change their stage under mutex_,
 * and those that repaint call redraw_locked, which does nothing unless the display is live. Gate
 * events go to activity_ instead and show up in the next rendered row. finish_progress_display has
 * to run before other text goes to the same terminal, or the next repaint would move up over it.
 * The import.log functions are independent of this state.
 */
#include "corvane-tessaly-cli/src/exchange/import/import_progress.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "corvane-tessaly-cli/src/exchange/import/import_options.h"

namespace corvane::tessaly_cli {
namespace import_progress_detail {

// Both tables are indexed by the numeric value of ProgressStage, as is stages_, so a new or moved
// stage must change them together with the literal indexes used below.
constexpr std::array<std::string_view, 5> kShortLabels = {"listing", "reading", "parsing", "commit", "delete"};
constexpr std::array<std::string_view, 5> kActiveLabels = {"listing", "reading", "parsing", "committing", "deleting"};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Byte offsets of each scalar value's start.
std::vector<std::size_t> scalar_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped; the two bytes C3 A9 thus
    // count as one start.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  return starts;
}

Status write_file(const char* path, int flags, std::string_view bytes, std::string_view open_context,
                  std::string_view write_context) {
  const int fd = ::open(path, flags | O_CLOEXEC, 0666);
  if (fd < 0) return fail(Error(Detail::io, std::strerror(errno)).context(std::string(open_context)));
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    // A signal may interrupt the call before anything is written, so the same range is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    // Zero counts as failure too, since a write that makes no progress would otherwise loop
    // forever.
    if (n <= 0) {
      // close may overwrite errno, so the reason for the failed write is kept first.
      const int saved = errno;
      ::close(fd);
      return fail(Error(Detail::io, std::strerror(saved)).context(std::string(write_context)));
    }
    // write may accept only part of the data; the loop continues from the first byte not yet
    // written.
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return {};
}

}  // namespace import_progress_detail

namespace ipd = import_progress_detail;

// Counts scalar values rather than bytes, so a cut never splits a character. A text of 100 scalars
// keeps the first 35 and the last 36, which with the ellipsis makes 72.
std::string shorten_progress_detail(std::string_view text) {
  const auto starts = ipd::scalar_starts(text);
  if (starts.size() <= 72) return std::string(text);
  return std::string(text.substr(0, starts[35])) + "…" + std::string(text.substr(starts[starts.size() - 36]));
}

CliProgress::CliProgress(Writer& stderr_writer, bool live) : out_(stderr_writer), live_(live) {}

std::string CliProgress::render_row(ProgressStage stage) const {
  std::lock_guard lock(mutex_);
  return render_row_locked(stage);
}

// The caller must hold mutex_. Keeping the lock outside lets source_parsed and redraw_locked
// render several rows from one consistent state.
std::string CliProgress::render_row_locked(ProgressStage stage) const {
  const auto index = static_cast<std::size_t>(stage);
  const ProgressStageState& s = stages_[index];
  std::string queue;
  if (stage == ProgressStage::reading || stage == ProgressStage::parsing || stage == ProgressStage::commit) {
    // Clamped so that a row never shows more queued items than the stage's capacity.
    queue = s.capacity ? fmt::format("{}/{}", std::min(s.queued, *s.capacity), *s.capacity) : fmt::format("{}", s.queued);
  } else if (s.expected) {
    // Here the queue is what remains of the expected total: with 10 expected, 3 ok and 1 failed it
    // reads "6/10". The comparison below keeps the unsigned subtraction from wrapping when more
    // were handled than expected.
    const std::uint64_t handled = s.ok + s.skipped + s.empty + s.error;
    queue = fmt::format("{}/{}", *s.expected > handled ? *s.expected - handled : 0, *s.expected);
  } else {
    queue = "-";
  }
  std::string state;
  if (s.waiting > 0) {
    state = "waiting";
  } else if (s.pending > 0) {
    // The current text already says "pending" in this case, so the state word is left out to avoid
    // repeating it.
    state = s.current.starts_with("pending→") ? "" : "pending";
  } else {
    state = std::string(ipd::kActiveLabels[index]);
  }
  std::string parts = s.current;
  if (stage == ProgressStage::reading || stage == ProgressStage::commit) {
    const std::string gate = gate_part(stage == ProgressStage::reading ? 0 : 1);
    if (!gate.empty()) parts = parts.empty() ? gate : parts + " " + gate;
  }
  std::string detail = s.detail.empty() ? std::string("-") : shorten_progress_detail(s.detail);
  // A storage notice takes over both the state and the detail of the commit row until
  // stage_message for commit, commit_finished or finish_progress_display clears it.
  if (stage == ProgressStage::commit && writing_note_) {
    state = parts.empty() ? "writing" : "writing " + parts;
    detail = shorten_progress_detail(*writing_note_);
  } else if (!parts.empty()) {
    state = state.empty() ? parts : state + " " + parts;
  }
  return fmt::format("{}\tok={} skipped={} empty={} error={}\tqueue={}\t{}\t[{}] {}", ipd::kShortLabels[index], s.ok,
                     s.skipped, s.empty, s.error, queue, render_byte_size(s.bytes), state, detail);
}

// Cell 0 belongs to the reading row and cell 1 to the commit row; an empty result means there is
// no activity to append.
std::string CliProgress::gate_part(int cell) const {
  const tessaly::cli::GateActivityCell activity = activity_.cell(cell);
  if (!activity.status) return {};
  if (activity.size) return fmt::format("{} {} {}", cell == 0 ? "remote-read" : "remote-write", *activity.status, *activity.size);
  return fmt::format("{} {}", cell == 0 ? "remote-read" : "remote-write", *activity.status);
}

void CliProgress::stage_message(ProgressStage stage, std::string message) {
  std::lock_guard lock(mutex_);
  stages_[static_cast<std::size_t>(stage)].detail = std::move(message);
  // A new phase supersedes the notice of the previous one.
  if (stage == ProgressStage::commit) writing_note_.reset();
  if (!live_) log_lines_.push_back(render_row_locked(stage));
  redraw_locked(false);
}

void CliProgress::storage_notice(const std::string& text) {
  std::lock_guard lock(mutex_);
  writing_note_ = text;
  redraw_locked(true);
}

// Neither takes mutex_ nor repaints, so a gate event does not wait for a terminal write in
// progress.
void CliProgress::on_gate_event(const tessaly::IoGateEvent& event) { activity_.on_gate_event(event); }

// The observer refers to progress without owning it, so progress must outlive this scope.
CliProgress::GateObserverScope::GateObserverScope(CliProgress& progress)
    : previous_(tessaly::io_gate_set_observer(std::make_shared<const std::function<void(const tessaly::IoGateEvent&)>>(
          [&progress](const tessaly::IoGateEvent& event) { progress.on_gate_event(event); }))) {}

// Puts back the observer that was replaced, so nested scopes must end in reverse order of their
// creation.
CliProgress::GateObserverScope::~GateObserverScope() { tessaly::io_gate_set_observer(std::move(previous_)); }

// The caller must hold mutex_, which also keeps the escape sequences of two repaints from mixing.
// A throttled call within 100 ms of the last repaint is dropped, not postponed; its data appears
// with a later repaint.
void CliProgress::redraw_locked(bool throttled) {
  if (!live_) return;
  const auto now = std::chrono::steady_clock::now();
  if (throttled && now - last_redraw_ < std::chrono::milliseconds(100)) return;
  std::vector<std::string> rows;
  if (single_row_) {
    rows.push_back(render_row_locked(ProgressStage::delete_));
  } else {
    for (auto stage : {ProgressStage::listing, ProgressStage::reading, ProgressStage::parsing, ProgressStage::commit}) {
      rows.push_back(render_row_locked(stage));
    }
  }
  std::string text;
  // The cursor rests on the line below the last painted row, so moving up by painted_ reaches the
  // first one.
  if (painted_ > 0) text += fmt::format("\x1b[{}A", painted_);
  for (const auto& row : rows) text += fmt::format("\r\x1b[2K{}\n", row);
  // Going from four rows to one leaves three old lines: they are blanked, then the cursor moves up
  // three so that it rests directly below the new row.
  if (rows.size() < painted_) {
    const std::size_t surplus = painted_ - rows.size();
    for (std::size_t i = 0; i < surplus; ++i) text += "\r\x1b[2K\n";
    text += fmt::format("\x1b[{}A", surplus);
  }
  // A terminal that cannot be written to only loses the picture.
  (void)out_.write(text);
  (void)out_.flush();
  painted_ = rows.size();
  last_redraw_ = now;
}

void CliProgress::announce_sources(std::uint64_t count, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  auto& listing = stages_[0];
  // Assigns totals instead of adding, which replaces whatever source_listed counted so far and
  // brings the listing queue to 0 of count.
  listing.ok = count;
  listing.bytes = bytes;
  listing.expected = count;
  listing.detail.clear();
  stages_[1].expected = count;
  stages_[2].expected = count;
  redraw_locked(false);
}

void CliProgress::source_listed(std::string_view label, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  auto& s = stages_[0];
  s.detail = std::string(label);
  s.ok = ipd::saturating_add(s.ok, 1);
  s.bytes = ipd::saturating_add(s.bytes, bytes);
  redraw_locked(true);
}

void CliProgress::source_read(std::string_view label, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  auto& s = stages_[1];
  s.detail = std::string(label);
  s.ok = ipd::saturating_add(s.ok, 1);
  s.bytes = ipd::saturating_add(s.bytes, bytes);
  redraw_locked(true);
}

void CliProgress::source_parsed(std::string_view label, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  auto& s = stages_[2];
  s.detail = std::string(label);
  s.ok = ipd::saturating_add(s.ok, 1);
  s.bytes = ipd::saturating_add(s.bytes, bytes);
  if (!live_) {
    // Without a live display, each parsed source leaves one line holding all four stages, taken
    // under the same lock.
    log_lines_.push_back(fmt::format("{}; {}; {}; {}", render_row_locked(ProgressStage::listing),
                                     render_row_locked(ProgressStage::reading), render_row_locked(ProgressStage::parsing),
                                     render_row_locked(ProgressStage::commit)));
  }
  redraw_locked(true);
}

void CliProgress::source_failed(ProgressStage stage, std::string_view error) {
  std::lock_guard lock(mutex_);
  auto& s = stages_[static_cast<std::size_t>(stage)];
  s.error = ipd::saturating_add(s.error, 1);
  s.last_error = std::string(error);
  // Not throttled, so a failure shows at once even if a repaint has just happened.
  redraw_locked(false);
}

void CliProgress::source_skipped(ProgressStage stage, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  auto& s = stages_[static_cast<std::size_t>(stage)];
  s.skipped = ipd::saturating_add(s.skipped, 1);
  s.bytes = ipd::saturating_add(s.bytes, bytes);
  redraw_locked(true);
}

void CliProgress::set_detail(ProgressStage stage, std::string detail) {
  std::lock_guard lock(mutex_);
  stages_[static_cast<std::size_t>(stage)].detail = std::move(detail);
  redraw_locked(true);
}

void CliProgress::set_capacity(ProgressStage stage, std::uint64_t capacity) {
  std::lock_guard lock(mutex_);
  stages_[static_cast<std::size_t>(stage)].capacity = capacity;
}

// Takes increments: calls with 3 and then 4 documents show "trajectories=7".
void CliProgress::add_committed(std::uint64_t documents, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  auto& s = stages_[3];
  s.committed = ipd::saturating_add(s.committed, documents);
  s.ok = ipd::saturating_add(s.ok, documents);
  s.bytes = ipd::saturating_add(s.bytes, bytes);
  s.detail = fmt::format("trajectories={}", s.ok);
  redraw_locked(false);
}

void CliProgress::commit_finished(std::uint64_t count, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  auto& s = stages_[3];
  // The count is a final total and replaces the sum built by add_committed, while bytes are still
  // added to those already counted.
  s.ok = count;
  s.bytes = ipd::saturating_add(s.bytes, bytes);
  s.detail = fmt::format("trajectories={}", count);
  writing_note_.reset();
  if (!live_) log_lines_.push_back(render_row_locked(ProgressStage::commit));
  redraw_locked(false);
}

// Switches the display to the single delete row while items are in progress. The last item
// repaints before single_row_ is cleared, so the finished count is still drawn in that form; later
// updates return to the four rows.
void CliProgress::item_progress(std::uint64_t done, std::uint64_t total, std::string_view label) {
  std::lock_guard lock(mutex_);
  single_row_ = true;
  auto& s = stages_[4];
  s.expected = total;
  s.ok = done;
  s.detail = std::string(label);
  if (done == total) {
    if (!live_) log_lines_.push_back(render_row_locked(ProgressStage::delete_));
    redraw_locked(false);
    single_row_ = false;
    return;
  }
  // Items 0, 1, 64, 128 and so on repaint at once; those between them wait for the 100 ms limit.
  const bool due = done % 64 == 0 || done <= 1;
  redraw_locked(!due);
}

Status CliProgress::finish_progress_display() {
  std::lock_guard lock(mutex_);
  writing_note_.reset();
  if (live_ && painted_ > 0) {
    if (Status written = out_.write("\n"); !written) {
      return fail(std::move(written).error().context("finish pipeline progress"));
    }
    if (Status flushed = out_.flush(); !flushed) return fail(std::move(flushed).error().context("flush pipeline progress"));
    // Leaves the rows on screen and makes the next repaint start below them. It also makes a
    // second call write nothing.
    painted_ = 0;
  }
  return {};
}

Status CliProgress::write_import_notice(std::string_view text) {
  // Runs before the lock is taken because it locks mutex_ itself.
  CORVANE_TRY(finish_progress_display());
  std::lock_guard lock(mutex_);
  if (!live_) {
    log_lines_.emplace_back(text);
    return {};
  }
  if (Status written = out_.write(fmt::format("{}\n", text)); !written) {
    return fail(std::move(written).error().context("write import notice"));
  }
  if (Status flushed = out_.flush(); !flushed) return fail(std::move(flushed).error().context("flush import notice"));
  return {};
}

Status CliProgress::flush_progress_log(Writer& out) {
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mutex_);
    // Takes the lines out under the lock and writes them after releasing it, so a slow writer does
    // not hold up progress updates. Lines added meanwhile wait for the next flush.
    lines.swap(log_lines_);
  }
  for (const auto& line : lines) {
    if (Status written = out.write(line + "\n"); !written) {
      return fail(std::move(written).error().context("flush import progress log"));
    }
  }
  return out.flush();
}

Status reset_import_log() {
  // An empty write still opens the file, and O_TRUNC alone discards the old content or O_CREAT
  // creates it. The path is relative, so the log lives in the current directory.
  return ipd::write_file("import.log", O_WRONLY | O_CREAT | O_TRUNC, "", "reset import.log", "reset import.log");
}

Status append_import_log(std::string_view source, std::string_view error_text) {
  // O_APPEND places each write at the current end of the file, so earlier entries stay in place.
  return ipd::write_file("import.log", O_WRONLY | O_CREAT | O_APPEND,
                         fmt::format("source={}\terror={}\n", source, error_text), "open import.log", "append import.log");
}

}  // namespace corvane::tessaly_cli
