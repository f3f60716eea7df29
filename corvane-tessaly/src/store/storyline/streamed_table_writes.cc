/*
 * Writes the three tables at once, one thread and one batch stream per table, and holds back their
 * commits until a shared verdict is given. Batches go in through push(); finish() closes the
 * streams, lets the commits through and collects the versions, while abandon() refuses the
 * commits. The first failure on a thread stops the other streams. The failure, the verdict and the
 * versions are shared under mutex_.
 */
#include "corvane-tessaly/src/store/storyline/streamed_table_writes.h"

#include <string>
#include <utility>

#include "corvane-tessaly/src/store/storyline/table_schemas.h"

namespace corvane::tessaly {

namespace {

// The kind number is also the index into streams, versions and pushed batches, so this order must
// match theirs.
const arrow::SchemaPtr& schema_of(int kind) {
  switch (kind) {
    case 0: return runs_table_schema();
    case 1: return steps_table_schema();
    default: return tool_calls_table_schema();
  }
}

}  // namespace

std::unique_ptr<StorylineStreamedTableWrites> StorylineStreamedTableWrites::create(const StorylineTablePaths& paths,
                                                                                   bool maintain) {
  // The paths are captured by value because the threads go on using them after this call has
  // returned.
  return std::unique_ptr<StorylineStreamedTableWrites>(new StorylineStreamedTableWrites(
      [paths, maintain](int kind, StorylineBatchStream& batches, const CommitGate& gate) {
        return storyline_write_table_and_index(storyline_table_location(paths, kind), kind, batches, maintain, gate);
      }));
}

std::unique_ptr<StorylineStreamedTableWrites> StorylineStreamedTableWrites::append(const StorylineTablePaths& target) {
  return std::unique_ptr<StorylineStreamedTableWrites>(
      new StorylineStreamedTableWrites([target](int kind, StorylineBatchStream& batches, const CommitGate& gate) {
        return append_storyline_rows(storyline_table_location(target, kind), storyline_table_version(target, kind),
                                     batches, gate);
      }));
}

StorylineStreamedTableWrites::StorylineStreamedTableWrites(TableWrite write) {
  // The streams must all exist before the first thread starts, since a thread that fails early
  // walks over every stream in record_failure().
  for (int kind = 0; kind < 3; ++kind) streams_[static_cast<std::size_t>(kind)] = std::make_unique<StorylineBatchStream>(schema_of(kind));
  for (int kind = 0; kind < 3; ++kind) {
    threads_[static_cast<std::size_t>(kind)] = std::thread([this, write, kind] {
      const auto slot = static_cast<std::size_t>(kind);
      Result<std::uint64_t> written = write(kind, *streams_[slot], [this] { return await_release(); });
      if (written) {
        std::lock_guard lock(mutex_);
        versions_[slot] = *written;
      } else {
        record_failure(std::move(written).error());
      }
    });
  }
}

StorylineStreamedTableWrites::~StorylineStreamedTableWrites() { abandon(); }

void StorylineStreamedTableWrites::record_failure(Error error) {
  {
    // The lock ends with this block because release_commits() takes mutex_ again.
    std::lock_guard lock(mutex_);
    if (first_failure_) return;
    first_failure_.emplace(std::move(error));
  }
  // The other tables' writes stop where they stand rather than commit.
  const Error stop(ErrorKind::internal, "another Storyline table write failed");
  for (auto& stream : streams_) stream->abandon(stop);
  release_commits(fail(stop));
}

Status StorylineStreamedTableWrites::await_release() {
  std::unique_lock lock(mutex_);
  // The predicate covers a verdict given before this thread began to wait, as well as spurious
  // wake-ups.
  released_changed_.wait(lock, [&] { return released_.has_value(); });
  return *released_;
}

void StorylineStreamedTableWrites::close() {
  for (auto& stream : streams_) stream->close();
}

void StorylineStreamedTableWrites::release_commits(Status ready) {
  {
    std::lock_guard lock(mutex_);
    // The first verdict stands, so after a failure the success passed by finish() cannot let the
    // remaining commits through.
    if (released_) return;
    released_.emplace(std::move(ready));
  }
  released_changed_.notify_all();
}

Status StorylineStreamedTableWrites::push(StorylineTableBatches batches) {
  {
    std::lock_guard lock(mutex_);
    if (first_failure_) {
      Error failure = *first_failure_;
      // Leave the threads to finish() or abandon(), which join them.
      return fail(std::move(failure));
    }
  }
  for (std::size_t kind = 0; kind < 3; ++kind) {
    for (arrow::RecordBatch& batch : batches[kind]) streams_[kind]->push(std::move(batch));
  }
  return {};
}

Result<StorylineTableVersions> StorylineStreamedTableWrites::finish() {
  close();
  // Must come before the joins: a writer waiting in await_release() would otherwise never end.
  release_commits({});
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  std::lock_guard lock(mutex_);
  if (first_failure_) return fail(*first_failure_);
  // With the threads joined and no failure recorded, each one has stored its version, so the
  // dereferences are valid.
  return StorylineTableVersions{*versions_[0], *versions_[1], *versions_[2]};
}

void StorylineStreamedTableWrites::abandon() {
  const Error abandoned(ErrorKind::internal, "Storyline table write abandoned");
  for (auto& stream : streams_) stream->abandon(abandoned);
  release_commits(fail(abandoned));
  for (std::thread& thread : threads_) {
    // After finish() the threads are no longer joinable, so the destructor's call here does not
    // join them twice.
    if (thread.joinable()) thread.join();
  }
}

}  // namespace corvane::tessaly
