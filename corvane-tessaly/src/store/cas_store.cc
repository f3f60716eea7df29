/*
 * Opens a CAS store over a file or object backend and holds the shared rules for record keys,
 * revisions and run ids. The form of the root text picks the backend, and the store keeps the
 * trimmed root and label beside it.
 */
#include "corvane-tessaly/src/store/cas_store.h"

#include <limits>

#include "corvane-base/src/text.h"
#include "corvane-tessaly/src/store/cas_backends.h"
#include "corvane-base/src/fs/os_error.h"

namespace corvane::tessaly {

std::string encode_cas_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char ch : key) {
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
    if (keep) {
      out += ch;
    } else {
      // Escaping "~" as well keeps distinct keys distinct: "a/b" becomes "a~2fb", while a literal
      // "a~2fb" becomes "a~7e2fb".
      out += fmt::format("~{:02x}", c);
    }
  }
  return out;
}

Result<std::uint64_t> next_cas_revision(std::uint64_t stored) {
  // Unsigned addition would wrap to 0 here and make the newest revision look like the oldest.
  if (stored == std::numeric_limits<std::uint64_t>::max()) return fail("revision overflow");
  return stored + 1;
}

Status check_cas_record_run_id(std::string_view stored_run_id, std::string_view requested_run_id,
                               std::string_view label) {
  if (stored_run_id != requested_run_id) return fail(fmt::format("invalid {} record for {}", label, requested_run_id));
  return {};
}

Result<CasStore> cas_store_open(std::string_view root_text, std::string_view store_name, std::string_view label) {
  const std::string root(trim_unicode_whitespace(root_text));
  if (root.empty()) return fail(fmt::format("{} root must not be empty", label));
  if (root.find("://") == std::string::npos) {
    const std::filesystem::path dir = std::filesystem::path(root) / std::filesystem::path(store_name);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return os_failure(ec, fmt::format("create {} root {}", label, dir.native()));
    return CasStore(root, std::string(label), make_local_cas_backend(dir));
  }
  CORVANE_ASSIGN_OR_RETURN(std::shared_ptr<CasBackend> backend, make_object_store_cas_backend(root, store_name));
  return CasStore(root, std::string(label), std::move(backend));
}

}  // namespace corvane::tessaly
