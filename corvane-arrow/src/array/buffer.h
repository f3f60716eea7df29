// Immutable, shared byte buffers: the storage under every array.
//
// A Buffer is a pointer + size into memory kept alive by an owner (a vector
// moved in, an aligned allocation, or any shared object the caller supplies,
// such as a page read from a file). Buffers are shared through BufferPtr and
// never modified once shared, so arrays and slices share them without copying.
// Typed access (`data_as<T>`) needs the data aligned for T: buffers made here
// are; `wrap` callers must supply aligned memory or use `aligned`.
// Thread safety: immutable; safe to share across threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace corvane::arrow {

class Buffer;
using BufferPtr = std::shared_ptr<const Buffer>;

class Buffer {
 public:
  // Takes over `values` without copying.
  template <class T>
  static BufferPtr from_vector(std::vector<T> values) {
    auto owner = std::make_shared<std::vector<T>>(std::move(values));
    const auto* data = reinterpret_cast<const std::uint8_t*>(owner->data());
    std::size_t size = owner->size() * sizeof(T);
    return std::make_shared<const Buffer>(Private{}, data, size, std::move(owner));
  }
  // A 64-byte aligned copy of `bytes`.
  static BufferPtr copy(std::span<const std::uint8_t> bytes);
  // A 64-byte aligned buffer of `size` zero bytes.
  static BufferPtr zeroed(std::size_t size);
  // `size` bytes at `data`, kept alive by `owner` (may be null when the memory
  // is static). No copy.
  static BufferPtr wrap(const void* data, std::size_t size, std::shared_ptr<const void> owner);
  // Bytes [offset, offset + size) of `parent`, sharing its memory. The range
  // must lie inside the parent.
  static BufferPtr slice(const BufferPtr& parent, std::size_t offset, std::size_t size);
  // `buffer` itself when its data is aligned to `alignment`, else an aligned copy.
  static BufferPtr aligned(const BufferPtr& buffer, std::size_t alignment = 8);

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
  template <class T>
  const T* data_as() const {
    return reinterpret_cast<const T*>(data_);
  }
  bool equals(const Buffer& other) const {
    return size_ == other.size_ && (size_ == 0 || std::memcmp(data_, other.data_, size_) == 0);
  }

  struct Private {};
  Buffer(Private, const std::uint8_t* data, std::size_t size, std::shared_ptr<const void> owner)
      : data_(data), size_(size), owner_(std::move(owner)) {}

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::shared_ptr<const void> owner_;
};

}  // namespace corvane::arrow
