#include "check_velmora_host/base/padded_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

namespace velmora {

namespace {

// Below two huge pages a buffer cannot hold one whole aligned huge page for certain.
constexpr std::size_t kMinimumAdvisedSize = std::size_t{4} << 20;
// The first room a growing buffer takes: most answers fit, and mapping less gains nothing.
constexpr std::size_t kFirstRoom = std::size_t{64} << 10;

std::size_t pageSize() {
  static const auto size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t wholePages(std::size_t bytes) {
  const std::size_t page = pageSize();
  return (bytes + page - 1) / page * page;
}

}  // namespace

void adviseHugePages(void* start, std::size_t size) {
  if (start == nullptr || size < kMinimumAdvisedSize) {
    return;
  }
  // Each first touch of fresh memory costs a page fault; a huge page takes one fault for 2 MiB
  // instead of 512. madvise wants whole pages, so only those inside the buffer are advised.
  const std::size_t page = pageSize();
  char* const begin = static_cast<char*>(start);
  const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(begin) % page;
  const std::size_t skip = misalignment == 0 ? 0 : page - misalignment;
  if (size > skip) {
    // A refusal leaves ordinary pages, which work as well, only slower.
    ::madvise(begin + skip, (size - skip) / page * page, MADV_HUGEPAGE);
  }
}

PaddedBuffer::PaddedBuffer(PaddedBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, 0)),
      charge_(std::move(other.charge_)) {}

PaddedBuffer& PaddedBuffer::operator=(PaddedBuffer&& other) noexcept {
  std::swap(data_, other.data_);
  std::swap(size_, other.size_);
  std::swap(capacity_, other.capacity_);
  std::swap(mapped_, other.mapped_);
  std::swap(charge_, other.charge_);
  return *this;
}

PaddedBuffer::~PaddedBuffer() {
  if (data_ != nullptr) {
    ::munmap(data_, mapped_);
  }
}

bool PaddedBuffer::reserve(std::size_t capacity) {
  if (capacity <= capacity_ && data_ != nullptr) {
    return true;
  }
  if (capacity > SIZE_MAX - kDecodePadding - pageSize()) {
    return false;
  }
  const std::size_t mapped = wholePages(capacity + kDecodePadding);
  if (!charge_.resize(mapped)) {
    return false;
  }
  void* start =
      data_ == nullptr
          ? ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
          // The kernel moves the pages themselves, faulted or not: no byte is copied.
          : ::mremap(data_, mapped_, mapped, MREMAP_MAYMOVE);
  if (start == MAP_FAILED) {
    static_cast<void>(charge_.resize(mapped_));  // giving back never fails
    return false;
  }
  data_ = static_cast<char*>(start);
  mapped_ = mapped;
  capacity_ = mapped - kDecodePadding;
  adviseHugePages(data_, mapped_);
  return true;
}

bool PaddedBuffer::append(std::string_view data) {
  if ((data.size() > spareSize() || data_ == nullptr) &&
      !reserve(std::max({size_ + data.size(), 2 * size_, kFirstRoom}))) {
    return false;
  }
  std::memcpy(spare(), data.data(), data.size());
  size_ += data.size();
  return true;
}

}  // namespace velmora
