/*
 * Gathers the pieces of an opened cache file into one buffer.
 */
#include "check_velmora_host/cache/cache_directory.h"

#include <cerrno>

namespace velmora {

Result<PaddedBuffer, FileFailure> CacheDirectory::readCacheFile(const FreshCacheFile& cached) {
  PaddedBuffer content;
  bool grew = content.reserve(cached.identity.size);
  // Once an append fails, grew stays false and later pieces are dropped, though the read goes on;
  // a read failure is reported before ENOMEM.
  StatusOf<FileFailure> read = readCacheFileInPieces(
      cached, [&](std::string_view piece) { grew = grew && content.append(piece); });
  if (!read.ok()) {
    return std::move(read).error();
  }
  if (!grew) {
    return FileFailure{"read", "", ENOMEM};
  }
  return content;
}

}  // namespace velmora
