/*
 * Wraps an object store so that each path gets a fixed prefix on the way in and loses it again in
 * the metadata on the way out. The factory normalises the prefix first, because the class joins
 * and strips it as plain text. Errors from the base store pass through unchanged, so paths inside
 * them are not rewritten.
 */
#include "corvane-tessaly/src/store/events/prefixed_store.h"

#include <utility>
#include <vector>

namespace corvane::tessaly {
namespace {

class PrefixedStore final : public objstore::ObjectStore {
 public:
  PrefixedStore(std::shared_ptr<objstore::ObjectStore> base, std::string prefix)
      : base_(std::move(base)), prefix_(std::move(prefix)) {
    // Reads base_ and prefix_ rather than the parameters, which have already been moved from.
    uri_ = base_->uri();
    if (!uri_.empty() && uri_.back() != '/') uri_ += '/';
    uri_ += prefix_;
  }

  const std::string& uri() const override { return uri_; }

  Result<std::optional<objstore::ObjectMeta>> stat(std::string_view path) override {
    CORVANE_ASSIGN_OR_RETURN(auto meta, base_->stat(full(path)));
    if (meta) strip(*meta);
    return meta;
  }
  Result<std::string> read(std::string_view path, std::optional<objstore::ByteRange> range) override {
    return base_->read(full(path), range);
  }
  Status read_stream(std::string_view path, std::optional<objstore::ByteRange> range,
                     const std::function<bool(std::string_view)>& sink) override {
    return base_->read_stream(full(path), range, sink);
  }
  Result<objstore::ObjectMeta> put(std::string_view path, std::string_view bytes,
                                   const objstore::PutOptions& options) override {
    CORVANE_ASSIGN_OR_RETURN(auto meta, base_->put(full(path), bytes, options));
    strip(meta);
    return meta;
  }
  Result<std::vector<objstore::ObjectMeta>> list(std::string_view prefix, bool recursive) override {
    CORVANE_ASSIGN_OR_RETURN(auto entries, base_->list(full(prefix), recursive));
    for (auto& e : entries) strip(e);
    return entries;
  }
  Status remove(std::string_view path) override { return base_->remove(full(path)); }
  // An empty argument becomes the prefix itself, so it covers everything below this store's root
  // and not the whole base.
  Status remove_all(std::string_view prefix) override { return base_->remove_all(full(prefix)); }

 private:
  std::string full(std::string_view path) const { return prefix_ + std::string(path); }
  void strip(objstore::ObjectMeta& meta) const {
    // Undoes full(): with prefix segments/a.lance/, the base path segments/a.lance/data/x becomes
    // data/x. A path that lacks the prefix is left as it is.
    if (meta.path.starts_with(prefix_)) meta.path.erase(0, prefix_.size());
  }

  std::shared_ptr<objstore::ObjectStore> base_;
  std::string prefix_;
  std::string uri_;
};

}  // namespace

std::shared_ptr<objstore::ObjectStore> make_prefixed_store(std::shared_ptr<objstore::ObjectStore> base,
                                                           std::string_view prefix) {
  std::string p(prefix);
  while (!p.empty() && p.front() == '/') p.erase(0, 1);
  // The final slash separates the prefix from the path and keeps siblings apart: without it, a
  // would also match ab/x. A prefix of only slashes ends up empty and maps to the base's root.
  if (!p.empty() && p.back() != '/') p += '/';
  return std::make_shared<PrefixedStore>(std::move(base), std::move(p));
}

}  // namespace corvane::tessaly
