#include "corvane-objstore/src/remote_open.h"

#include <fmt/core.h>

namespace corvane::objstore {

Result<std::shared_ptr<ObjectStore>> open_remote_store(const StoreUri& uri, std::string_view location) {
  return fail(ErrorKind::unsupported, fmt::format("unsupported object-store scheme '{}'", uri.scheme));
}

}  // namespace corvane::objstore
