/*
 * Default piecewise write: joins the pieces in order into one buffer and passes it to the virtual
 * put(), which applies the options.
 */
#include "corvane-objstore/src/object_store.h"

namespace corvane::objstore {

Result<ObjectMeta> ObjectStore::put_pieces(std::string_view path, std::span<const std::string_view> pieces,
                                           const PutOptions& options) {
  // Summing first lets the buffer be reserved once.
  std::size_t size = 0;
  for (std::string_view piece : pieces) size += piece.size();
  std::string bytes;
  bytes.reserve(size);
  for (std::string_view piece : pieces) bytes.append(piece);
  return put(path, bytes, options);
}

}  // namespace corvane::objstore
