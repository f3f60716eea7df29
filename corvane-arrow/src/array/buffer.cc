/*
 * Creates Buffer objects over memory that is either allocated here or supplied by someone else.
 * copy and zeroed fill fresh 64-byte aligned memory before it becomes const, while wrap and slice
 * store just a pointer and an owner. In each case the shared_ptr kept as owner decides how long
 * the bytes stay valid.
 */
#include "corvane-arrow/src/array/buffer.h"

#include <new>

namespace corvane::arrow {

namespace buffer_alloc {
constexpr std::size_t kAlignment = 64;

std::shared_ptr<std::uint8_t> allocate_aligned(std::size_t size) {
  // At least one byte so every buffer has a distinct, non-null address.
  std::size_t n = size == 0 ? 1 : size;
  auto* p = static_cast<std::uint8_t*>(::operator new(n, std::align_val_t(kAlignment)));
  // Memory from the aligned operator new must go back through the aligned operator delete, which
  // the default deleter would not call.
  return std::shared_ptr<std::uint8_t>(
      p, [](std::uint8_t* q) { ::operator delete(q, std::align_val_t(kAlignment)); });
}
}  // namespace buffer_alloc

BufferPtr Buffer::copy(std::span<const std::uint8_t> bytes) {
  auto mem = buffer_alloc::allocate_aligned(bytes.size());
  if (!bytes.empty()) std::memcpy(mem.get(), bytes.data(), bytes.size());
  const std::uint8_t* data = mem.get();
  return std::make_shared<const Buffer>(Private{}, data, bytes.size(), std::move(mem));
}

BufferPtr Buffer::zeroed(std::size_t size) {
  auto mem = buffer_alloc::allocate_aligned(size);
  std::memset(mem.get(), 0, size == 0 ? 1 : size);
  const std::uint8_t* data = mem.get();
  return std::make_shared<const Buffer>(Private{}, data, size, std::move(mem));
}

BufferPtr Buffer::wrap(const void* data, std::size_t size, std::shared_ptr<const void> owner) {
  return std::make_shared<const Buffer>(Private{}, static_cast<const std::uint8_t*>(data), size,
                                        std::move(owner));
}

// The offset counts from the parent's own data, so slices add up: offset 8, then offset 4 within
// that slice, starts at byte 12 of the first buffer.
BufferPtr Buffer::slice(const BufferPtr& parent, std::size_t offset, std::size_t size) {
  // The slice keeps the parent (and so its owner) alive.
  return std::make_shared<const Buffer>(Private{}, parent->data() + offset, size, parent);
}

BufferPtr Buffer::aligned(const BufferPtr& buffer, std::size_t alignment) {
  if (reinterpret_cast<std::uintptr_t>(buffer->data()) % alignment == 0) return buffer;
  return copy(buffer->bytes());
}

}  // namespace corvane::arrow
