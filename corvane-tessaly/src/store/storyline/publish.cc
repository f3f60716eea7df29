#include "corvane-tessaly/src/store/storyline/publish.h"
#include "corvane-tessaly/src/store/object_store_settings.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <exception>
#include <future>
#include <thread>
#include <utility>

#include "corvane-objstore/src/adapter_ops.h"
#include "corvane-tessaly/src/store/content/content_externalize.h"
#include "corvane-tessaly/src/store/content/content_persistence.h"
#include "corvane-tessaly/src/store/content/table_write.h"
#include "corvane-tessaly/src/store/storyline/current_commit.h"
#include "corvane-tessaly/src/store/storyline/generation_tables.h"
#include "corvane-tessaly/src/store/storyline/layout.h"
#include "corvane-tessaly/src/store/storyline/ordinals.h"
#include "corvane-tessaly/src/store/storyline/run_to_completion.h"
#include "corvane-tessaly/src/store/storyline/snapshot.h"
#include "corvane-tessaly/src/store/storyline/streamed_table_writes.h"
#include "corvane-tessaly/src/store/storyline/write_lock.h"
#include "corvane-tessaly/src/store/storyline/writer_lease.h"

namespace corvane::tessaly {

namespace {

// The content store version a write builds on. Version 0 means the root
// never had a content store.
std::optional<std::uint64_t> built_on(std::uint64_t objects_version) {
  if (objects_version == 0) return std::nullopt;
  return objects_version;
}

StorylineSnapshotPointer pointer_of(const StorylineTablePaths& paths) {
  StorylineSnapshotPointer pointer;
  pointer.schema_version = kStorylineTableSchemaVersion;
  pointer.generation = paths.generation;
  pointer.table_generation = paths.table_generation;
  pointer.runs_version = paths.runs_version;
  pointer.steps_version = paths.steps_version;
  pointer.tool_calls_version = paths.tool_calls_version;
  pointer.objects_version = paths.objects_version;
  pointer.projection = paths.projection;
  return pointer;
}

// Removes everything below a generation directory. Memory stores keep each
// opened table location as its own store, so those are emptied one by one.
Status remove_generation(const StorylineStore& store, std::string_view generation) {
  CORVANE_TRY(objstore::objstore_remove_all(store.objects, storyline_generation_key(generation)));
  const std::string_view scheme = storyline_root_scheme(store.root_uri);
  if (scheme == "memory" || scheme == "shared-memory") {
    const StorylineTablePaths paths = StorylineTablePaths::for_generation(store.root_uri, generation);
    for (const std::string* uri : {&paths.runs_uri, &paths.steps_uri, &paths.tool_calls_uri}) {
      CORVANE_ASSIGN_OR_RETURN(objstore::ObjectStoreAdapter table, objstore::objstore_operator_for_uri(*uri, storage_object_store_options()));
      CORVANE_TRY(objstore::objstore_remove_all_root(table));
    }
  }
  return {};
}

// Encoded rows held before they are written together (see the chunk loop).
constexpr std::uint64_t kHeldChunkBytes = 64ull << 20;

class Publication {
 public:
  explicit Publication(StorylinePublishRequest request) : request_(std::move(request)), store_(request_.store) {}
  ~Publication() {
    if (held_write_.valid()) held_write_.wait();
    if (disposer_.joinable()) disposer_.join();
  }
  Publication(const Publication&) = delete;
  Publication& operator=(const Publication&) = delete;

  Result<std::optional<StorylinePublishOutcome>> run() {
    auto lock = lock_storyline_write_root(store_);
    if (!lock) return fail(std::move(lock).error());
    auto result = steps();
    return finish(std::move(result));
  }

 private:
  Status checkpoint(std::string_view step) {
    if (request_.on_step) request_.on_step(step);
    if (request_.cancel && request_.cancel->load()) return fail("Storyline publish cancelled");
    return {};
  }

  Result<std::optional<StorylinePublishOutcome>> steps() {
    CORVANE_TRY(checkpoint("locked"));
    // Holding the root's file lock, a lease left by a local writer that has
    // exited is provably stale.
    CORVANE_TRY(break_dead_local_writer_lease(store_));
    CORVANE_ASSIGN_OR_RETURN(committed_, storyline_load_committed_snapshot(store_));
    const std::optional<std::string> committed_generation =
        committed_ ? std::optional<std::string>(committed_->generation) : std::nullopt;
    if (request_.expected_generation && request_.expected_generation != committed_generation) {
      return fail(ErrorKind::conflict, "Storyline append conflict: Dataset changed after duplicate-ID resolution");
    }
    const StorylinePublishMode mode = request_.mode;
    if (mode == StorylinePublishMode::CreateIfAbsent && committed_) return std::optional<StorylinePublishOutcome>();
    parent_generation_ = committed_generation;

    bool takeover = false;
    if (mode == StorylinePublishMode::Append && committed_) {
      owner_ = new_storyline_generation_name();
      CORVANE_ASSIGN_OR_RETURN(LeaseAcquisition acquired, acquire_writer_lease(store_, owner_, parent_generation_));
      lease_ = acquired.lease;
      renewal_ = start_lease_renewal(store_, owner_, lease_->epoch, lease_->expires_at_unix_ms);
      takeover = acquired.takeover;
      CORVANE_TRY(checkpoint("leased"));
      if (takeover) {
        const std::string takeover_generation = new_storyline_generation_name();
        new_directory_ = takeover_generation;
        CORVANE_ASSIGN_OR_RETURN(target_, copy_committed_tables(store_.root_uri, *committed_, takeover_generation));
      }
    }
    if (!target_ && mode == StorylinePublishMode::Append && committed_) target_ = committed_;

    const bool reads_committed = committed_ && mode != StorylinePublishMode::Replace;
    StorylineImportState state;
    if (reads_committed) {
      CORVANE_ASSIGN_OR_RETURN(std::int64_t next, next_storage_ordinal(committed_->runs_uri, committed_->runs_version));
      state.next_storage_ordinal = static_cast<std::uint64_t>(next);
    }
    const StorylineRowOptions row_options{store_.settings.unknown_field_count_limit,
                                          store_.settings.unknown_field_byte_limit};
    const StorylineWriteOrder order = storyline_write_order(store_.root_uri);
    const StorylineContentSettings content_settings = storyline_content_settings(store_);
    std::uint64_t documents = 0;
    std::uint64_t steps = 0;
    std::uint64_t tool_calls = 0;
    const auto fetch_chunk = [&] {
      return next_storyline_import_chunk(request_.documents, state, store_.settings.limits, row_options);
    };
    // The next chunk is read and flattened on a helper thread while this one
    // is encoded and written; its outcome is taken in order, after this
    // chunk's checkpoints, and `state` is only touched by one fetch at a
    // time. Leaving the loop early waits for a fetch under way.
    std::future<Result<std::optional<StorylineImportChunk>>> ahead;
    for (;;) {
      CORVANE_TRY(checkpoint("chunk"));
      CORVANE_ASSIGN_OR_RETURN(std::optional<StorylineImportChunk> chunk, ahead.valid() ? ahead.get() : fetch_chunk());
      if (!chunk) break;
      ahead = std::async(std::launch::async, fetch_chunk);
      std::set<std::string> ids;
      for (const StorylineRunRow& run : chunk->runs) ids.insert(run.document_id);
      bool replaces_committed = false;
      if (reads_committed) {
        CORVANE_ASSIGN_OR_RETURN(auto committed_map,
                                 committed_run_map(committed_->runs_uri, committed_->runs_version, ids));
        for (StorylineRunRow& run : chunk->runs) {
          if (auto it = committed_map.find(run.document_id); it != committed_map.end()) {
            run.storage_ordinal = it->second;
            replaces_committed = true;
          }
        }
      }
      for (const StorylineRunRow& run : chunk->runs) {
        if (!max_written_ordinal_ || run.storage_ordinal > *max_written_ordinal_) max_written_ordinal_ = run.storage_ordinal;
      }
      documents += chunk->runs.size();
      steps += chunk->steps.size();
      tool_calls += chunk->tool_calls.size();
      // Large cells leave the rows before they are encoded: unknown fields
      // first, then the content columns of runs, steps and tool_calls.
      PendingContentObjects pending;
      for (StorylineRunRow& run : chunk->runs) {
        if (run.unknown_fields) {
          CORVANE_TRY(externalize_unknown_field_values(*run.unknown_fields, content_settings, pending));
        }
      }
      CORVANE_ASSIGN_OR_RETURN(StorylineTableBatches batches, encode_tables(*chunk, content_settings, pending));
      dispose(std::move(*chunk));
      chunk.reset();
      CORVANE_TRY(checkpoint("tables"));
      CORVANE_TRY(await_held_write());
      if (replaces_committed) {
        // Rows of committed documents are replaced region by region; the
        // chunks held back before this one go first.
        CORVANE_TRY(write_held_chunks());
        CORVANE_ASSIGN_OR_RETURN(target_->objects_version,
                                 externalize_storyline_content(std::move(pending), built_on(target_->objects_version),
                                                               target_->objects_uri, false, request_.maintain));
        CORVANE_ASSIGN_OR_RETURN(StorylineTableVersions versions,
                                 replace_generation_regions(*target_, document_id_in_list(ids), batches, order));
        set_storyline_table_versions(*target_, versions);
        continue;
      }
      // Ids are unique within a publish, so a chunk without committed
      // documents has no rows in the target yet: appending it gives the same
      // tables as a region replacement, without key matching. Such chunks
      // are held and written together, one table version per table for up
      // to kHeldChunkBytes of encoded rows instead of one per chunk.
      // The held chunks are written on a helper thread while the next chunk
      // is flattened and encoded; that chunk waits for the write before it is
      // held, so writes still follow one another in chunk order.
      CORVANE_TRY(hold_chunk(std::move(pending), std::move(batches)));
      if (held_bytes_ >= kHeldChunkBytes) {
        held_write_ = std::async(std::launch::async, [this] { return write_held_chunks(); });
      }
    }
    CORVANE_TRY(await_held_write());
    CORVANE_TRY(write_held_chunks());
    if (documents == 0) return fail(ErrorKind::invalid_request, "Storyline stream is empty");

    if (request_.maintain && (!committed_ || documents >= kStorylineMaintenanceThresholdDocuments)) {
      CORVANE_ASSIGN_OR_RETURN(StorylineTableVersions versions, maintain_generation_tables(*target_, order));
      set_storyline_table_versions(*target_, versions);
    }

    StorylineSnapshotPointer pointer = pointer_of(*target_);
    pointer.generation = request_.generation ? *request_.generation : new_storyline_generation_name();
    pointer.parent_generation = parent_generation_;
    pointer.projection = request_.projection;
    CORVANE_TRY(checkpoint("commit"));
    commit_attempted_ = true;

    if (lease_) {
      const bool kept = renewal_.stop();
      renewal_ = LeaseRenewal();
      if (!kept) return fail(ErrorKind::conflict, "Storyline writer lease lost");
      CORVANE_ASSIGN_OR_RETURN(bool committed, commit_under_lease(store_, owner_, lease_->epoch, pointer, false));
      if (!committed) {
        return fail(ErrorKind::conflict,
                    fmt::format("Storyline writer lease lost while publishing generation {}", pointer.generation));
      }
      lease_committed_ = true;
    } else {
      CORVANE_ASSIGN_OR_RETURN(bool committed, commit_without_lease(store_, parent_generation_, pointer));
      if (!committed) {
        if (mode == StorylinePublishMode::CreateIfAbsent) return std::optional<StorylinePublishOutcome>();
        return fail(ErrorKind::conflict,
                    fmt::format("Storyline commit conflict while publishing generation {}", pointer.generation));
      }
    }
    new_directory_committed_ = true;
    remember_storyline_runs_version(
        target_->runs_uri, target_->runs_version,
        reads_committed ? std::optional<std::pair<std::string, std::uint64_t>>(
                              std::pair<std::string, std::uint64_t>(committed_->runs_uri, committed_->runs_version))
                        : std::nullopt,
        state.seen_document_ids, max_written_ordinal_);
    return std::optional<StorylinePublishOutcome>(
        StorylinePublishOutcome{pointer.generation, documents, steps, tool_calls});
  }

  // The three tables of a chunk are encoded side by side, each collecting
  // its own content objects, which then join `pending` in table order.
  static Result<StorylineTableBatches> encode_tables(const StorylineImportChunk& chunk,
                                                     const StorylineContentSettings& settings,
                                                     PendingContentObjects& pending) {
    std::array<PendingContentObjects, 3> found;
    std::array<std::optional<Result<std::vector<arrow::RecordBatch>>>, 3> encoded;
    const auto encode = [&](std::size_t kind) {
      try {
        encoded[kind].emplace([&]() -> Result<std::vector<arrow::RecordBatch>> {
          if (kind == 0) {
            auto rows = storyline_runs_batch_chunks(std::span<const StorylineRunRow>(chunk.runs));
            CORVANE_ASSIGN_OR_RETURN(std::vector<arrow::RecordBatch> batches, collect_storyline_batches(rows));
            return externalize_storyline_content_batches(batches, StorylineTableKind::runs, settings, found[kind]);
          }
          if (kind == 1) {
            auto rows = storyline_steps_batch_chunks(std::span<const StorylineStepRow>(chunk.steps));
            CORVANE_ASSIGN_OR_RETURN(std::vector<arrow::RecordBatch> batches, collect_storyline_batches(rows));
            return externalize_storyline_content_batches(batches, StorylineTableKind::steps, settings, found[kind]);
          }
          auto rows = storyline_tool_calls_batch_chunks(std::span<const StorylineToolCallRow>(chunk.tool_calls));
          CORVANE_ASSIGN_OR_RETURN(std::vector<arrow::RecordBatch> batches, collect_storyline_batches(rows));
          return externalize_storyline_content_batches(batches, StorylineTableKind::tool_calls, settings, found[kind]);
        }());
      } catch (...) {
        encoded[kind].emplace(fail(fmt::format(
            "Storyline Arrow encode panicked ({}); reduce commit batch size or skip oversized sources",
            panic_payload_message(std::current_exception()))));
      }
    };
    {
      std::thread steps_thread(encode, 1);
      std::thread calls_thread(encode, 2);
      encode(0);
      steps_thread.join();
      calls_thread.join();
    }
    StorylineTableBatches batches;
    for (std::size_t kind = 0; kind < 3; ++kind) {
      if (!*encoded[kind]) return fail(std::move(*encoded[kind]).error());
      batches[kind] = std::move(**encoded[kind]);
    }
    for (PendingContentObjects& objects : found) {
      for (auto& [id, object] : objects) CORVANE_TRY(record_pending_content_object(pending, std::move(object)));
    }
    return batches;
  }

  // Freeing a chunk's documents and rows takes a while; it runs beside the
  // next chunk's work, one chunk at a time.
  void dispose(StorylineImportChunk chunk) {
    if (disposer_.joinable()) disposer_.join();
    disposer_ = std::thread([gone = std::move(chunk)]() mutable { StorylineImportChunk dropped = std::move(gone); });
  }

  Status hold_chunk(PendingContentObjects content, StorylineTableBatches batches) {
    for (auto& [id, object] : content) {
      held_bytes_ += object.payload.size();
      CORVANE_TRY(record_pending_content_object(held_content_, std::move(object)));
    }
    for (std::size_t kind = 0; kind < batches.size(); ++kind) {
      for (const arrow::RecordBatch& batch : batches[kind]) {
        held_bytes_ += static_cast<std::uint64_t>(std::max<std::int64_t>(0, batch.total_buffer_size()));
      }
    }
    ++held_chunks_;
    if (storyline_write_order(store_.root_uri) == StorylineWriteOrder::concurrent) {
      // Local roots: the table writes take in the rows while the next chunk
      // is encoded, and commit when the held chunks are written.
      if (!streamed_) {
        if (!target_) {
          new_directory_ = new_storyline_generation_name();
          streamed_ = StorylineStreamedTableWrites::create(
              StorylineTablePaths::for_generation(store_.root_uri, *new_directory_), request_.maintain);
        } else {
          streamed_ = StorylineStreamedTableWrites::append(*target_);
        }
      }
      return streamed_->push(std::move(batches));
    }
    for (std::size_t kind = 0; kind < batches.size(); ++kind) {
      for (arrow::RecordBatch& batch : batches[kind]) held_batches_[kind].push_back(std::move(batch));
    }
    return {};
  }

  // Settles the write of held chunks under way on the helper thread, if any.
  // While it runs, it alone uses the held chunks, the streamed table writes,
  // `target_` and `new_directory_`.
  Status await_held_write() {
    if (!held_write_.valid()) return {};
    return held_write_.get();
  }

  // Writes the held chunks: their content objects first, then their rows,
  // into a fresh generation when there is no target yet.
  Status write_held_chunks() {
    if (held_chunks_ == 0) return {};
    PendingContentObjects pending = std::move(held_content_);
    StorylineTableBatches batches = std::move(held_batches_);
    held_content_.clear();
    held_batches_ = StorylineTableBatches{};
    held_bytes_ = 0;
    held_chunks_ = 0;
    const StorylineWriteOrder order = storyline_write_order(store_.root_uri);
    // Streamed table writes store their data files while the content objects
    // are made durable; they commit only after that (write_tables), and a
    // failure before it leaves them to finish(), which abandons them.
    if (streamed_) streamed_->close();
    if (!target_) {
      // Removed again on any failure from here on: a fresh directory that
      // never reaches CURRENT is garbage. Streamed writes named it already.
      if (!streamed_) new_directory_ = new_storyline_generation_name();
      const std::string fresh = *new_directory_;
      StorylineTablePaths paths = StorylineTablePaths::for_generation(store_.root_uri, fresh);
      CORVANE_ASSIGN_OR_RETURN(
          paths.objects_version,
          // A content store that exists without a committed version was left by
          // a writer that died before its CURRENT commit (or by a racing
          // creator): its objects are complete and content-addressed, so the
          // publication continues on it rather than failing every later writer.
          externalize_storyline_content(std::move(pending), committed_ ? built_on(committed_->objects_version) : std::nullopt,
                                        paths.objects_uri, /*reopen_if_created_concurrently=*/true,
                                        request_.maintain));
      CORVANE_ASSIGN_OR_RETURN(StorylineTableVersions versions, write_tables([&] {
        return create_generation_tables(paths, batches, request_.maintain, order);
      }));
      set_storyline_table_versions(paths, versions);
      target_ = std::move(paths);
      return {};
    }
    CORVANE_ASSIGN_OR_RETURN(target_->objects_version,
                             externalize_storyline_content(std::move(pending), built_on(target_->objects_version),
                                                           target_->objects_uri, false, request_.maintain));
    CORVANE_ASSIGN_OR_RETURN(StorylineTableVersions versions, write_tables([&] {
      return append_generation_rows(*target_, batches, order);
    }));
    set_storyline_table_versions(*target_, versions);
    return {};
  }

  // The held chunks' rows are committed after their content objects: by the
  // streamed writes when they took them in, else by `write` now.
  template <class Write>
  Result<StorylineTableVersions> write_tables(Write write) {
    if (!streamed_) return write();
    std::unique_ptr<StorylineStreamedTableWrites> streamed = std::move(streamed_);
    return streamed->finish();
  }

  Result<std::optional<StorylinePublishOutcome>> finish(Result<std::optional<StorylinePublishOutcome>> result) {
    // A write of held chunks left under way by a failure ends before the
    // clean-up; the failure that stopped the publish is the one reported.
    if (held_write_.valid()) held_write_.wait();
    held_write_ = {};
    if (disposer_.joinable()) disposer_.join();
    // Table writes still taking in rows belong to a failed publish: they end
    // without committing before the generation is cleaned up.
    if (streamed_) {
      streamed_->abandon();
      streamed_.reset();
    }
    std::vector<std::string> failures;
    if (renewal_.running()) {
      if (!renewal_.stop()) failures.emplace_back("writer lease renewal reported ownership loss");
      renewal_ = LeaseRenewal();
    }
    if (!result && lease_ && !lease_committed_) {
      auto released = release_writer_lease(store_, owner_, lease_->epoch);
      if (!released) {
        failures.push_back(fmt::format("release writer lease after error: {}", released.error().to_string()));
      } else if (!*released) {
        failures.emplace_back("writer lease was lost before error cleanup");
      }
    }
    const bool published = result && result->has_value();
    if (!published && new_directory_ && !new_directory_committed_ && !commit_may_have_landed()) {
      if (Status removed = remove_generation(store_, *new_directory_); !removed) {
        failures.push_back(fmt::format("remove uncommitted Storyline generation {}: {}", *new_directory_,
                                       removed.error().to_string()));
      }
    }
    return merge_cleanup_failures(std::move(result), failures);
  }

  // A CURRENT write can fail after it took effect (a directory flush after
  // the rename, an object store that applied the write and then timed out):
  // the fresh directory then stays unless CURRENT provably names another.
  bool commit_may_have_landed() const {
    if (!commit_attempted_) return false;
    auto current = read_storyline_current(store_);
    if (!current) return true;
    return current->control.committed && current->control.committed->table_generation == *new_directory_;
  }

  StorylinePublishRequest request_;
  StorylineStore store_;
  std::optional<StorylineTablePaths> committed_;
  std::optional<std::string> parent_generation_;
  std::string owner_;
  std::optional<StorylineWriterLease> lease_;
  LeaseRenewal renewal_;
  bool lease_committed_ = false;
  std::optional<StorylineTablePaths> target_;
  std::optional<std::string> new_directory_;
  bool new_directory_committed_ = false;
  bool commit_attempted_ = false;
  std::optional<std::int64_t> max_written_ordinal_;
  PendingContentObjects held_content_;
  StorylineTableBatches held_batches_{};
  std::uint64_t held_bytes_ = 0;
  std::size_t held_chunks_ = 0;
  std::unique_ptr<StorylineStreamedTableWrites> streamed_;
  std::future<Status> held_write_;
  std::thread disposer_;
};

}  // namespace

Result<std::uint64_t> externalize_storyline_content(PendingContentObjects pending,
                                                    std::optional<std::uint64_t> objects_version,
                                                    const std::string& objects_uri, bool create_if_absent,
                                                    bool maintain) {
  return run_to_completion(persist_storyline_content_objects(objects_version, StorylineTableLocation(objects_uri),
                                                             std::move(pending), create_if_absent, maintain));
}

StorylineContentSettings storyline_content_settings(const StorylineStore& store) {
  return StorylineContentSettings{store.settings.content_inline_threshold, store.settings.content_preview_length,
                                  store.settings.content_compression_level};
}

Result<std::optional<StorylinePublishOutcome>> storyline_publish_generation(StorylinePublishRequest request) {
  Publication publication(std::move(request));
  return publication.run();
}

}  // namespace corvane::tessaly
