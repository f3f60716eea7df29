// The whole bytes of one import input under the import's byte limit, whatever
// its origin: bytes already in memory, a local file, or an object under an
// object-store Dataset root. Every origin reports an input over the limit the
// same way (resource_exhausted), so scripts see one exit status for it.
//
// Blocking; thread safe; keeps no state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "corvane-base/src/error.h"

namespace corvane::tessaly {

struct ImportInputInMemory {
  std::string_view bytes;  // borrowed for the call
};
struct ImportInputLocalFile {
  std::filesystem::path path;
};
struct ImportInputObject {
  std::string root_uri;       // the object-store Dataset root
  std::string relative_path;  // the object under it
};
using ImportInput = std::variant<ImportInputInMemory, ImportInputLocalFile, ImportInputObject>;

// Over the limit: resource_exhausted "{display_name} exceeds max_input_bytes
// limit of {limit}" (a local file is read to at most limit + 1 bytes; an
// object is read whole first). An empty local file: invalid_request
// "{display_name} is empty". Open and read failures carry "open {path}",
// "read {path}" or "read import object {path} under {root}".
// UINT64_MAX means no limit.
Result<std::string> read_import_input_bytes(const ImportInput& input, std::string_view display_name,
                                            std::uint64_t max_input_bytes);

}  // namespace corvane::tessaly
