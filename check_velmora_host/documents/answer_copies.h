#pragma once

// Where a decode that must read the registry's answer twice finds it again: the cache file that
// holds it, or, where none could be stored, the answer kept in memory.

#include <cstddef>
#include <optional>
#include <string_view>

#include "check_velmora_host/base/padded_buffer.h"
#include "check_velmora_host/documents/registry.h"

namespace velmora {

// The answer as it stands in memory.
class BufferAnswerCopy final : public AnswerCopy {
 public:
  explicit BufferAnswerCopy(std::string_view text) : text_(text) {}
  bool readInPieces(absl::FunctionRef<void(std::string_view)> take) override;
  std::optional<PaddedBuffer> whole() override;

 private:
  std::string_view text_;
};

// The answer in an open file, its first size bytes, read with pread: the descriptor's offset
// is left as it is.
class FileAnswerCopy final : public AnswerCopy {
 public:
  FileAnswerCopy(int fd, std::size_t size) : fd_(fd), size_(size) {}
  bool readInPieces(absl::FunctionRef<void(std::string_view)> take) override;
  std::optional<PaddedBuffer> whole() override;

 private:
  int fd_;
  std::size_t size_;
};

}  // namespace velmora
