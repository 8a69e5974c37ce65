#include "check_velmora_host/padded_text.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace {

// Below two huge pages a buffer cannot hold one whole aligned huge page for certain.
constexpr std::size_t kMinimumAdvisedSize = std::size_t{4} << 20;

}  // namespace

void reserveWithPadding(std::string& text, std::size_t size) {
  text.reserve(size + kDecodePadding);
  adviseHugePages(text.data(), text.capacity());
}

bool hasDecodePadding(const std::string& text) {
  return text.capacity() - text.size() >= kDecodePadding;
}

void adviseHugePages(void* start, std::size_t size) {
  if (start == nullptr || size < kMinimumAdvisedSize) {
    return;
  }
  // Each first touch of fresh memory costs a page fault; a huge page takes one fault for 2 MiB
  // instead of 512. madvise wants whole pages, so only those inside the buffer are advised.
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(start);
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t last = (begin + size) / page * page;
  if (last > first) {
    // A refusal leaves ordinary pages, which work as well, only slower.
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
}
