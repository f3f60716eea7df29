/*
 * Creates a uniquely named directory under the system's temporary directory on first request,
 * hands the same one to later callers and deletes it with its last owner. The name prefix ties
 * both ends together: creation writes it and the destructor leaves a path without it alone, so the
 * two literals must change together.
 */
#include "corvane-tessaly/src/search/files/catalog_temp_dir.h"

#include <system_error>

#include <fmt/format.h>

#include "corvane-base/src/uuid.h"

namespace corvane::tessaly {

namespace catalog_temp_dir_impl {

std::string uuid_hex() {
  std::string out;
  for (char c : new_uuid_v4_string()) {
    if (c != '-') out += c;
  }
  return out;
}

}  // namespace catalog_temp_dir_impl

Result<std::filesystem::path> create_catalog_temp_dir() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  const std::filesystem::path dir = base / ("tessaly-catalog-" + catalog_temp_dir_impl::uuid_hex());
  // create_directory returns false without an error when the directory already exists, so both
  // results are tested and an existing directory is not adopted.
  if (!std::filesystem::create_directory(dir, ec) || ec) {
    return fail(Error(ErrorKind::internal, ec ? ec.message() : "already exists")
                    .context(fmt::format("create catalog temporary directory {}", dir.string())));
  }
  return dir;
}

CatalogTempDir::~CatalogTempDir() {
  const std::string name = path_.filename().string();
  if (!name.starts_with("tessaly-catalog-")) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);  // remove_all removes links, never follows them
}

Result<std::shared_ptr<CatalogTempDir>> CatalogTempDirSlot::get() {
  std::lock_guard lock(mu_);
  // A failed creation leaves dir_ null, so the next call tries again.
  if (!dir_) {
    CORVANE_ASSIGN_OR_RETURN(std::filesystem::path path, create_catalog_temp_dir());
    dir_ = std::make_shared<CatalogTempDir>(std::move(path));
  }
  return dir_;
}

}  // namespace corvane::tessaly
