#pragma once

// Buffers for documents that the JSON decoder reads where they lie. The decoder reads up to
// kDecodePadding bytes past a text's end, so every buffer keeps that many readable bytes
// beyond its size. A buffer is an anonymous mapping that grows in place: growing moves no
// bytes and faults no page twice, and large buffers are advised to take huge pages, since
// first touching fresh memory page by page costs more than decoding it.

#include <cstddef>
#include <string_view>

#include "check_velmora_host/base/memory_budget.h"

namespace velmora {

// Spare readable bytes kept beyond a buffer's size.
inline constexpr std::size_t kDecodePadding = 64;

// The largest document the check reads, fetched or from its cache file.
inline constexpr std::size_t kMaxDocumentBytes = std::size_t{256} << 20;

// Asks the kernel to back the whole pages inside [start, start + size) with huge pages when
// they are first touched; a hint only, ignored for small buffers or where it is refused.
void adviseHugePages(void* start, std::size_t size);

// A byte buffer with kDecodePadding readable bytes beyond its size.
class PaddedBuffer {
 public:
  PaddedBuffer() = default;
  // A buffer whose memory is charged to budget; it cannot grow beyond what budget grants.
  explicit PaddedBuffer(MemoryBudget* budget) : charge_(budget) {}
  PaddedBuffer(PaddedBuffer&& other) noexcept;
  PaddedBuffer& operator=(PaddedBuffer&& other) noexcept;
  PaddedBuffer(const PaddedBuffer&) = delete;
  PaddedBuffer& operator=(const PaddedBuffer&) = delete;
  ~PaddedBuffer();

  // Makes room for at least capacity bytes; the size and the bytes stay as they are. False,
  // changing nothing, where the memory (or its budget) does not allow it.
  [[nodiscard]] bool reserve(std::size_t capacity);

  // Appends data, growing the room to at least twice the size where it runs out; false,
  // appending nothing, where it cannot grow.
  [[nodiscard]] bool append(std::string_view data);

  // The room after the size, where a reader may put bytes before adding them with grow().
  char* spare() { return data_ + size_; }
  std::size_t spareSize() const { return capacity_ - size_; }

  // Counts count more bytes, written at spare(), as part of the buffer.
  void grow(std::size_t count) { size_ += count; }

  // Empties the buffer, keeping its room.
  void clear() { size_ = 0; }

  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::string_view view() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // usable bytes; the mapping holds the padding beyond them
  std::size_t mapped_ = 0;    // bytes mapped, a whole number of pages
  MemoryCharge charge_;       // the mapped bytes, where a budget is given
};

}  // namespace velmora
