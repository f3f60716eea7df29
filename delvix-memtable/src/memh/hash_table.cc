/*
 * Keeps a hash table in one mapped file: a 128-byte header, 32-byte buckets, then an arena of
 * records that is only appended to. A put or remove hashes the key, probes the buckets in
 * sequence, appends a record and then updates the bucket that points to it. Small values can sit
 * in the bucket itself. Replaced and removed records keep using arena space until compaction
 * copies the live rows to a new file and renames it over the old one. Header and bucket offsets
 * are written as plain numbers throughout, so a layout change must reach every function here.
 */
#include "delvix-memtable/src/memh/hash_table.h"

#include <unistd.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "delvix-memtable/src/memh/xxh3.h"

namespace delvix {

namespace {
constexpr std::uint8_t kMemhLayout[6] = {0x40, 0x00, 0x01, 0x02, 0x00, 0x00};
// Stands for "no record" in offset fields, and fills the tag field of records that carry no value.
constexpr std::uint32_t kNone = 0xFFFFFFFF;
// A probe ends at a vacant bucket but goes on past a deleted one. Zero must stay vacant, because
// init_layout creates empty buckets by zeroing them.
constexpr std::uint8_t kVacant = 0, kDeleted = 1, kLive = 2, kLiveInline = 3;

// Raw pointers and header fields copied from one mapping. Compaction swaps the mapping, so take a
// new View after it; arena_used() is the one header value read afresh on each call.
struct View {
  std::uint8_t* b;
  std::size_t len;
  std::uint32_t buckets, mask, arena_offset, arena_capacity;
  std::uint64_t seed;
  std::uint8_t* bucket(std::uint32_t i) const { return b + 128 + 32ull * i; }
  std::uint32_t arena_used() const { return __atomic_load_n(reinterpret_cast<std::uint32_t*>(b + 32), __ATOMIC_ACQUIRE); }
};

View view_of(const Mapping& m) {
  std::uint8_t* b = m.data();
  std::uint32_t n = load<std::uint32_t>(b + 16);
  // n - 1 works as a mask only because init_layout insists on a power of two: 8 buckets give mask
  // 7.
  return View{b, m.size(), n, n - 1, load<std::uint32_t>(b + 72), load<std::uint32_t>(b + 76), load<std::uint64_t>(b + 80)};
}

// The release store comes after the other bucket fields are written, so whoever reads the new
// state with acquire also sees those fields.
void set_state(std::uint8_t* bucket, std::uint8_t state) { __atomic_store_n(bucket, state, __ATOMIC_RELEASE); }

bool key_matches(const View& v, const std::uint8_t* bk, std::string_view key, std::uint64_t h) {
  // Hash and length are compared first, so key bytes are read only for a likely match. Equal
  // hashes alone are not enough.
  if (load<std::uint64_t>(bk + 8) != h || load<std::uint32_t>(bk + 4) != key.size()) return false;
  std::uint64_t r = load<std::uint32_t>(bk + 16);
  if (r + 28 > v.len || r + 28 + key.size() > v.len) return false;
  return std::memcmp(v.b + r + 28, key.data(), key.size()) == 0;
}

corvane::Status init_layout(Mapping& m, std::uint32_t buckets, std::uint64_t arena, std::uint64_t seed) {
  if (buckets == 0) return corvane::fail("num_buckets must be > 0");
  if (buckets & (buckets - 1)) return corvane::fail(fmt::format("num_buckets {} is not a power of two", buckets));
  if (arena == 0) return corvane::fail("arena_cap must be > 0");
  // With 64 buckets and a 4096-byte arena this is 4096 + 2048 + 128 = 6272, and the arena starts
  // at offset 2176.
  std::uint64_t need = arena + 32ull * buckets + 128;
  if (m.size() < need) return corvane::fail(fmt::format("buffer too small: need {}, got {}", need, m.size()));
  std::uint8_t* b = m.data();
  std::memset(b, 0, need);
  store<std::uint32_t>(b, 0x484D454D);
  store<std::uint16_t>(b + 4, 3);
  std::memcpy(b + 6, kMemhLayout, 6);
  store<std::uint32_t>(b + 16, buckets);
  store<std::uint32_t>(b + 20, 128);
  store<std::uint32_t>(b + 40, 1);
  std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  store<std::uint32_t>(b + 44, pid);
  store<std::uint64_t>(b + 48, process_start_time(pid));
  store<std::uint32_t>(b + 64, 32);
  store<std::uint32_t>(b + 72, static_cast<std::uint32_t>(128 + 32ull * buckets));
  store<std::uint32_t>(b + 76, static_cast<std::uint32_t>(arena));
  store<std::uint64_t>(b + 80, seed);
  return {};
}
}  // namespace

std::string ValidateError::to_string() const {
  switch (kind) {
    case Kind::TooShort: return "TooShort";
    case Kind::WrongMagic: return fmt::format("WrongMagic({})", found);
    case Kind::UnsupportedVersion: return fmt::format("UnsupportedVersion({})", found);
    case Kind::CorruptEntry: return fmt::format("CorruptEntry {{ bucket: {} }}", found);
  }
  return {};
}

corvane::Result<HashTable> HashTable::create(const std::string& name, std::uint32_t num_buckets,
                                             std::uint64_t arena_capacity, std::uint64_t hash_seed) {
  // The capacity is stored in 32 bits, where 4 GiB would be cut down to 0.
  if (arena_capacity >= (1ull << 32)) return corvane::fail("arena_cap must be below 4 GiB");
  auto dir = data_directory() / std::to_string(::getpid());
  std::uint64_t length = 128 + 32ull * num_buckets + arena_capacity;
  auto map = Mapping::create(dir, name, length);
  if (!map) return std::unexpected(map.error());
  if (auto st = init_layout(*map, num_buckets, arena_capacity, hash_seed); !st)
    return std::unexpected(corvane::Error(corvane::Detail::io, st.error().message()));
  HashTable t;
  t.name_ = name;
  t.dir_ = dir;
  t.file_ = dir / name;
  t.map_ = std::move(*map);
  t.scratch_.reserve(64);
  return t;
}

HashTable::~HashTable() {
  // Without a mapping there is no file to delete.
  if (!map_.data()) return;
  std::error_code ec;
  std::filesystem::remove(file_, ec);
  // This removes the per-process directory only when it is empty, so it stays while other tables
  // still have files there.
  std::filesystem::remove(dir_, ec);
}

// Returns nullopt when the checks pass. It visits every bucket, and put_once runs it on each call,
// so the cost of a put grows with the bucket count.
std::optional<ValidateError> HashTable::validate(const std::uint8_t* b, std::size_t len) {
  using K = ValidateError::Kind;
  if (len < 96) return ValidateError{K::TooShort};
  if (load<std::uint32_t>(b) != 0x484D454D) return ValidateError{K::WrongMagic, load<std::uint32_t>(b)};
  if (load<std::uint16_t>(b + 4) != 3) return ValidateError{K::UnsupportedVersion, load<std::uint16_t>(b + 4)};
  std::uint32_t n = load<std::uint32_t>(b + 16), boff = load<std::uint32_t>(b + 20);
  std::uint64_t aoff = load<std::uint32_t>(b + 72), used = load<std::uint32_t>(b + 32);
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint8_t* bk = b + boff + 32ull * i;
    if (boff + 32ull * (i + 1) > len) return ValidateError{K::CorruptEntry, i};
    std::uint8_t st = bk[0];
    std::uint32_t off = load<std::uint32_t>(bk + 16);
    // A deleted bucket has no record when remove found the arena full. One that does have a record
    // is checked like a live one.
    if (st == kVacant || (st == kDeleted && off == kNone)) continue;
    // The 28-byte record header must lie in the used part of the arena. With the arena at 2176 and
    // 64 bytes used, offsets 2176 to 2212 pass. The key's extent is checked in key_matches
    // instead.
    if (off < aoff || off + 28ull > aoff + used || off + 28ull > len) return ValidateError{K::CorruptEntry, i};
  }
  return std::nullopt;
}

PutResult HashTable::put(std::string_view key, const Value& value) {
  PutResult r = put_once(key, value);
  // Only a full arena is worth a retry: TableFull means the probe found no vacant or deleted
  // bucket, and compaction would free none.
  if (r == PutResult::ArenaFull && compact()) r = put_once(key, value);
  return r;
}

PutResult HashTable::put_once(std::string_view key, const Value& value) {
  if (validate(map_.data(), map_.size())) return PutResult::ArenaFull;
  View v = view_of(map_);
  std::uint64_t h = xxh3_64(key, v.seed);
  std::uint32_t used = v.arena_used();
  bool inl = value.is_inline();
  // Signed and 64 bits wide, so that -1 can mean "not found" beside any 32-bit bucket index.
  std::int64_t first_deleted = -1, target = -1;
  bool replace = false;
  for (std::uint32_t k = 0; k < v.buckets; ++k) {
    // Linear probing with wraparound: low hash bits of 13 and mask 7 visit buckets 5, 6, 7, 0 and
    // so on.
    std::uint32_t i = (static_cast<std::uint32_t>(h) + k) & v.mask;
    std::uint8_t* bk = v.bucket(i);
    std::uint8_t st = bk[0];
    if ((st == kLive || st == kLiveInline) && key_matches(v, bk, key, h)) {
      target = i;
      replace = true;
      break;
    }
    if (st == kVacant) {
      target = first_deleted >= 0 ? first_deleted : i;
      break;
    }
    // Remembered but not taken yet, since the key may still be live further along and would then
    // exist twice.
    if (st == kDeleted && first_deleted < 0) first_deleted = i;
  }
  if (target < 0) {
    if (first_deleted < 0) return PutResult::TableFull;
    target = first_deleted;
  }
  std::uint8_t* bk = v.bucket(static_cast<std::uint32_t>(target));
  // An inline value replacing another inline value is overwritten in the bucket and takes no arena
  // space. The old record stays valid because it holds only the key.
  if (replace && inl && bk[0] == kLiveInline) {
    std::uint64_t iv = value.fixed;
    store<std::uint64_t>(bk + 24, iv);
    bk[1] = static_cast<std::uint8_t>(value.tag);
    set_state(bk, kLiveInline);
    return PutResult::Replaced;
  }
  std::size_t rec_len = 28 + key.size() + (inl ? 0 : value.encoded_size());
  // Rounds up to a multiple of 4: a 5-byte key with an inline value needs 28 + 5 = 33, so 36
  // bytes.
  rec_len = (rec_len + 3) & ~std::size_t{3};
  // Checked before anything is written, so a full arena leaves the table unchanged for compaction
  // and the retry.
  if (used + rec_len > v.arena_capacity) return PutResult::ArenaFull;
  scratch_.assign(rec_len, '\0');
  auto* r = reinterpret_cast<std::uint8_t*>(scratch_.data());
  store<std::uint32_t>(r, static_cast<std::uint32_t>(rec_len));
  store<std::uint32_t>(r + 4, static_cast<std::uint32_t>(target));
  store<std::uint64_t>(r + 8, h);
  // Links to the record this one replaces, or kNone for a new key.
  store<std::uint32_t>(r + 16, replace ? load<std::uint32_t>(bk + 16) : kNone);
  // Record kinds: 1 carries a value, 3 has its value in the bucket, and remove writes 2.
  store<std::uint16_t>(r + 20, inl ? 3 : 1);
  store<std::uint16_t>(r + 22, static_cast<std::uint16_t>(key.size()));
  store<std::uint32_t>(r + 24, inl ? kNone : value.tag);
  std::memcpy(r + 28, key.data(), key.size());
  if (!inl) value.encode(r + 28 + key.size());
  std::uint32_t off = v.arena_offset + used;
  std::memcpy(v.b + off, r, rec_len);
  // The order matters: record bytes first, then the used count, then the bucket. A reader that
  // acquires the new count finds the record complete.
  __atomic_store_n(reinterpret_cast<std::uint32_t*>(v.b + 32), static_cast<std::uint32_t>(used + rec_len), __ATOMIC_RELEASE);
  // The bucket already has this key's hash and length, so only the offset and state change. Any
  // old inline value stays behind, but compact reads it only in state kLiveInline.
  if (replace && !inl) {
    store<std::uint32_t>(bk + 16, off);
    set_state(bk, kLive);
    return PutResult::Replaced;
  }
  bk[1] = inl ? static_cast<std::uint8_t>(value.tag) : 0;
  bk[2] = bk[3] = 0;
  store<std::uint32_t>(bk + 4, static_cast<std::uint32_t>(key.size()));
  store<std::uint64_t>(bk + 8, h);
  store<std::uint32_t>(bk + 16, off);
  store<std::uint32_t>(bk + 20, 0);
  store<std::uint64_t>(bk + 24, inl ? value.fixed : 0);
  set_state(bk, inl ? kLiveInline : kLive);
  return replace ? PutResult::Replaced : PutResult::Inserted;
}

bool HashTable::remove(std::string_view key) {
  View v = view_of(map_);
  std::uint64_t h = xxh3_64(key, v.seed);
  for (std::uint32_t k = 0; k < v.buckets; ++k) {
    std::uint8_t* bk = v.bucket((static_cast<std::uint32_t>(h) + k) & v.mask);
    std::uint8_t st = bk[0];
    if (st == kVacant) return false;
    if ((st != kLive && st != kLiveInline) || !key_matches(v, bk, key, h)) continue;
    std::uint32_t used = v.arena_used();
    std::size_t rec_len = (28 + key.size() + 3) & ~std::size_t{3};
    std::uint32_t o = kNone;
    // The removal record is optional. In a full arena the key is still removed, with kNone as the
    // bucket's offset.
    if (used + rec_len <= v.arena_capacity) {
      std::uint8_t* r = v.b + v.arena_offset + used;
      std::memset(r, 0, rec_len);
      store<std::uint32_t>(r, static_cast<std::uint32_t>(rec_len));
      // Byte distance divided by the bucket size gives the index: 160 / 32 = 5.
      store<std::uint32_t>(r + 4, static_cast<std::uint32_t>(bk - v.bucket(0)) / 32);
      store<std::uint64_t>(r + 8, h);
      store<std::uint32_t>(r + 16, load<std::uint32_t>(bk + 16));
      store<std::uint16_t>(r + 20, 2);
      store<std::uint16_t>(r + 22, static_cast<std::uint16_t>(key.size()));
      store<std::uint32_t>(r + 24, kNone);
      std::memcpy(r + 28, key.data(), key.size());
      o = v.arena_offset + used;
      __atomic_store_n(reinterpret_cast<std::uint32_t*>(v.b + 32), static_cast<std::uint32_t>(used + rec_len), __ATOMIC_RELEASE);
    }
    store<std::uint32_t>(bk + 16, o);
    // Marking it vacant would end later probes here and hide keys that were placed beyond this
    // bucket.
    set_state(bk, kDeleted);
    return true;
  }
  return false;
}

// Copies the live rows out, writes them to a new file of the same size and seed, and so sheds
// replaced and removed records. When a put or the rename fails, the old mapping is put back and
// the result is false.
bool HashTable::compact() {
  View v = view_of(map_);
  struct Row { std::string key; Value value; };
  std::vector<Row> rows;
  for (std::uint32_t i = 0; i < v.buckets; ++i) {
    std::uint8_t* bk = v.bucket(i);
    std::uint8_t st = bk[0];
    if (st != kLive && st != kLiveInline) continue;
    std::uint32_t off = load<std::uint32_t>(bk + 16);
    std::uint16_t klen = load<std::uint16_t>(v.b + off + 22);
    Row row{std::string(reinterpret_cast<char*>(v.b + off + 28), klen), {}};
    if (st == kLiveInline) {
      row.value = Value{bk[1], load<std::uint64_t>(bk + 24), {}};
    } else {
      std::uint32_t tag = load<std::uint32_t>(v.b + off + 24);
      const std::uint8_t* p = v.b + off + 28 + klen;
      if (tag == kTagText || tag == kTagBytes) {
        // Text and bytes are stored as a 4-byte length followed by the content; other tags have a
        // fixed width.
        row.value = Value{tag, 0, std::string(reinterpret_cast<const char*>(p + 4), load<std::uint32_t>(p))};
      } else {
        std::uint64_t f = 0;
        std::memcpy(&f, p, encoded_width(tag));
        row.value = Value{tag, f, {}};
      }
    }
    rows.push_back(std::move(row));
  }
  // Build the replacement beside the table, then swap it in by rename.
  std::string tmp_name = "." + name_ + ".compact";
  // Created in the same directory, so the rename stays within one filesystem and replaces the file
  // in a single step.
  auto map = Mapping::create(dir_, tmp_name, map_.size());
  if (!map) return false;
  if (!init_layout(*map, v.buckets, v.arena_capacity, v.seed)) return false;
  Mapping old = std::move(map_);
  // put_once writes to map_, so the new mapping must be in place before the rows are inserted.
  map_ = std::move(*map);
  for (const auto& r : rows) {
    // Calls put_once, not put, which could start another compaction. Each key is new to the empty
    // table, so anything but Inserted counts as failure.
    if (put_once(r.key, r.value) != PutResult::Inserted) {
      map_ = std::move(old);
      std::error_code ec;
      std::filesystem::remove(dir_ / tmp_name, ec);
      return false;
    }
  }
  std::error_code ec;
  // The mapping refers to the file, not its name, so map_ stays valid across the rename.
  std::filesystem::rename(dir_ / tmp_name, file_, ec);
  if (ec) {
    map_ = std::move(old);
    std::filesystem::remove(dir_ / tmp_name, ec);
    return false;
  }
  ++compactions_;
  return true;
}

}  // namespace delvix
