/*
 * Tests dropping and publishing of Datasets in temporary directories and in-memory object stores,
 * pinning error texts as well as what remains afterwards. Drop tests pass a location through
 * parse_dataset_uri to drop_dataset_location; publish tests write a stage directory, call
 * publish_staged_dataset or one of its building blocks, and read the files back. ProgressLog
 * records the progress callbacks, and backups_next_to looks for backup directories left beside an
 * output. The rename counter is a global shared with the fault hook, so it must be reset before
 * the hook is installed.
 */
#include "corvane-tessaly/src/store/dataset_publish.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <tuple>
#include <vector>

#include "corvane-base/src/fs/durable_write.h"
#include "corvane-objstore/src/adapter_ops.h"
#include "corvane-tessaly/tests/support/temp_files.h"

namespace corvane::tessaly {
namespace dataset_publish_test {

struct ProgressLog {
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> updates;
  // The callback captures this, so the log must stay alive and in place until the call that
  // received the callback has returned.
  DropProgress reporter() {
    return [this](std::uint64_t done, std::uint64_t total, std::string_view item) {
      // The string_view may point into a buffer that changes after the callback, so an owned copy
      // is stored.
      updates.emplace_back(done, total, std::string(item));
    };
  }
};

// Looks at one directory only, without descending. Backups are created beside the output, so
// callers pass the output's parent; an empty result means none was left behind.
std::vector<std::string> backups_next_to(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // The implicit conversion from path to std::string works only where native paths are narrow
    // strings, as on POSIX.
    const std::string name = entry.path().filename();
    if (name.starts_with(".tessaly-replace-")) names.push_back(name);
  }
  return names;
}

TEST(DatasetDrop, LocalRefusals) {
  TempDir tmp;
  write_text_file(tmp.path() / "file", "x");
  // The last input leads to the parent of the temp directory, not to /, and must still get the
  // root refusal; accepting it would put that whole directory at stake.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "refusing to drop a filesystem root as a Dataset"},
      {(tmp.path() / "missing").native(), "Dataset does not exist: " + (tmp.path() / "missing").native()},
      {(tmp.path() / "file").native(), "Dataset is not a directory: " + (tmp.path() / "file").native()},
      {(tmp.path() / "..").native(), "refusing to drop a filesystem root as a Dataset"},
  };
  for (const auto& [input, message] : cases) {
    const auto dropped = drop_dataset_location(*parse_dataset_uri(input));
    ASSERT_FALSE(dropped.has_value()) << input;
    EXPECT_EQ(dropped.error().message(), message) << input;
  }
  EXPECT_EQ(read_text_file(tmp.path() / "file"), "x");
}

// Both links point outside ds, c to a directory and d.json to a file. Each counts as one entry and
// is removed as a link, so two files and two links give a total of 4; the directory b is not
// counted.
TEST(DatasetDrop, LocalTreeFileByFileWithoutFollowingLinks) {
  TempDir tmp;
  const auto ds = tmp.path() / "ds";
  write_text_file(ds / "b/2.json", "x");
  write_text_file(ds / "a.json", "x");
  write_text_file(tmp.path() / "outside/keep.json", "keep");
  std::filesystem::create_directory_symlink(tmp.path() / "outside", ds / "c");
  std::filesystem::create_symlink(tmp.path() / "outside/keep.json", ds / "d.json");
  ProgressLog progress;
  ASSERT_TRUE(drop_dataset_location(*parse_dataset_uri(ds.native() + "/"), progress.reporter()).has_value());
  EXPECT_FALSE(std::filesystem::exists(ds));
  EXPECT_EQ(read_text_file(tmp.path() / "outside/keep.json"), "keep");
  // Order is by relative path, not by creation: b/2.json was written first but comes second. done
  // already includes the entry being named, so the first update says 1.
  const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> expected = {
      {1, 4, "a.json"}, {2, 4, "b/2.json"}, {3, 4, "c"}, {4, 4, "d.json"}};
  EXPECT_EQ(progress.updates, expected);
}

TEST(DatasetDrop, DatasetPathThatIsALinkLosesOnlyTheLink) {
  TempDir tmp;
  write_text_file(tmp.path() / "real/data.json", "keep");
  std::filesystem::create_directory_symlink(tmp.path() / "real", tmp.path() / "alias");
  std::filesystem::create_directory_symlink(tmp.path() / "real", tmp.path() / "alias2");
  // The second spelling ends in /./, which an ordinary path lookup would resolve through the link
  // into the real directory. The drop must still take only the link.
  for (const std::string& spelling : {(tmp.path() / "alias").native(), (tmp.path() / "alias2").native() + "/./"}) {
    ASSERT_TRUE(drop_dataset_location(*parse_dataset_uri(spelling)).has_value()) << spelling;
  }
  // exists on a plain path follows links and would also be false for a link left dangling.
  // symlink_status looks at the link itself, so this proves that the link is gone.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp.path() / "alias")));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp.path() / "alias2")));
  EXPECT_EQ(read_text_file(tmp.path() / "real/data.json"), "keep");
}

TEST(DatasetDrop, ObjectStorePrefixes) {
  for (const char* whole_bucket : {"s3://bucket", "s3://bucket/", "s3://bucket//", "shared-memory://drop-bucket"}) {
    const auto dropped = drop_dataset_location(*parse_dataset_uri(whole_bucket));
    ASSERT_FALSE(dropped.has_value()) << whole_bucket;
    EXPECT_EQ(dropped.error().message(), "refusing to drop an entire object-store bucket; name a Dataset prefix");
  }
  // The objects of the Dataset go; a sibling prefix stays.
  const std::string uri = "shared-memory://drop-test/ds";
  // The operator is rooted at the Dataset URI, so its keys are relative: a.json here lies below
  // ds.
  auto store = *objstore::objstore_operator_for_uri(uri);
  ASSERT_TRUE(objstore::objstore_put_overwrite(store, "a.json", "1").has_value());
  ASSERT_TRUE(objstore::objstore_put_overwrite(store, "sub/b.json", "2").has_value());
  auto sibling = *objstore::objstore_operator_for_uri("shared-memory://drop-test/other");
  ASSERT_TRUE(objstore::objstore_put_overwrite(sibling, "keep.json", "3").has_value());
  ProgressLog progress;
  ASSERT_TRUE(drop_dataset_location(*parse_dataset_uri(uri + "/"), progress.reporter()).has_value());
  EXPECT_FALSE(*objstore::objstore_root_has_entries(store));
  EXPECT_TRUE(*objstore::objstore_root_has_entries(sibling));
  // Two objects give four updates: (0, 2) first and (2, 2) last, both with an empty item, which
  // leaves two in between.
  ASSERT_EQ(progress.updates.size(), 4u);
  EXPECT_EQ(progress.updates.front(), std::make_tuple(std::uint64_t{0}, std::uint64_t{2}, std::string()));
  EXPECT_EQ(progress.updates.back(), std::make_tuple(std::uint64_t{2}, std::uint64_t{2}, std::string()));

  // A prefix without objects drops successfully, unlike a missing local directory, which
  // LocalRefusals expects to fail. It still reports twice, starting at (0, 0).
  ProgressLog empty;
  ASSERT_TRUE(drop_dataset_location(*parse_dataset_uri("memory://empty/ds"), empty.reporter()).has_value());
  ASSERT_EQ(empty.updates.size(), 2u);
  EXPECT_EQ(empty.updates.front(), std::make_tuple(std::uint64_t{0}, std::uint64_t{0}, std::string()));
}

TEST(DatasetPublish, NewDatasetNeverReplaces) {
  TempDir tmp;
  write_text_file(tmp.path() / "stage/a.json", "new");
  ASSERT_TRUE(publish_staged_dataset(tmp.path() / "stage", tmp.path() / "out", false).has_value());
  EXPECT_EQ(read_text_file(tmp.path() / "out/a.json"), "new");

  write_text_file(tmp.path() / "stage2/a.json", "newer");
  // With the replace flag false an existing output is refused, and the already_exists detail sets
  // this apart from other failures. The staged tree stays where it was, so it could be published
  // again.
  const auto refused = publish_staged_dataset(tmp.path() / "stage2", tmp.path() / "out", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "publish new Dataset " + (tmp.path() / "out").native());
  EXPECT_EQ(refused.error().detail(), Detail::already_exists);
  EXPECT_EQ(read_text_file(tmp.path() / "out/a.json"), "new");
  EXPECT_EQ(read_text_file(tmp.path() / "stage2/a.json"), "newer");

  // stage2 still exists at this point and replacing is allowed, so the refusal comes from the
  // output path alone.
  EXPECT_EQ(publish_staged_dataset(tmp.path() / "stage2", "/", true).error().message(),
            "Dataset output must have a parent directory");
}

TEST(DatasetPublish, ReplaceMovesOldAsideAndDeletesIt) {
  TempDir tmp;
  write_text_file(tmp.path() / "out/old.json", "old");
  write_text_file(tmp.path() / "out/sub/old2.json", "old");
  write_text_file(tmp.path() / "stage/new.json", "new");
  ProgressLog progress;
  ASSERT_TRUE(publish_staged_dataset(tmp.path() / "stage", tmp.path() / "out", true, progress.reporter()).has_value());
  EXPECT_EQ(read_text_file(tmp.path() / "out/new.json"), "new");
  // The whole directory is exchanged, not merged, so files that exist only in the old Dataset must
  // not show up in the new one.
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "out/old.json"));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "stage"));
  EXPECT_TRUE(backups_next_to(tmp.path()).empty());
  // The old tree holds old.json and sub/old2.json, one update for each; the directory sub adds
  // none.
  EXPECT_EQ(progress.updates.size(), 2u) << "the backup's deletion reports progress";
}

// The staged tree is synced before anything is renamed. A missing stage therefore fails with the
// sync message while the old Dataset is still in place and no backup exists.
TEST(DatasetPublish, VanishedStagedDatasetMovesNothing) {
  TempDir tmp;
  write_text_file(tmp.path() / "out/old.json", "old");
  const auto failed = publish_staged_dataset(tmp.path() / "vanished", tmp.path() / "out", true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "sync staged Dataset " + (tmp.path() / "vanished").native());
  EXPECT_EQ(read_text_file(tmp.path() / "out/old.json"), "old");
  EXPECT_TRUE(backups_next_to(tmp.path()).empty());
}

// Renames in a replace: 1 the swap, 2 old Dataset aside, 3 staged into
// place, 4 the restore. Failing 1 and 3 leaves the restore to run.
std::atomic<int> rename_calls{0};
// Returning 0 lets a step go ahead, an errno value makes it fail. Steps other than renames return
// before the counter, so syncs do not shift the numbering above.
int fail_swap_and_publish(DurableWriteStep step, const std::filesystem::path&) {
  if (step != DurableWriteStep::rename) return 0;
  const int call = ++rename_calls;
  return call == 1 || call == 3 ? EIO : 0;
}

TEST(DatasetPublish, FailedReplaceRestoresTheOldDataset) {
  TempDir tmp;
  write_text_file(tmp.path() / "out/old.json", "old");
  write_text_file(tmp.path() / "stage/new.json", "new");
  // The global counter keeps its value when the test is repeated in one process, and a start other
  // than zero would fail the wrong renames.
  rename_calls = 0;
  const DurableWriteFaultHook previous = set_durable_write_fault_hook(&fail_swap_and_publish);
  const auto failed = publish_staged_dataset(tmp.path() / "stage", tmp.path() / "out", true);
  // The old hook goes back before the first assertion, because a failing ASSERT returns from the
  // test at once and would leave the faults active for later tests.
  set_durable_write_fault_hook(previous);
  ASSERT_FALSE(failed.has_value());
  // Four renames show that the restore was really attempted; a count of 3 would mean that the code
  // gave up after the failed publish.
  EXPECT_EQ(rename_calls.load(), 4);
  EXPECT_EQ(failed.error().message(), "publish replacement Dataset " + (tmp.path() / "out").native());
  EXPECT_EQ(read_text_file(tmp.path() / "out/old.json"), "old");
  EXPECT_EQ(read_text_file(tmp.path() / "stage/new.json"), "new");
  EXPECT_TRUE(backups_next_to(tmp.path()).empty());
}

TEST(DatasetPublish, ReplaceOfMissingOutputMovesNothing) {
  TempDir tmp;
  write_text_file(tmp.path() / "stage/new.json", "new");
  const auto failed = publish_staged_dataset(tmp.path() / "stage", tmp.path() / "out", true);
  ASSERT_FALSE(failed.has_value());
  // The end of the backup name differs from call to call, so only the text before it can be
  // compared.
  EXPECT_TRUE(failed.error().message().starts_with("move existing Dataset to " + tmp.path().native() +
                                                   "/.tessaly-replace-out-"));
  EXPECT_EQ(read_text_file(tmp.path() / "stage/new.json"), "new");
}

TEST(DatasetPublish, RestoreReportsWhenTheBackupCannotGoBack) {
  TempDir tmp;
  write_text_file(tmp.path() / "out/now.json", "occupied");
  // The backup was never created and out is occupied, so moving back cannot work. The original
  // error must stay at the front, with the restore failure appended to it.
  const Error restored =
      restore_dataset_backup(tmp.path() / "out", tmp.path() / ".tessaly-replace-out-x", Error("publish failed"));
  EXPECT_TRUE(restored.to_string().starts_with("publish failed; failed to restore old Dataset from " +
                                               (tmp.path() / ".tessaly-replace-out-x").native() + " to " +
                                               (tmp.path() / "out").native() + ": "))
      << restored.to_string();

  // Here the backup exists and its target is free. The restore works and the cause is returned
  // unchanged, since the publish that led here has still failed.
  write_text_file(tmp.path() / ".tessaly-replace-gone-y/a", "old");
  const Error back = restore_dataset_backup(tmp.path() / "gone", tmp.path() / ".tessaly-replace-gone-y", Error("cause"));
  EXPECT_EQ(back.to_string(), "cause");
  EXPECT_EQ(read_text_file(tmp.path() / "gone/a"), "old");
}

TEST(DatasetPublish, MovingAsideSequenceForFileSystemsWithoutSwap) {
  TempDir tmp;
  const auto output = tmp.path() / "out";
  // The backup lies in the output's own parent because a rename cannot cross file systems.
  const auto backup = tmp.path() / dataset_backup_name(output);
  write_text_file(output / "old.json", "old");
  write_text_file(tmp.path() / "stage/new.json", "new");
  ASSERT_TRUE(replace_dataset_by_moving_aside(tmp.path() / "stage", output, backup).has_value());
  EXPECT_EQ(read_text_file(output / "new.json"), "new");
  EXPECT_EQ(read_text_file(backup / "old.json"), "old") << "the caller deletes the backup";

  // A publish that fails after the old Dataset moved aside moves it back.
  const auto backup2 = tmp.path() / dataset_backup_name(output);
  // Moving out to backup2 succeeds, then the missing source makes the second move fail.
  // publish_staged_dataset reports the same mistake as a sync error, before any move.
  const auto failed = replace_dataset_by_moving_aside(tmp.path() / "vanished", output, backup2);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "publish replacement Dataset " + output.native());
  EXPECT_EQ(read_text_file(output / "new.json"), "new");
  EXPECT_FALSE(std::filesystem::exists(backup2));

  // Nothing at the output: nothing moves.
  const auto none = replace_dataset_by_moving_aside(tmp.path() / "stage", tmp.path() / "absent", backup2);
  // The restore above freed the name backup2. stage was used up by the first replace, so both
  // source and output are missing; the message names the output's move, which shows that it comes
  // first.
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "move existing Dataset to " + backup2.native());
}

TEST(DatasetPublish, BackupNames) {
  const std::string name = dataset_backup_name("/data/runs");
  // The fixed part is 22 characters long here, so the whole name has 22 + 32 = 54.
  ASSERT_EQ(name.size(), std::string(".tessaly-replace-runs-").size() + 32);
  EXPECT_TRUE(name.starts_with(".tessaly-replace-runs-"));
  // Repeated calls for one output must differ, or a leftover backup could collide with the next
  // one.
  EXPECT_NE(name, dataset_backup_name("/data/runs"));
  // The root path has no last component to use, so the word dataset takes its place.
  EXPECT_TRUE(dataset_backup_name("/").starts_with(".tessaly-replace-dataset-"));
}

TEST(DatasetPublish, RenameNoReplace) {
  TempDir tmp;
  write_text_file(tmp.path() / "a", "a");
  write_text_file(tmp.path() / "b", "b");
  // A plain POSIX rename would silently replace the file b.
  const auto refused = rename_no_replace(tmp.path() / "a", tmp.path() / "b");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().detail(), Detail::already_exists);
  EXPECT_EQ(read_text_file(tmp.path() / "b"), "b");
  ASSERT_TRUE(rename_no_replace(tmp.path() / "a", tmp.path() / "c").has_value());
  EXPECT_EQ(read_text_file(tmp.path() / "c"), "a");
  EXPECT_TRUE(fsync_dataset_parent(tmp.path()).has_value());
  // The argument is the parent directory itself, not a Dataset inside it: nope fails although the
  // directory that would contain it exists.
  EXPECT_EQ(fsync_dataset_parent(tmp.path() / "nope").error().message(),
            "sync Dataset parent " + (tmp.path() / "nope").native());
}

}  // namespace dataset_publish_test
}  // namespace corvane::tessaly
