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
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  char* const begin = static_cast<char*>(start);
  const std::size_t misalignment = reinterpret_cast<std::uintptr_t>(begin) % page;
  const std::size_t skip = misalignment == 0 ? 0 : page - misalignment;
  if (size > skip) {
    // A refusal leaves ordinary pages, which work as well, only slower.
    ::madvise(begin + skip, (size - skip) / page * page, MADV_HUGEPAGE);
  }
}
