#include "corvane-tessaly/src/store/storyline/publish.h"
#include "corvane-tessaly/src/store/object_store_settings.h"

#include <fmt/core.h>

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

class Publication {
 public:
  explicit Publication(StorylinePublishRequest request) : request_(std::move(request)), store_(request_.store) {}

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
    for (;;) {
      CORVANE_TRY(checkpoint("chunk"));
      CORVANE_ASSIGN_OR_RETURN(std::optional<StorylineImportChunk> chunk,
                               next_storyline_import_chunk(request_.documents, state, store_.settings.limits,
                                                           row_options));
      if (!chunk) break;
      sort_storyline_import_chunk(*chunk);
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
      StorylineTableBatches batches;
      auto runs = storyline_runs_batch_chunks(std::span<const StorylineRunRow>(chunk->runs));
      auto step_rows = storyline_steps_batch_chunks(std::span<const StorylineStepRow>(chunk->steps));
      auto call_rows = storyline_tool_calls_batch_chunks(std::span<const StorylineToolCallRow>(chunk->tool_calls));
      CORVANE_ASSIGN_OR_RETURN(std::vector<arrow::RecordBatch> run_batches, collect_storyline_batches(runs));
      CORVANE_ASSIGN_OR_RETURN(std::vector<arrow::RecordBatch> step_batches, collect_storyline_batches(step_rows));
      CORVANE_ASSIGN_OR_RETURN(std::vector<arrow::RecordBatch> call_batches, collect_storyline_batches(call_rows));
      CORVANE_ASSIGN_OR_RETURN(batches[0], externalize_storyline_content_batches(run_batches, StorylineTableKind::runs,
                                                                                content_settings, pending));
      CORVANE_ASSIGN_OR_RETURN(batches[1], externalize_storyline_content_batches(
                                               step_batches, StorylineTableKind::steps, content_settings, pending));
      CORVANE_ASSIGN_OR_RETURN(batches[2], externalize_storyline_content_batches(
                                               call_batches, StorylineTableKind::tool_calls, content_settings, pending));
      chunk.reset();
      CORVANE_TRY(checkpoint("tables"));
      if (!target_) {
        const std::string fresh = new_storyline_generation_name();
        // Removed again on any failure from here on: a fresh directory that
        // never reaches CURRENT is garbage.
        new_directory_ = fresh;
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
        CORVANE_ASSIGN_OR_RETURN(StorylineTableVersions versions,
                                 create_generation_tables(paths, batches, request_.maintain, order));
        paths.runs_version = versions[0];
        paths.steps_version = versions[1];
        paths.tool_calls_version = versions[2];
        target_ = std::move(paths);
      } else {
        CORVANE_ASSIGN_OR_RETURN(target_->objects_version,
                                 externalize_storyline_content(std::move(pending), built_on(target_->objects_version),
                                                               target_->objects_uri, false, request_.maintain));
        // Ids are unique within a publish, so a chunk without committed
        // documents has no rows in the target yet: appending it gives the
        // same tables as a region replacement, without key matching.
        CORVANE_ASSIGN_OR_RETURN(StorylineTableVersions versions,
                                 replaces_committed
                                     ? replace_generation_regions(*target_, document_id_in_list(ids), batches, order)
                                     : append_generation_rows(*target_, batches, order));
        target_->runs_version = versions[0];
        target_->steps_version = versions[1];
        target_->tool_calls_version = versions[2];
      }
    }
    if (documents == 0) return fail(ErrorKind::invalid_request, "Storyline stream is empty");

    if (request_.maintain && (!committed_ || documents >= kStorylineMaintenanceThresholdDocuments)) {
      CORVANE_ASSIGN_OR_RETURN(StorylineTableVersions versions, maintain_generation_tables(*target_, order));
      target_->runs_version = versions[0];
      target_->steps_version = versions[1];
      target_->tool_calls_version = versions[2];
    }

    StorylineSnapshotPointer pointer = pointer_of(*target_);
    pointer.generation = new_storyline_generation_name();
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
    return std::optional<StorylinePublishOutcome>(
        StorylinePublishOutcome{pointer.generation, documents, steps, tool_calls});
  }

  Result<std::optional<StorylinePublishOutcome>> finish(Result<std::optional<StorylinePublishOutcome>> result) {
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
