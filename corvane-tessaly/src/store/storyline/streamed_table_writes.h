// The three table writes of a generation fed chunk by chunk: each table's
// write runs on a thread of its own and takes in a chunk's rows while the
// publish encodes the next chunk, then commits one table version when the
// caller finishes the group. Same tables as writing the collected batches
// at the end (the same batches reach the table writer in the same order).
//
// A closed group stores its data files at once but commits only when the
// caller lets it (release_commits or finish), so that what the rows refer to
// can be made durable while the files are written.
//
// Not thread safe: one caller pushes and finishes. Destroying a group that
// was neither finished nor abandoned abandons it.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/store/storyline/batch_stream.h"
#include "corvane-tessaly/src/store/storyline/generation_tables.h"
#include "corvane-tessaly/src/store/storyline/layout.h"

namespace corvane::tessaly {

class StorylineStreamedTableWrites {
 public:
  // Creates the three tables of `paths` (a fresh generation), with their
  // indexes when `maintain`, from what is pushed.
  static std::unique_ptr<StorylineStreamedTableWrites> create(const StorylineTablePaths& paths, bool maintain);
  // Appends what is pushed to the tables of `target` at their recorded
  // versions (documents none of the tables holds yet).
  static std::unique_ptr<StorylineStreamedTableWrites> append(const StorylineTablePaths& target);

  ~StorylineStreamedTableWrites();
  StorylineStreamedTableWrites(const StorylineStreamedTableWrites&) = delete;
  StorylineStreamedTableWrites& operator=(const StorylineStreamedTableWrites&) = delete;

  // Hands a chunk's batches to the three writes; the first failure of a
  // write, when one has failed already (the group is then abandoned).
  Status push(StorylineTableBatches batches);
  // Ends the streams: the writes store their data files, then wait for
  // release_commits() before committing. Nothing may be pushed afterwards.
  void close();
  // Lets the writes commit once their files are stored; with an error they
  // fail with it instead and commit nothing. Only the first call counts.
  void release_commits(Status ready);
  // Ends the streams, releases the commits (unless released already) and
  // waits for the writes: the three versions in table order, or the failure
  // that happened first.
  Result<StorylineTableVersions> finish();
  // Stops the writes without committing what was pushed and waits for them.
  void abandon();

 private:
  using CommitGate = std::function<Status()>;
  using TableWrite =
      std::function<Result<std::uint64_t>(int kind, StorylineBatchStream& batches, const CommitGate& gate)>;
  explicit StorylineStreamedTableWrites(TableWrite write);
  void record_failure(Error error);
  // Blocks until the commits are released; what they were released with.
  Status await_release();

  std::array<std::unique_ptr<StorylineBatchStream>, 3> streams_;
  std::array<std::optional<std::uint64_t>, 3> versions_;
  std::array<std::thread, 3> threads_;
  std::mutex mutex_;
  std::condition_variable released_changed_;
  std::optional<Status> released_;
  std::optional<Error> first_failure_;
};

}  // namespace corvane::tessaly
