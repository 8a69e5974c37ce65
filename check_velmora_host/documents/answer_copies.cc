#include "check_velmora_host/documents/answer_copies.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace velmora {

namespace {

// Pieces of the file handed on at once: large enough that reading costs few calls, small
// beside the decode's own buffers.
constexpr std::size_t kFilePieceBytes = std::size_t{1} << 20;
constexpr std::size_t kBufferPieceBytes = std::size_t{1} << 20;

// Reads count bytes at offset into out; false where the file ends before or a read fails.
bool readExactlyAt(int fd, char* out, std::size_t count, off_t offset) {
  while (count > 0) {
    const ssize_t got = ::pread(fd, out, count, offset);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    out += got;
    count -= static_cast<std::size_t>(got);
    offset += got;
  }
  return true;
}

}  // namespace

bool BufferAnswerCopy::readInPieces(absl::FunctionRef<void(std::string_view)> take) {
  for (std::size_t at = 0; at < text_.size(); at += kBufferPieceBytes) {
    take(text_.substr(at, kBufferPieceBytes));
  }
  return true;
}

std::optional<PaddedBuffer> BufferAnswerCopy::whole() {
  PaddedBuffer buffer;
  if (!buffer.reserve(text_.size()) || !buffer.append(text_)) {
    return std::nullopt;
  }
  return buffer;
}

bool FileAnswerCopy::readInPieces(absl::FunctionRef<void(std::string_view)> take) {
  const auto piece = std::make_unique_for_overwrite<char[]>(kFilePieceBytes);
  for (std::size_t at = 0; at < size_; at += kFilePieceBytes) {
    const std::size_t count = std::min(kFilePieceBytes, size_ - at);
    if (!readExactlyAt(fd_, piece.get(), count, static_cast<off_t>(at))) {
      return false;
    }
    take(std::string_view(piece.get(), count));
  }
  return true;
}

std::optional<PaddedBuffer> FileAnswerCopy::whole() {
  PaddedBuffer buffer;
  if (!buffer.reserve(size_) || !readExactlyAt(fd_, buffer.spare(), size_, 0)) {
    return std::nullopt;
  }
  buffer.grow(size_);
  return buffer;
}

}  // namespace velmora
