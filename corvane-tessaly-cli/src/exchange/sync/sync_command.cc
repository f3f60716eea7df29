// `tessaly sync`: option checks, target resolution, then one batch (--once)
// or the resident loop of a watcher thread and the batch loop. Each batch
// replaces the --to Dataset with a fresh import of the whole source.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "corvane-tessaly-cli/src/errors.h"
#include "corvane-tessaly-cli/src/exchange/import/compact_jsonl_import.h"
#include "corvane-tessaly-cli/src/exchange/sync/sync_loop.h"
#include "corvane-tessaly-cli/src/handlers.h"
#include "corvane-tessaly-cli/src/settings/references.h"

namespace corvane::tessaly_cli {
namespace sync_command_detail {

using tessaly::DatasetLocation;

// A remote target is returned as parsed. For a local one the parent directory must already exist,
// while the target itself need not: only the parent is canonicalized and the last name is put
// back. With /srv/app as the working directory and no symlinks, ../data/out becomes /srv/data/out.
Result<DatasetLocation> resolve_sync_target(const std::string& text, std::string_view kind) {
  if (text.empty()) return fail(fmt::format("sync {} target must not be empty", kind));
  CORVANE_ASSIGN_OR_RETURN(DatasetLocation location, tessaly::parse_dataset_uri(text));
  if (!location.local_path) return location;
  std::filesystem::path parent = location.local_path->parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  const std::filesystem::path canonical_parent = std::filesystem::canonical(parent, ec);
  if (ec) {
    return fail(Error(Detail::io, ec.message()).context(fmt::format("canonicalize sync {} target parent {}", kind,
                                                                    parent.string())));
  }
  const std::filesystem::path joined = canonical_parent / location.local_path->filename();
  location.local_path = joined;
  // The URI must follow the path: run_sync compares the two targets by URI, and apply_batch hands
  // the URI to the imports.
  location.uri = joined.string();
  return location;
}

// Compares whole path components, so /data/src2 is not inside /data/src, while /data/src/a and
// /data/src itself are. The comparison is textual and does not touch the file system.
bool inside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Discards what the import prints on standard output: sync reports its own lines.
class DiscardWriter final : public Writer {
 public:
  Status write(std::string_view) override { return {}; }
  Status flush() override { return {}; }
};

// Built once by run_sync and not changed after that, so the watcher thread and the batch loop can
// read it at the same time without a lock.
struct SyncPlan {
  DatasetLocation source;
  std::optional<DatasetLocation> mirror;
  std::optional<DatasetLocation> to;
  ImportFormat input_format = ImportFormat::auto_detect;
  std::optional<ImportFormat> suggested_format;
  std::vector<std::string> columns;
};

// Builds the mirror first, then the Storyline target, each from the whole source; the changed
// paths are not passed in, they only decide when a batch runs. A mirror failure returns before the
// second import starts. A failure of the second leaves the new mirror in place, and a retry builds
// both again.
Status apply_batch(Runtime& runtime, const SyncPlan& plan, DiagnosticWriter& diag, const ConfigPath& config) {
  if (plan.mirror) {
    if (!plan.source.local_path) {
      return fail(Error("compact JSONL mirror requires a local source directory")
                      .context("sync source into Compact JSONL mirror"));
    }
    CompactJsonlImportRequest request{plan.source.uri, plan.mirror->uri, ImportMode::replace, false, true, plan.columns};
    DiscardWriter out;
    StringReader in("");
    auto rows = import_compact_jsonl(request, in, out, diag, false, false);
    if (!rows) return fail(std::move(rows).error().context("sync source into Compact JSONL mirror"));
  }
  if (!plan.to) return {};
  if (plan.input_format == ImportFormat::compact_jsonl) {
    return fail("sync --to requires a trajectory input format; use --mirror for compact-jsonl sources");
  }
  ImportArgs args;
  args.from = plan.source.uri;
  args.output = plan.to->uri;
  args.format = plan.input_format;
  args.suggested_format = plan.suggested_format;
  args.output_format = ImportLayout::storyline;
  args.replace = true;
  args.yes = true;
  args.max_input_bytes = 256ull << 20;
  DiscardWriter out;
  StringReader in("");
  if (Status imported = run_import(runtime, std::move(args), in, out, diag, config, false, false); !imported) {
    return fail(std::move(imported).error().context("sync source into Storyline Lance"));
  }
  return {};
}

// The queue between the watcher and the batch loop.
class SyncQueue {
 public:
  // Bounds the paths waiting between the two threads. A scan with 1500 changes queues 1024, waits
  // until the batch loop has taken them, then queues the other 476.
  static constexpr std::size_t kCapacity = 1024;

  // Queues one scan's changes at once, so a batch never starts on part of a
  // scan (the lock is let go only while the queue is full). Waits while full;
  // false once closed.
  bool push_scan(std::vector<std::string> paths) {
    std::unique_lock lock(mutex_);
    for (std::string& path : paths) {
      if (items_.size() >= kCapacity) {
        // ready_ is otherwise notified only after the last path, so without this wake the batch
        // loop could sleep on a full queue while the watcher waits for room.
        ready_.notify_all();
        room_.wait(lock, [&] { return closed_ || items_.size() < kCapacity; });
      }
      if (closed_) return false;
      items_.push_back(std::move(path));
    }
    if (!paths.empty()) ready_.notify_all();
    return !closed_;
  }
  // Waits for at least one path (or the end of the watcher) and takes all queued.
  std::vector<std::string> take_all(bool& watcher_ended) {
    std::unique_lock lock(mutex_);
    // watcher_done_ is part of the condition because a watcher that has stopped queues nothing
    // more, and the wait would never end.
    ready_.wait(lock, [&] { return !items_.empty() || watcher_done_; });
    std::vector<std::string> out(items_.begin(), items_.end());
    items_.clear();
    // True only when the wait ended with nothing queued, so paths queued before the watcher
    // stopped are still handed out first and the end shows on a later call.
    watcher_ended = items_.empty() && out.empty() && watcher_done_;
    room_.notify_all();
    return out;
  }
  std::vector<std::string> take_ready() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out(items_.begin(), items_.end());
    items_.clear();
    room_.notify_all();
    return out;
  }
  void watcher_finished(std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    watcher_done_ = true;
    watcher_error_ = std::move(error);
    ready_.notify_all();
  }
  std::optional<Error> watcher_error() {
    std::lock_guard lock(mutex_);
    return watcher_error_;
  }
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Both waits of the watcher thread, for room and between scans, are on room_, so this one wake
    // ends either.
    room_.notify_all();
  }
  bool closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // Sleeps for `duration` unless the queue is closed first; false when closed.
  bool sleep_unless_closed(std::chrono::milliseconds duration) {
    // take_all and take_ready also notify room_; the predicate sends those wakes back to sleep, so
    // only a close or the full duration ends the wait.
    std::unique_lock lock(mutex_);
    return !room_.wait_for(lock, duration, [&] { return closed_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<std::string> items_;
  bool watcher_done_ = false;
  bool closed_ = false;
  std::optional<Error> watcher_error_;
};

}  // namespace sync_command_detail

// After the checks, --once returns with its single batch. The resident loop has no normal end: it
// returns only with an error, from the watcher or from a write to diag.
Status run_sync(Runtime& runtime, SyncArgs args, DiagnosticWriter& diag, const ConfigPath& config, bool) {
  namespace scd = sync_command_detail;
  if (!args.mirror && !args.to) return fail("sync requires --mirror and/or --to");
  if (!args.columns.empty() && !args.mirror) return fail("--column is only valid with --mirror");
  if (args.suggested_format) {
    if (!args.to) return fail("--suggested-format is only valid with --to");
    if (args.input_format != ImportFormat::auto_detect) {
      return fail("--suggested-format is only valid with --input-format auto");
    }
    if (*args.suggested_format == ImportFormat::auto_detect) return fail("--suggested-format cannot be auto");
    if (*args.suggested_format == ImportFormat::compact_jsonl) return fail("--suggested-format cannot be compact-jsonl");
  } else if (args.input_format == ImportFormat::compact_jsonl && args.to) {
    return fail("sync --input-format compact-jsonl cannot use --to; pass --mirror only");
  }

  scd::SyncPlan plan;
  plan.input_format = args.input_format;
  plan.suggested_format = args.suggested_format;
  plan.columns = args.columns;
  auto source_text = settings::resolve_dataset_reference(args.from, config, true);
  if (!source_text) return fail(std::move(source_text).error().context(fmt::format("resolve sync source '{}'", args.from)));
  CORVANE_ASSIGN_OR_RETURN(plan.source, tessaly::parse_dataset_uri(*source_text));
  if (args.mirror) {
    auto text = settings::resolve_dataset_reference(*args.mirror, config, false);
    if (!text) return fail(std::move(text).error().context(fmt::format("resolve sync mirror '{}'", *args.mirror)));
    CORVANE_ASSIGN_OR_RETURN(plan.mirror, scd::resolve_sync_target(*text, "mirror"));
  }
  if (args.to) {
    auto text = settings::resolve_dataset_reference(*args.to, config, false);
    if (!text) return fail(std::move(text).error().context(fmt::format("resolve sync --to '{}'", *args.to)));
    CORVANE_ASSIGN_OR_RETURN(plan.to, scd::resolve_sync_target(*text, "to"));
  }
  if (plan.mirror && plan.to && plan.mirror->uri == plan.to->uri) return fail("sync --mirror and --to must be different");
  if (plan.source.local_path) {
    if (plan.mirror && plan.mirror->local_path && scd::inside(*plan.mirror->local_path, *plan.source.local_path)) {
      return fail("sync mirror target must be outside the source directory");
    }
    if (plan.to && plan.to->local_path && scd::inside(*plan.to->local_path, *plan.source.local_path)) {
      return fail("sync --to target must be outside the source directory");
    }
  }
  std::string line = fmt::format("sync from={}", plan.source.uri);
  if (plan.mirror) line += fmt::format(" mirror={}", plan.mirror->uri);
  if (plan.to) line += fmt::format(" to={}", plan.to->uri);
  if (Status written = diag.write(line + "\n"); !written) {
    return fail(std::move(written).error().context("write sync resolved targets"));
  }
  // An interval of 0 becomes 1 second, which keeps the watcher from scanning without a pause.
  const std::chrono::seconds interval(std::max<std::uint64_t>(args.interval_seconds, 1));

  if (args.once) {
    // The snapshot serves only to refuse an empty source and to give the count in the status line;
    // it is not passed to the import.
    CORVANE_ASSIGN_OR_RETURN(SyncSnapshot snapshot, scan_sync_source(plan.source));
    if (snapshot.empty()) return fail("sync source contains no supported JSON files");
    CORVANE_TRY(scd::apply_batch(runtime, plan, diag, config));
    if (Status written = diag.write(fmt::format("sync batch={} status=ok\n", snapshot.size())); !written) {
      return fail(std::move(written).error().context("write sync progress"));
    }
    return {};
  }

  // Declared before the thread and the join guard, so it is destroyed after both and the watcher
  // cannot outlive it.
  scd::SyncQueue queue;
  std::thread watcher([&] {
    // Starts empty, so the first scan reports every file as changed and leads to a full first
    // batch. An empty source reports nothing, and the batch loop waits.
    SyncSnapshot previous;
    while (!queue.closed()) {
      auto snapshot = scan_sync_source(plan.source);
      if (!snapshot) {
        queue.watcher_finished(std::move(snapshot).error());
        return;
      }
      if (!queue.push_scan(sync_changed_paths(previous, *snapshot))) return;
      previous = std::move(*snapshot);
      if (!queue.sleep_unless_closed(interval)) return;
    }
  });
  // Runs on every return below. close must come before join, or the join would wait for a watcher
  // that was never told to stop; without a join, destroying a std::thread that is still joinable
  // ends the process.
  struct Join {
    std::thread& thread;
    scd::SyncQueue& queue;
    ~Join() {
      queue.close();
      thread.join();
    }
  } join{watcher, queue};

  // A set, so a path that changes again during a retry delay counts once in the status line.
  std::set<std::string> pending;
  std::uint64_t failures = 0;
  while (true) {
    // Stays false while a failed batch is pending, so a watcher failure is not reported until the
    // retries succeed and take_all finds the queue empty.
    bool watcher_ended = false;
    // A batch kept after a failure is retried at once (after its delay);
    // otherwise wait for the watcher to report a change.
    if (pending.empty()) {
      for (std::string& path : queue.take_all(watcher_ended)) pending.insert(std::move(path));
    }
    if (watcher_ended && pending.empty()) {
      if (auto error = queue.watcher_error()) return fail(std::move(*error).context("sync watcher failed"));
      return fail("sync watcher stopped unexpectedly");
    }
    if (pending.empty()) continue;
    Status applied = scd::apply_batch(runtime, plan, diag, config);
    if (applied) {
      if (Status written = diag.write(fmt::format("sync batch={} status=ok\n", pending.size())); !written) {
        return fail(std::move(written).error().context("write sync progress"));
      }
      pending.clear();
      failures = 0;
      continue;
    }
    // The delay uses the count before this failure: with a 5 second interval, successive failures
    // wait 5, 10, 20, 40, then 60 seconds.
    const auto delay = sync_retry_delay(interval, failures);
    // Stopping at the maximum keeps the count from wrapping to 0 and the delay from starting over.
    if (failures < UINT64_MAX) ++failures;
    if (Status written = diag.write(fmt::format("sync batch={} status=error retry_ms={} error={}\n", pending.size(),
                                                delay.count(), render_error(applied.error(), true)));
        !written) {
      return fail(std::move(written).error().context("write sync error"));
    }
    std::this_thread::sleep_for(delay);
    // Does not wait. It adds changes that arrived during the delay to the retry and makes room for
    // the watcher, since take_all is not called while paths are pending.
    for (std::string& path : queue.take_ready()) pending.insert(std::move(path));
  }
}

}  // namespace corvane::tessaly_cli
