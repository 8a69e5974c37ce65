// Damages an index of the agent registry's answer and looks a certname up in it: whatever the
// damage, the lookup must neither crash nor read outside the file.
//
// Input: a registry answer, then a NUL byte, then damage in groups of four bytes: a position
// in the index file (three bytes, little-endian, taken modulo its size) and a byte to put
// there. A group whose last byte is 0xFF cuts the file at that position instead.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "check_velmora_host/base/padded_buffer.h"
#include "check_velmora_host/documents/registry.h"
#include "tests/reference/differential.h"
#include "tests/support/padded_text.h"

namespace velmora {

namespace {

void damage(int fd, std::string_view groups) {
  for (; groups.size() >= 4; groups.remove_prefix(4)) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_size == 0) {
      break;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(groups.data());
    const auto at = static_cast<off_t>((bytes[0] | bytes[1] << 8 | bytes[2] << 16) % info.st_size);
    if (bytes[3] == 0xFF) {
      (void)!::ftruncate(fd, at);
    } else {
      (void)!::pwrite(fd, &bytes[3], 1, at);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view answer = input.substr(0, split);
  const std::string_view groups =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 1);

  const std::optional<PaddedBuffer> text = paddedCopyOf(answer);
  const FileIdentity identity{7, 8, answer.size(), 9, 10, 11, 12};
  const std::optional<WrittenIndex> index =
      text ? writeRegistryIndex(text.value(), "web", identity) : std::nullopt;
  if (!index || !index->resolved.indexComplete) {
    std::abort();
  }
  damage(index->file.get(), groups);
  for (const std::string_view certname : {"web", "db", ""}) {
    (void)lookUpAgentStatus(index->file.get(), identity, certname);
  }
  return 0;
}

}  // namespace velmora
