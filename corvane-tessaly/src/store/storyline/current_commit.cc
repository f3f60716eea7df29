/*
 * Reads and replaces CURRENT as a compare-and-swap on the control it holds.
 * update_storyline_current reads, asks a transition for the next control and writes it, starting
 * over from a fresh read when the write reports a conflict. The write picks its path from the
 * store: a flocked local file, a store lock, a create-if-absent, or a conditional put on the
 * version token. Where the store's own condition is not used, still_expected reads CURRENT again
 * just before the overwrite.
 */
#include "corvane-tessaly/src/store/storyline/current_commit.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <mutex>

#include <fmt/core.h>

#include "corvane-base/src/text.h"
#include "corvane-base/src/fs/durable_write.h"
#include "corvane-base/src/fs/file_io.h"
#include "corvane-base/src/fs/os_error.h"
#include "corvane-base/src/log.h"
#include "corvane-objstore/src/adapter_ops.h"
#include "corvane-tessaly/src/store/storyline/layout.h"
#include "corvane-tessaly/src/store/storyline_current.h"

namespace corvane::tessaly {

namespace {

constexpr std::string_view kCurrentKey = "CURRENT";

std::string_view trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

Result<StorylineCurrentControl> decode_current_bytes(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) return fail("Storyline commit pointer is not valid UTF-8");
  const std::string_view text = trim(bytes);
  if (text.starts_with("{")) {
    CORVANE_ASSIGN_OR_RETURN(StorylineCurrentControl control, decode_storyline_current(text));
    CORVANE_TRY(validate_storyline_current(control));
    return control;
  }
  // A bare generation name is not accepted as a control. It is checked just to choose between the
  // name error and the message about missing pins.
  CORVANE_TRY(validate_storyline_generation_name(text));
  return fail(fmt::format(
      "Storyline generation '{}' is incomplete: CURRENT must pin all table and object versions", text));
}

// The content check shared by every unconditional write: the control stored
// now must still be the one the new control was computed from.
Result<bool> still_expected(const StorylineStore& store, const StorylineCurrentRead& expected) {
  // Compares decoded controls, so a rewrite with equal content counts as unchanged. `exists` is
  // compared too, because an absent CURRENT reads as an empty control.
  CORVANE_ASSIGN_OR_RETURN(StorylineCurrentRead now, read_storyline_current(store));
  return now.exists == expected.exists && now.control == expected.control;
}

bool is_condition_failure(const Error& error) {
  // Either detail means the store refused the write's condition. Other put errors are returned as
  // failures and are not retried as conflicts.
  return error.detail() == Detail::condition_not_met || error.detail() == Detail::already_exists;
}

}  // namespace

void storyline_writer_warning(const StorylineStore& store, std::string_view message,
                              std::initializer_list<log::Field> fields) {
  log::warn(kStorylineLogTarget, fields, "{}", message);
  if (store.clock && store.clock->on_warning) store.clock->on_warning(message);
}

Result<StorylineCurrentRead> read_storyline_current(const StorylineStore& store) {
  StorylineCurrentRead read;
  std::optional<std::string> bytes;
  if (store.reads_local_file()) {
    auto content = read_whole_file(*store.local_root / "CURRENT");
    if (!content) {
      // A missing file is a normal state and leaves `bytes` empty. Other errors stop here, so that
      // an unreadable CURRENT is not taken for a store without commits.
      if (content.error().detail() != Detail::not_found) return fail(std::move(content).error());
    } else {
      bytes = std::move(*content);
    }
  } else {
    CORVANE_ASSIGN_OR_RETURN(auto versioned, objstore::objstore_read_range(store.objects, kCurrentKey));
    if (versioned) {
      bytes = std::move(versioned->bytes);
      // The token comes from the same read as the bytes, which ties a later conditional write to
      // the control decoded from them.
      read.token = versioned->version;
    }
  }
  if (!bytes) return read;
  read.exists = true;
  CORVANE_ASSIGN_OR_RETURN(read.control, decode_current_bytes(*bytes));
  return read;
}

namespace {

bool same_object_version(const std::optional<objstore::ObjectVersion>& a,
                         const std::optional<objstore::ObjectVersion>& b) {
  // Two absent tokens match; one absent token does not match a present one.
  if (!a || !b) return !a && !b;
  return a->etag == b->etag && a->version == b->version;
}

}  // namespace

Result<CurrentWriteOutcome> write_storyline_current(const StorylineStore& store, const StorylineCurrentRead& expected,
                                                    const StorylineCurrentControl& next) {
  // Checked before any write, since a stored control that fails validation would make later reads
  // of CURRENT fail as well.
  CORVANE_TRY(validate_storyline_current(next));
  std::string bytes = storyline_current_control_serialize(next);
  // Built only on failure.
  const auto update_context = [&] { return fmt::format("update Storyline CURRENT control for {}", store.root_uri); };

  if (store.writes_local_file()) {
    // Writers of a local root hold its write lock; a flock on the root
    // directory around re-read, compare and rename keeps any other writer
    // (another handle, a tool that skips the write lock) from losing an update.
    CORVANE_TRY(create_directories_durably(*store.local_root));
    // The directory is locked and not CURRENT itself: the rename puts a new file under that name,
    // and a lock on the old file would not hold back writers that open the new one.
    auto dir = open_fd(*store.local_root, O_RDONLY | O_DIRECTORY);
    if (!dir) return fail(std::move(dir).error().context(fmt::format("open Storyline root {} for sync", store.root_uri)));
    // A signal can interrupt the blocking flock with EINTR, which is no failure, so the call is
    // repeated. The lock belongs to the descriptor in `dir`, which has to stay open until CURRENT
    // is replaced.
    while (::flock(dir->get(), LOCK_EX) != 0) {
      if (errno != EINTR) return fail(os_error(errno).context(fmt::format("lock Storyline root {}", store.root_uri)));
    }
    CORVANE_ASSIGN_OR_RETURN(bool unchanged, still_expected(store, expected));
    if (!unchanged) return CurrentWriteOutcome::conflict;
    if (Status replaced = write_storyline_current_local(*store.local_root / "CURRENT", bytes); !replaced) {
      return fail(std::move(replaced).error().context(update_context()));
    }
    return CurrentWriteOutcome::written;
  }

  if (store.objects.lock) {
    // A shared-memory store: its lock makes read, compare and write one step.
    std::lock_guard guard(*store.objects.lock);
    CORVANE_ASSIGN_OR_RETURN(bool unchanged, still_expected(store, expected));
    if (!unchanged) return CurrentWriteOutcome::conflict;
    if (Status put = objstore::objstore_put_overwrite(store.objects, kCurrentKey, std::move(bytes)); !put) {
      return fail(std::move(put).error().context(update_context()));
    }
    return CurrentWriteOutcome::written;
  }

  // Without a token CURRENT was absent when read, so creating it on the condition that it is still
  // absent is the whole check. If another writer creates it first, this one gets a conflict.
  if (!expected.token) {
    Status put = objstore::objstore_put_if_absent(store.objects, kCurrentKey, std::move(bytes));
    if (put) return CurrentWriteOutcome::written;
    if (is_condition_failure(put.error())) return CurrentWriteOutcome::conflict;
    return fail(std::move(put).error().context(update_context()));
  }

  const auto content_checked_overwrite = [&]() -> Result<CurrentWriteOutcome> {
    CORVANE_ASSIGN_OR_RETURN(bool unchanged, still_expected(store, expected));
    if (!unchanged) return CurrentWriteOutcome::conflict;
    if (Status put = objstore::objstore_put_overwrite(store.objects, kCurrentKey, bytes); !put) {
      return fail(std::move(put).error().context(
          fmt::format("overwrite Storyline CURRENT after If-Match fallback for {}", store.root_uri)));
    }
    return CurrentWriteOutcome::written;
  };

  if (store.if_match_fallback->load()) return content_checked_overwrite();

  // `bytes` is passed without a move because content_checked_overwrite may have to send it again.
  Status put = objstore::objstore_conditional_put(store.objects, kCurrentKey, bytes, *expected.token);
  if (put) return CurrentWriteOutcome::written;
  if (!is_condition_failure(put.error())) return fail(std::move(put).error().context(update_context()));
  // The refusal alone does not tell a lost race from a store that misjudged the condition, so
  // CURRENT is read again. If ETag A was expected, finding B is a conflict even with equal
  // content; finding A with equal content and version leads to the overwrite below.
  CORVANE_ASSIGN_OR_RETURN(StorylineCurrentRead latest, read_storyline_current(store));
  // A new version token is a change even when the bytes came back the same
  // (some stores give a rewrite of equal bytes a new ETag): that is an
  // ordinary conflict, retried on a fresh read. Only a refusal of the very
  // version we hold shows the store ignoring its own condition.
  if (latest.exists != expected.exists || latest.control != expected.control ||
      !same_object_version(latest.token, expected.token)) {
    const std::uint64_t now = store.clock->now_ms();
    log::debug(kStorylineLogTarget,
               {{"root_uri", store.root_uri},
                {"precondition", describe_storyline_current(expected.control, now)},
                {"latest", describe_storyline_current(latest.control, now)}},
               "Storyline CURRENT conditional write conflict; control changed under us");
    return CurrentWriteOutcome::conflict;
  }
  // The store refused a condition that held: from now on this handle checks
  // the content itself before an unconditional write.
  if (!store.if_match_fallback->exchange(true)) {
    storyline_writer_warning(store,
         "Storyline CURRENT If-Match is unreliable on this object store; using content-checked overwrite for the "
         "rest of this writer (single-writer fallback)",
         {{"root_uri", store.root_uri}});
  }
  return content_checked_overwrite();
}

Result<bool> update_storyline_current(const StorylineStore& store, const CurrentTransition& transition) {
  // Keeps the loops of one handle from using up attempts on conflicts with each other. Writers
  // with another handle are caught by the check inside the write.
  std::lock_guard guard(*store.current_mutex);
  for (int attempt = 1; attempt <= kStorylineCurrentUpdateAttempts; ++attempt) {
    CORVANE_ASSIGN_OR_RETURN(StorylineCurrentRead read, read_storyline_current(store));
    // The transition can run once per attempt, each time on a freshly read control, so its answer
    // must come from that argument and not from an earlier pass.
    CORVANE_ASSIGN_OR_RETURN(ControlTransition next, transition(read.control));
    if (!next) return false;
    CORVANE_ASSIGN_OR_RETURN(CurrentWriteOutcome outcome, write_storyline_current(store, read, *next));
    if (outcome == CurrentWriteOutcome::written) return true;
  }
  return false;
}

Result<bool> commit_without_lease(const StorylineStore& store, const std::optional<std::string>& expected_generation,
                                  const StorylineSnapshotPointer& pointer) {
  // The expected generation is compared again on each attempt. If g1 is expected and another
  // writer commits g2 first, the write conflicts, the next pass sees g2 and the result is false.
  // Capturing by reference works because the loop ends before this function returns.
  return update_storyline_current(store, [&](const StorylineCurrentControl& control) {
    return control_commit_without_lease(control, expected_generation, pointer);
  });
}

}  // namespace corvane::tessaly
