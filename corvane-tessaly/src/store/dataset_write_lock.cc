/*
 * Hands out one shared in-process lock per Dataset, found by a normalised text key. The key is
 * worked out before the registry's mutex is taken, because normalising a local path may touch the
 * file system. Under the mutex, the live lock for that key is returned or a new one is made. The
 * registry holds only weak pointers, so the callers own the locks.
 */
#include "corvane-tessaly/src/store/dataset_write_lock.h"

#include <filesystem>
#include <map>
#include <mutex>

#include "corvane-base/src/text.h"
#include "corvane-tessaly/src/store/location.h"

namespace corvane::tessaly {

namespace dataset_write_lock_detail {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<DatasetWriteLock>, std::less<>> locks;
};

Registry& registry() {
  static Registry* instance = new Registry();  // lives until the process exits
  return *instance;
}

std::string normalized_local_path(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  // Unlike a strict canonical path, this also works for a Dataset directory that does not exist
  // yet. On an error the key falls back to lexical clean-up, without resolving links.
  std::filesystem::path normal = std::filesystem::weakly_canonical(absolute, ec);
  if (ec) normal = absolute.lexically_normal();
  std::string text = normal.native();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  return text;
}

}  // namespace dataset_write_lock_detail

std::string dataset_write_lock_key(std::string_view location) {
  const std::string_view trimmed = trim_unicode_whitespace(location);
  auto parsed = parse_dataset_uri(trimmed);
  // Text that does not parse still gets a key, so locking itself reports no error.
  if (!parsed) return dataset_uri_trim_trailing_slashes(trimmed);
  if (parsed->local_path) return dataset_write_lock_detail::normalized_local_path(*parsed->local_path);
  return parsed->uri;
}

std::shared_ptr<DatasetWriteLock> dataset_write_lock_for(std::string_view location) {
  using namespace dataset_write_lock_detail;
  std::string key = dataset_write_lock_key(location);
  Registry& r = registry();
  std::lock_guard guard(r.mutex);
  std::weak_ptr<DatasetWriteLock>& slot = r.locks[key];
  if (auto live = slot.lock()) return live;
  auto created = std::make_shared<DatasetWriteLock>();
  slot = created;
  return created;
}

}  // namespace corvane::tessaly
