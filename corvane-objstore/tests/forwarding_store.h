// A store for tests that passes every call to the store it wraps; a test
// derives from it and overrides only the calls it makes fail or observes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane-objstore/src/object_store.h"

namespace corvane::objstore::testing {

// Thread safe as far as `inner` is.
class ForwardingObjectStore : public ObjectStore {
 public:
  explicit ForwardingObjectStore(std::shared_ptr<ObjectStore> inner) : inner_(std::move(inner)) {}
  const std::string& uri() const override { return inner_->uri(); }
  Result<std::optional<ObjectMeta>> stat(std::string_view path) override { return inner_->stat(path); }
  Result<std::string> read(std::string_view path, std::optional<ByteRange> range) override {
    return inner_->read(path, range);
  }
  Result<ObjectMeta> put(std::string_view path, std::string_view bytes, const PutOptions& options) override {
    return inner_->put(path, bytes, options);
  }
  Result<std::vector<ObjectMeta>> list(std::string_view prefix, bool recursive) override {
    return inner_->list(prefix, recursive);
  }
  Status remove(std::string_view path) override { return inner_->remove(path); }
  Status remove_all(std::string_view prefix) override { return inner_->remove_all(prefix); }

 protected:
  std::shared_ptr<ObjectStore> inner_;
};

}  // namespace corvane::objstore::testing
