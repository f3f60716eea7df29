/*
 * Steps that walk a list and produce their results in input order. The two that return a Result
 * stop at the first error and give back no partial list. Only the projection selection carries
 * state between calls, in a ProjectionSupervisorState that the caller owns and passes in each
 * time.
 */
#include "corvane-tessaly/src/store/catalog/steps/per_item_steps.h"

#include <algorithm>

#include "corvane-tessaly/src/store/content/content_hydration.h"

namespace corvane::tessaly {

Result<std::vector<DatasetMount>> serve_mounts_from_arguments(const std::vector<ServeMountArgument>& arguments,
                                                              const DatasetNameDeriver& derive_name) {
  std::vector<DatasetMount> mounts;
  mounts.reserve(arguments.size());
  for (const ServeMountArgument& argument : arguments) {
    std::string name;
    if (argument.name) {
      name = *argument.name;
    } else {
      // The deriver runs only for arguments without a name of their own, and its failure ends the
      // whole conversion.
      CORVANE_ASSIGN_OR_RETURN(name, derive_name(argument.location));
    }
    CORVANE_ASSIGN_OR_RETURN(DatasetMount mount, dataset_mount_new(name, argument.location));
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

CommitBatchDocuments commit_batch_documents(std::vector<PreparedImportItem> items) {
  CommitBatchDocuments out;
  out.texts.reserve(items.size());
  out.documents.reserve(items.size());
  // Both passes keep the item order, so texts[i] and documents[i] belong to the same item. Texts
  // are copied, documents are moved out.
  for (const PreparedImportItem& item : items) out.texts.push_back(item.text);
  for (PreparedImportItem& item : items) out.documents.push_back(std::move(item.document));
  return out;
}

Result<std::vector<arrow::RecordBatch>> hydrate_result_batches(const std::vector<arrow::RecordBatch>& batches,
                                                               StorylineTableKind table,
                                                               const StorylineContentObjects& objects) {
  std::vector<arrow::RecordBatch> hydrated;
  hydrated.reserve(batches.size());
  for (const arrow::RecordBatch& batch : batches) {
    CORVANE_ASSIGN_OR_RETURN(arrow::RecordBatch done, hydrate_native_json_content_batch(batch, table, objects));
    hydrated.push_back(std::move(done));
  }
  return hydrated;
}

std::vector<ProjectionCandidate> select_projection_candidates(const std::vector<ProjectionCandidate>& candidates,
                                                              ProjectionSupervisorState& state, SupervisorTime now) {
  std::vector<ProjectionCandidate> selected;
  for (const ProjectionCandidate& candidate : candidates) {
    const std::array<std::uint64_t, 3> numbers = {candidate.state[0], candidate.state[1], candidate.state[2]};
    auto seen = state.last_seen.find(candidate.key);
    // A key seen for the first time gets no change time, so the settle wait doesn't hold it back
    // unless an entry for it already exists.
    if (seen == state.last_seen.end()) {
      state.new_source_seen = true;
      state.last_seen.emplace(candidate.key, numbers);
    } else {
      // try_emplace keeps the time of the first change, so further changes don't restart the wait.
      // With a settle interval of 10 s and changes noticed at 0 s and 6 s, the candidate passes at
      // 10 s, not 16 s. Nothing here removes the entry.
      if (seen->second != numbers) state.change_time.try_emplace(candidate.key, now);
      // Recorded even when the candidate is skipped below; the pending change is then remembered
      // by change_time alone.
      seen->second = numbers;
    }
    // A zero interval turns settling off.
    if (state.settle_interval != std::chrono::nanoseconds::zero()) {
      if (auto changed = state.change_time.find(candidate.key); changed != state.change_time.end()) {
        const auto passed = std::max(now - changed->second, std::chrono::nanoseconds::zero());
        if (passed < state.settle_interval) continue;
      }
    }
    // A retry time equal to `now` no longer holds the candidate back.
    if (auto retry = state.retry_time.find(candidate.key); retry != state.retry_time.end() && now < retry->second) {
      continue;
    }
    selected.push_back(candidate);
  }
  return selected;
}

}  // namespace corvane::tessaly
