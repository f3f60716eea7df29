// The private temporary directory where object-store trajectory files are
// copied when a query first reads them: "tessaly-catalog-<32 hex>" directly
// inside the system temporary directory, removed with everything beneath it
// when the last holder lets go. Thread safe.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "corvane-base/src/error.h"

namespace corvane::tessaly {

// Creates the directory (not its parents); "create catalog temporary
// directory {}" on failure.
Result<std::filesystem::path> create_catalog_temp_dir();

// Owns one such directory. The destructor removes it, links inside removed
// rather than followed, but only when its name starts with
// "tessaly-catalog-"; a failed removal is ignored.
class CatalogTempDir {
 public:
  explicit CatalogTempDir(std::filesystem::path path) : path_(std::move(path)) {}
  ~CatalogTempDir();
  CatalogTempDir(const CatalogTempDir&) = delete;
  CatalogTempDir& operator=(const CatalogTempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A directory created on first use and shared by every Source of one set.
class CatalogTempDirSlot {
 public:
  Result<std::shared_ptr<CatalogTempDir>> get();

 private:
  std::mutex mu_;
  std::shared_ptr<CatalogTempDir> dir_;
};

}  // namespace corvane::tessaly
