#pragma once

// Taking in the agent registry's answer while it arrives: each piece goes to the new cache file
// (or, where none can be made, to memory) and to the decode, so that when the last piece is in,
// only the end of the index, the store and the verdict are left.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "check_velmora_host/base/padded_buffer.h"
#include "check_velmora_host/cache/cache_directory.h"
#include "check_velmora_host/documents/registry.h"
#include "check_velmora_host/http/body_sink.h"
#include "check_velmora_host/run/status_sources.h"

namespace velmora {

class RegistryIntake final : public BodySink {
 public:
  // Takes in an answer for certname, storing it in sources' cache directory and, where
  // indexes, writing its index.
  RegistryIntake(const std::string& certname, const DocumentSources& sources, bool indexes);

  // Whether the decode's memory was granted: else nothing is to be fetched for it.
  bool admitted() const { return decode_.admitted(); }

  bool take(std::string_view piece) override;

  // Stores the whole answer taken in, and the agent status of certname in it.
  AgentStatus finish();

 private:
  // Writes piece to the new cache file, or keeps it in memory.
  void store(std::string_view piece);
  // Writes what waits to be written to the new cache file.
  void flush();
  // Turns to keeping the answer in memory, after a write failed: what was written is read back.
  void keepInMemory();

  const DocumentSources& sources_;
  std::optional<NewCacheFile> file_;
  std::optional<FileReplacement> index_;
  RegistryDecode decode_;
  std::string pending_;      // taken, not yet written to file_
  std::size_t size_ = 0;     // taken in all
  std::size_t written_ = 0;  // to file_
  int writeError_ = 0;
  PaddedBuffer memory_;  // the answer, where it is not in file_
  bool outOfMemory_ = false;
};

}  // namespace velmora
