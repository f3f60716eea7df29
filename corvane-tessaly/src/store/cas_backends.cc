/*
 * Keeps JSON record texts under encoded keys, as files in a directory or as objects below a
 * prefix. In both backends an update shows the current text to the caller's transition and stores
 * what comes back, returning false when nothing was stored. They differ in how rival writers are
 * handled: the file backend holds a lock across the whole cycle, while the object backend passes
 * the transition to a conditional update loop.
 */
#include "corvane-tessaly/src/store/cas_backends.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>

#include "corvane-objstore/src/adapter_ops.h"
#include "corvane-base/src/fs/durable_write.h"
#include "corvane-base/src/fs/file_io.h"
#include "corvane-base/src/fs/os_error.h"
#include "corvane-tessaly/src/store/record_files.h"
#include "corvane-tessaly/src/store/object_store_settings.h"

namespace corvane::tessaly {

namespace cas_backends_detail {

class LocalCasBackend final : public CasBackend {
 public:
  explicit LocalCasBackend(std::filesystem::path dir) : dir_(std::move(dir)) {}

  std::string record_location(std::string_view encoded_key) const override { return record_path(encoded_key).native(); }
  std::string_view record_noun() const override { return "record"; }
  bool pretty_records() const override { return true; }

  Result<std::optional<std::string>> read(std::string_view encoded_key) override {
    return read_record_file_text(record_path(encoded_key));
  }

  Result<std::vector<std::pair<std::string, std::string>>> list() override {
    CORVANE_ASSIGN_OR_RETURN(auto texts, list_record_file_texts(dir_));
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(texts.size());
    for (auto& [path, text] : texts) out.emplace_back(path.native(), std::move(text));
    return out;
  }

  Result<bool> update(std::string_view encoded_key, std::string_view label,
                      const CasTextTransition& transition) override {
    const std::filesystem::path record = record_path(encoded_key);
    // The lock needs a file of its own because a write replaces the record by rename, and a lock
    // on the replaced file would not stop a writer that opens the new one. Just the last extension
    // changes, so key "a.b" maps from "a.b.json" to "a.b.lock" and keys don't share locks.
    std::filesystem::path lock_path = record;
    lock_path.replace_extension("lock");
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) return fail(os_error(ec));
    CORVANE_ASSIGN_OR_RETURN(UniqueFd lock, open_fd(lock_path, O_RDWR | O_CREAT, 0666));
    // Waits until the current holder lets go; a signal can interrupt the wait with EINTR, which is
    // simply retried. Each call opens the lock file anew, so threads of one process exclude each
    // other as well as other processes.
    while (::flock(lock.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return fail(os_error(errno));
    }
    // Staging files of writers killed mid-write would otherwise pile up.
    CORVANE_TRY(remove_dead_writer_staging_files(dir_, record_file_staging_prefix(record)));
    // This read must stay under the lock: a text read earlier could be outdated by the time it is
    // replaced, and another writer's update would be lost.
    CORVANE_ASSIGN_OR_RETURN(std::optional<std::string> current, read_record_file_text(record));
    CORVANE_ASSIGN_OR_RETURN(std::optional<std::string> next, transition(current));
    // An empty result means the transition declined, so the record stays as it was and the caller
    // gets false, not an error.
    if (!next) return false;
    CORVANE_TRY(write_record_file_text(record, label, *next));
    return true;  // closing `lock` releases the flock
  }

 private:
  std::filesystem::path record_path(std::string_view encoded_key) const {
    return dir_ / (std::string(encoded_key) + ".json");
  }

  std::filesystem::path dir_;
};

class ObjectStoreCasBackend final : public CasBackend {
 public:
  ObjectStoreCasBackend(objstore::ObjectStoreAdapter store, std::string prefix)
      : store_(std::move(store)), prefix_(std::move(prefix)) {}

  std::string record_location(std::string_view encoded_key) const override {
    // Without the empty case a record would be named "/a.json" instead of "a.json".
    return prefix_.empty() ? fmt::format("{}.json", encoded_key) : fmt::format("{}/{}.json", prefix_, encoded_key);
  }
  std::string_view record_noun() const override { return "object"; }
  bool pretty_records() const override { return false; }

  Result<std::optional<std::string>> read(std::string_view encoded_key) override {
    CORVANE_ASSIGN_OR_RETURN(auto versioned, objstore::objstore_read_range(store_, record_location(encoded_key)));
    if (!versioned) return std::optional<std::string>();
    return std::optional<std::string>(std::move(versioned->bytes));
  }

  Result<std::vector<std::pair<std::string, std::string>>> list() override {
    // The trailing slash keeps a sibling such as "runs2/a.json" from matching the prefix "runs".
    const std::string dir = prefix_.empty() ? std::string() : prefix_ + "/";
    CORVANE_ASSIGN_OR_RETURN(auto entries, objstore::objstore_list_entries(store_, dir));
    std::vector<std::pair<std::string, std::string>> out;
    for (const objstore::ObjectMeta& entry : entries) {
      // With dir "runs/", the path "runs/a.json" leaves "a.json", while "runs/x/a.json" leaves
      // "x/a.json" and is skipped for its slash. The min keeps substr from throwing on a path
      // shorter than dir.
      std::string_view name = std::string_view(entry.path).substr(std::min(dir.size(), entry.path.size()));
      if (!name.ends_with(".json") || name.find('/') != std::string_view::npos) continue;
      CORVANE_ASSIGN_OR_RETURN(auto versioned, objstore::objstore_read_range(store_, entry.path));
      // An object that is gone by the time it is read is left out of the list without failing it.
      if (versioned) out.emplace_back(entry.path, std::move(versioned->bytes));
    }
    return out;
  }

  Result<bool> update(std::string_view encoded_key, std::string_view label,
                      const CasTextTransition& transition) override {
    // kCasMaxAttempts bounds the loop, so a heavily contended update can give up here where the
    // file backend would go on waiting for its lock.
    CORVANE_ASSIGN_OR_RETURN(objstore::CasUpdateOutcome outcome,
                             objstore::objstore_cas_update(store_, record_location(encoded_key), transition, label,
                                                           kCasMaxAttempts));
    return outcome.stored;
  }

 private:
  objstore::ObjectStoreAdapter store_;
  std::string prefix_;
};

}  // namespace cas_backends_detail

std::unique_ptr<CasBackend> make_local_cas_backend(std::filesystem::path store_dir) {
  return std::make_unique<cas_backends_detail::LocalCasBackend>(std::move(store_dir));
}

Result<std::shared_ptr<CasBackend>> make_object_store_cas_backend(std::string_view root, std::string_view store_name) {
  CORVANE_ASSIGN_OR_RETURN(objstore::ObjectStoreAdapter store, objstore::objstore_operator_for_uri(root, storage_object_store_options()));
  return make_object_store_cas_backend(std::move(store), store_name);
}

std::shared_ptr<CasBackend> make_object_store_cas_backend(objstore::ObjectStoreAdapter store,
                                                          std::string_view store_name) {
  // Outer slashes are stripped so that joined locations hold a single separator: "/runs/" becomes
  // "runs", and "/" becomes empty, which puts records at the top of the store. Inner slashes stay.
  std::string_view prefix = store_name;
  while (prefix.starts_with('/')) prefix.remove_prefix(1);
  while (prefix.ends_with('/')) prefix.remove_suffix(1);
  return std::shared_ptr<CasBackend>(
      std::make_shared<cas_backends_detail::ObjectStoreCasBackend>(std::move(store), std::string(prefix)));
}

}  // namespace corvane::tessaly
