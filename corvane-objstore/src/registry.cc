/*
 * Turns a location text into a ready store: the text is trimmed, a backend is built from it, and
 * the retry layer is wrapped around that backend. An ordinary location gets a fresh store on each
 * call and no lock. A shared-memory location goes through two process-wide maps, one for stores
 * and one for locks, both keyed by the trimmed text, so later openers receive what the first one
 * created. The open_object_store overloads take the same path and drop the lock.
 */
#include "corvane-objstore/src/registry.h"

#include <map>
#include <mutex>

#include <fmt/core.h>

#include "corvane-base/src/text.h"
#include "corvane-objstore/src/fs_store.h"
#include "corvane-objstore/src/memory_store.h"
#include "corvane-objstore/src/remote_open.h"
#include "corvane-objstore/src/retry.h"
#include "corvane-objstore/src/store_uri.h"

namespace corvane::objstore {
namespace registry_detail {

// Each map has its own mutex, and the two are taken one after the other, never nested, so there is
// no lock order to keep. The transparent std::less<> allows a lookup by string_view without
// building a string.
struct SharedRegistries {
  std::mutex operators_mutex;
  std::map<std::string, std::shared_ptr<ObjectStore>, std::less<>> operators;
  std::mutex locks_mutex;
  std::map<std::string, std::shared_ptr<StoreLock>, std::less<>> locks;
};

SharedRegistries& shared_registries() {
  static SharedRegistries* registries = new SharedRegistries();  // lives until exit, never destroyed
  return *registries;
}

// A text that has a scheme but does not parse counts as not shared; it then reaches build_store,
// which reports the parse error.
bool is_shared_memory(std::string_view key) {
  if (!contains_uri_scheme(key)) return false;
  auto parsed = parse_store_uri(key);
  return parsed && parsed->scheme == "shared-memory";
}

Error uri_error(std::string message) { return Error(Detail::invalid_data, std::move(message)); }

// Builds the backend for a trimmed location text, without the retry layer.
Result<std::shared_ptr<ObjectStore>> build_store(std::string_view key, const ObjectStoreOptions& options) {
  if (!contains_uri_scheme(key)) {
    CORVANE_ASSIGN_OR_RETURN(std::string normalized, normalize_object_store_uri(key));
    return std::shared_ptr<ObjectStore>(std::make_shared<FsObjectStore>(std::string(key), normalized.substr(5)));
  }
  auto parsed = parse_store_uri(key);
  if (!parsed) return fail(std::move(parsed).error().context("parse object-store URI"));
  // Secrets and signed URLs never travel in a store location.
  if (parsed->has_userinfo) return fail(uri_error("object-store URI must not contain embedded credentials"));
  if (parsed->has_query) return fail(uri_error("object-store URI must not contain a query string or signed credentials"));
  if (parsed->has_fragment) return fail(uri_error("object-store URI must not contain a fragment"));
  const std::string& scheme = parsed->scheme;
  if (scheme == "file" || scheme == "fs") {
    if (!parsed->host.empty() && ascii_lower(parsed->host) != "localhost") {
      return fail(uri_error("local store URI must not contain a host"));
    }
    CORVANE_ASSIGN_OR_RETURN(std::string path, percent_decode(parsed->path));
    return std::shared_ptr<ObjectStore>(std::make_shared<FsObjectStore>(std::string(key), "/" + path));
  }
  // This test comes before the choice of backend, so it covers memory and remote schemes alike; an
  // unknown scheme with a port gets this error, not the unsupported-scheme one.
  if (parsed->port) {
    return fail(uri_error(fmt::format("{} store URI must use the bucket as host without port {}", scheme,
                                      *parsed->port)));
  }
  if (parsed->host.empty()) return fail(uri_error("object-store URI must name a bucket"));
  if (scheme == "memory" || scheme == "shared-memory") {
    return std::shared_ptr<ObjectStore>(std::make_shared<MemoryObjectStore>(std::string(key)));
  }
  // Unknown schemes end up here too and are rejected by open_remote_store.
  return open_remote_store(*parsed, key, options);
}

}  // namespace registry_detail

using namespace registry_detail;

Result<std::shared_ptr<ObjectStore>> open_object_store(std::string_view uri, const ObjectStoreOptions& options) {
  CORVANE_ASSIGN_OR_RETURN(ObjectStoreAdapter adapter, objstore_operator_for_uri(uri, options));
  return adapter.store;
}

Result<std::shared_ptr<ObjectStore>> open_object_store(std::string_view uri) {
  return open_object_store(uri, object_store_options_from_env());
}

Result<ObjectStoreAdapter> objstore_operator_for_uri(std::string_view location) {
  return objstore_operator_for_uri(location, object_store_options_from_env());
}

Result<ObjectStoreAdapter> objstore_operator_for_uri(std::string_view location, const ObjectStoreOptions& options) {
  const std::string_view key = trim_unicode_whitespace(location);
  auto open_context = [&](Error error) { return std::move(error).context(fmt::format("open object store {}", key)); };
  RetryPolicy retry;
  retry.log_target = options.log_target;
  if (!is_shared_memory(key)) {
    auto store = build_store(key, options);
    if (!store) return fail(open_context(std::move(store).error()));
    return ObjectStoreAdapter{with_retry_layer(std::move(*store), retry), nullptr, options.log_target};
  }
  ObjectStoreAdapter adapter;
  adapter.log_target = options.log_target;
  SharedRegistries& registries = shared_registries();
  {
    // The mutex stays held while the store is built, so two concurrent first openers cannot create
    // two stores. A failed build inserts nothing, and the next call tries again.
    std::lock_guard guard(registries.operators_mutex);
    auto it = registries.operators.find(key);
    if (it == registries.operators.end()) {
      auto store = build_store(key, options);
      if (!store) return fail(open_context(std::move(store).error()));
      // The options and log target of the first opener stay with this store; a later opener's log
      // target reaches just its own adapter.
      it = registries.operators.emplace(std::string(key), with_retry_layer(std::move(*store), retry)).first;
    }
    adapter.store = it->second;
  }
  {
    std::lock_guard guard(registries.locks_mutex);
    // For a new key operator[] inserts a null pointer, which the next line fills; an existing lock
    // is kept.
    auto& lock = registries.locks[std::string(key)];
    if (!lock) lock = std::make_shared<StoreLock>();
    adapter.lock = lock;
  }
  return adapter;
}

}  // namespace corvane::objstore
