// HashTable ("MEMH" version 3): text keys to one typed value in a shared
// memory file: open-addressing buckets plus an append-only record arena.
// One writer; readers elsewhere follow the store order (record complete
// before arena_used grows; bucket_state written last).
//
// When the arena fills, put() rebuilds the table with only its live rows in
// a fresh file of the same layout and renames it over the old one, so the
// table keeps taking writes; readers that re-open the path see the new file,
// readers holding the old mapping keep a consistent (older) copy.
//
// Not thread safe: callers serialise put/remove with their own mutex.
#pragma once

#include <filesystem>
#include <string>

#include "corvane-base/src/error.h"
#include "delvix-memtable/src/raw.h"
#include "delvix-memtable/src/schema.h"

namespace delvix {

enum class PutResult : std::uint8_t { Inserted, Replaced, TableFull, ArenaFull };

struct ValidateError {
  enum class Kind : std::uint8_t { TooShort, WrongMagic, UnsupportedVersion, CorruptEntry } kind;
  std::uint64_t found = 0;  // magic, version or bucket index
  std::string to_string() const;
};

class HashTable {
 public:
  static corvane::Result<HashTable> create(const std::string& name, std::uint32_t num_buckets,
                                           std::uint64_t arena_capacity, std::uint64_t hash_seed);
  HashTable(HashTable&&) = default;
  HashTable& operator=(HashTable&&) = default;
  ~HashTable();

  PutResult put(std::string_view key, const Value& value);
  bool remove(std::string_view key);

  static std::optional<ValidateError> validate(const std::uint8_t* base, std::size_t len);
  const std::filesystem::path& path() const { return file_; }
  const Mapping& mapping() const { return map_; }
  // How many times the arena was rebuilt.
  std::uint64_t compactions() const { return compactions_; }

 private:
  HashTable() = default;
  PutResult put_once(std::string_view key, const Value& value);
  bool compact();
  std::string name_;
  std::filesystem::path file_, dir_;
  Mapping map_;
  std::string scratch_;
  std::uint64_t compactions_ = 0;
};

}  // namespace delvix
