/*
 * Stores rows in a ring of equal chunks inside a mapped file: a 64-byte header, one 64-byte
 * descriptor per column, then the chunks. push_row takes the lock word in the header, tries the
 * current chunk through try_append, and on a full chunk calls advance and tries once more. Readers
 * share no lock with the writer; they rely on the order of the release stores. Each chunk opens
 * with 24 bytes holding its generation, used bytes, row count and state, where 1 is open and 2 is
 * sealed.
 */
#include "delvix-memtable/src/memtable.h"

#include <sched.h>
#include <unistd.h>

#include <cstring>

#include <fmt/format.h>

namespace delvix {

namespace {
constexpr std::uint8_t kTmemLayout[6] = {0x40, 0x00, 0x01, 0x02, 0x00, 0x00};
std::uint32_t* u32_at(std::uint8_t* base, std::size_t off) { return reinterpret_cast<std::uint32_t*>(base + off); }
std::uint64_t* u64_at(std::uint8_t* base, std::size_t off) { return reinterpret_cast<std::uint64_t*>(base + off); }
}  // namespace

corvane::Result<ChunkRingTable> ChunkRingTable::create(const std::string& name, const Schema& schema,
                                                       std::uint32_t chunk_size, std::uint32_t chunk_count) {
  if (chunk_count == 0) return corvane::fail("chunk_count must be at least 1");
  // A chunk needs 24 bytes of header and 4 of row length, so 32 leaves 4 bytes for values.
  if (chunk_size < 32) return corvane::fail(fmt::format("chunk_size must be at least {} bytes", 32));
  auto dir = data_directory() / std::to_string(::getpid());
  std::uint32_t columns = static_cast<std::uint32_t>(schema.columns().size());
  std::uint64_t data_offset = 64 + 64ull * columns;
  // Widened before multiplying, because a 32-bit product of size and count could wrap.
  std::uint64_t length = data_offset + static_cast<std::uint64_t>(chunk_size) * chunk_count;
  auto map = Mapping::create(dir, name, length);
  if (!map) return std::unexpected(map.error());
  if (map->size() < length)
    return corvane::fail(fmt::format("buffer too small: need {} bytes, got {}", length, map->size()));
  ChunkRingTable t;
  t.dir_ = dir;
  t.file_ = dir / name;
  t.map_ = std::move(*map);
  std::uint8_t* b = t.map_.data();
  store<std::uint32_t>(b, 0x4D454D54);
  store<std::uint16_t>(b + 4, 2);
  std::memcpy(b + 6, kTmemLayout, 6);
  store<std::uint32_t>(b + 12, 0);
  store<std::uint32_t>(b + 16, columns);
  store<std::uint32_t>(b + 20, chunk_count);
  store<std::uint32_t>(b + 24, chunk_size);
  store<std::uint32_t>(b + 28, static_cast<std::uint32_t>(data_offset));
  store<std::uint32_t>(b + 32, 0);
  store<std::uint32_t>(b + 36, 0);
  store<std::uint32_t>(b + 40, 1);
  std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
  store<std::uint32_t>(b + 44, pid);
  // A pid can be reused, so the start time is stored with it to tell this process from a later
  // one.
  store<std::uint64_t>(b + 48, process_start_time(pid));
  store<std::uint64_t>(b + 56, 0);
  for (std::uint32_t i = 0; i < columns; ++i) {
    std::uint8_t* d = b + 64 + 64 * i;
    std::memset(d, 0, 64);
    const Column& c = schema.columns()[i];
    // 54 bytes is the room between the 2-byte length and the tag at offset 56; longer names are
    // cut.
    std::uint16_t n = static_cast<std::uint16_t>(std::min<std::size_t>(c.name.size(), 54));
    store<std::uint16_t>(d, n);
    std::memcpy(d + 2, c.name.data(), n);
    store<std::uint32_t>(d + 56, c.tag);
    store<std::uint32_t>(d + 60, c.width);
  }
  for (std::uint32_t k = 0; k < chunk_count; ++k) std::memset(b + data_offset + std::uint64_t(k) * chunk_size, 0, 24);
  // Chunk 0 starts open at generation 1. The others keep generation 0 and state 0 until advance
  // first reaches them.
  store<std::uint64_t>(b + data_offset, 1);
  store<std::uint32_t>(b + data_offset + 16, 1);
  return t;
}

ChunkRingTable::~ChunkRingTable() {
  // A moved-from table has no mapping and must not delete the file, which now belongs to the new
  // owner.
  if (!map_.data()) return;
  std::error_code ec;
  std::filesystem::remove(file_, ec);
  // Removing a directory fails while other tables' files are in it; the error is dropped so the
  // last table out clears it.
  std::filesystem::remove(dir_, ec);
}

// Needs the writer lock. On false nothing has been written, so the caller may retry after advance.
bool ChunkRingTable::try_append(const std::vector<Value>& values) {
  std::uint8_t* b = map_.data();
  std::uint32_t chunk_size = load<std::uint32_t>(b + 24);
  std::uint64_t chunk = load<std::uint32_t>(b + 28) + std::uint64_t(load<std::uint32_t>(b + 32)) * chunk_size;
  std::uint8_t* c = b + chunk;
  std::uint64_t len = 0;
  for (const auto& v : values) len += v.encoded_size();
  std::uint32_t used = __atomic_load_n(u32_at(c, 8), __ATOMIC_RELAXED);
  // 28 is the chunk header plus the row's length prefix. In a 64-byte empty chunk, 36 bytes of
  // values give exactly 64 and fit.
  if (used + len + 28 > chunk_size) return false;
  std::uint8_t* p = c + 24 + used;
  store<std::uint32_t>(p, static_cast<std::uint32_t>(len));
  p += 4;
  for (const auto& v : values) p += v.encode(p);
  // Published only after the row bytes are in place; the release order keeps a reader that sees
  // the new count from reading a half-written row.
  __atomic_store_n(u32_at(c, 8), static_cast<std::uint32_t>(used + len + 4), __ATOMIC_RELEASE);
  __atomic_fetch_add(u32_at(c, 12), 1, __ATOMIC_RELEASE);
  return true;
}

// Needs the writer lock. Old row bytes are not cleared; resetting used to 0 is what retires them,
// so the oldest chunk's rows are lost on each wrap.
void ChunkRingTable::advance() {
  std::uint8_t* b = map_.data();
  std::uint32_t chunk_size = load<std::uint32_t>(b + 24);
  std::uint32_t count = load<std::uint32_t>(b + 20);
  std::uint32_t data = load<std::uint32_t>(b + 28);
  std::uint32_t cur = __atomic_load_n(u32_at(b, 32), __ATOMIC_RELAXED);
  __atomic_store_n(u32_at(b + data + std::uint64_t(cur) * chunk_size, 16), 2u, __ATOMIC_RELEASE);
  // With a single chunk, next equals cur, and the chunk just sealed is reset and reopened.
  std::uint32_t next = (cur + 1) % count;
  std::uint8_t* c = b + data + std::uint64_t(next) * chunk_size;
  __atomic_store_n(u32_at(c, 8), 0u, __ATOMIC_RELEASE);
  __atomic_store_n(u32_at(c, 12), 0u, __ATOMIC_RELEASE);
  __atomic_store_n(u32_at(c, 16), 1u, __ATOMIC_RELEASE);
  __atomic_fetch_add(u64_at(c, 0), 1, __ATOMIC_RELEASE);
  __atomic_store_n(u32_at(b, 32), next, __ATOMIC_RELEASE);
}

corvane::Status ChunkRingTable::push_row(const std::vector<Value>& values) {
  std::uint32_t* lock = u32_at(map_.data(), 36);
  for (unsigned k = 0;; ++k) {
    std::uint32_t expected = 0;
    if (__atomic_compare_exchange_n(lock, &expected, 1u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) break;
    // Spins for 1, 2, 4, 8, then 16 pauses per attempt, and after 16 failed attempts yields the
    // CPU instead.
    if (k < 16) {
      for (unsigned i = 0; i < (1u << std::min(k, 4u)); ++i) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
    } else {
      sched_yield();
    }
  }
  bool ok = try_append(values);
  if (!ok) {
    advance();
    // The fresh chunk is empty, so a second failure means the row fits no chunk.
    ok = try_append(values);
  }
  // Released before the error return as well, or the next push_row would spin forever.
  __atomic_store_n(lock, 0u, __ATOMIC_RELEASE);
  if (!ok) return corvane::fail("row exceeds chunk capacity");
  return {};
}

}  // namespace delvix
