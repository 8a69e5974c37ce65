#pragma once

// Private to the registry unit (registry.h), which reads indexes with lookUpAgentStatus.
//
// Writing the index of the agent registry's answer: every record of every certname the walk
// can reach, keyed by certname, and how the decode of the whole answer ended, for the cache
// file with a given identity. Nothing in an index is worded: it holds failures as kinds.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "check_velmora_host/base/posix_io.h"
#include "check_velmora_host/base/result.h"
#include "check_velmora_host/documents/decode_failure.h"
#include "check_velmora_host/documents/registry_walk.h"

namespace velmora {

// Writes the index of one answer into a file the caller made, record by record as the decoder
// finds them.
class RegistryIndexWriter {
 public:
  // Starts the index of the answer held by the cache file with identity in the file open at
  // fd, from its start.
  RegistryIndexWriter(int fd, const FileIdentity& identity);
  ~RegistryIndexWriter();
  RegistryIndexWriter(const RegistryIndexWriter&) = delete;
  RegistryIndexWriter& operator=(const RegistryIndexWriter&) = delete;

  // Adds one record of certname, as the decoder found it.
  void add(std::string_view certname, const AgentRecord& record);

  // Completes the index with how the decode of the whole answer ended (a failure replaces every
  // record) and the top-level members whose records the walk never reaches. True where the
  // whole index is written; a file that was written in part is left to the caller to drop.
  bool finish(const StatusOf<DecodeFailure>& decoded,
              std::span<const std::uint32_t> overriddenGroups);

 private:
  struct Maker;  // the cdb library's writer, kept out of this header

  bool start();

  std::unique_ptr<Maker> maker_;
  int fd_;
  FileIdentity identity_;
  std::string value_;    // the record being added, encoded
  bool failed_ = false;  // a write failed: the index is not whole
  bool ended_ = false;   // the maker has ended, or never started
};

}  // namespace velmora
