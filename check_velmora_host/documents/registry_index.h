#pragma once

// Private to the registry unit (registry.h), which reads indexes with lookUpAgentStatus.
//
// Writing the index of the agent registry's answer: the record that decides, for every
// certname that has one, keyed by certname, and how the decode of the whole answer ended, for
// the cache file with a given identity. Nothing in an index is worded: it holds failures as
// kinds.

#include <cstdint>
#include <string>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "check_velmora_host/base/posix_io.h"
#include "check_velmora_host/base/result.h"
#include "check_velmora_host/documents/decode_failure.h"
#include "check_velmora_host/documents/registry_walk.h"

struct cdb_make;  // the cdb library's writer, kept out of this header

namespace velmora {

// Writes the index of one answer into a file the caller made: it follows every certname's
// records as the decoder finds them, and writes the deciding ones when the decode ends.
class RegistryIndexWriter {
 public:
  // Starts the index of the answer held by the cache file with identity in the file open at
  // fd, from its start.
  RegistryIndexWriter(int fd, const FileIdentity& identity);
  RegistryIndexWriter(const RegistryIndexWriter&) = delete;
  RegistryIndexWriter& operator=(const RegistryIndexWriter&) = delete;

  // Follows one record of certname in the top-level member group, as the decoder found it; its
  // texts must stay valid until finish.
  void follow(std::string_view certname, std::uint32_t group, const AgentRecord& record);

  // Forgets every record followed so far, for a decode that starts again.
  void forget();

  // Writes the index: each certname's deciding record, or, where the decode failed, the
  // failure alone. True where the whole index is written; false also where budget is spent
  // first. A file that was written in part is left to the caller to drop.
  bool finish(const StatusOf<DecodeFailure>& decoded, WorkBudget& budget);

 private:
  // Adds the entry of certname, whose deciding record is record, to maker.
  bool add(struct cdb_make& maker, std::string_view certname, const AgentRecord& record);

  absl::flat_hash_map<std::string_view, DecidingRecord> records_;
  int fd_;
  FileIdentity identity_;
  std::string value_;  // the record being added, encoded
};

}  // namespace velmora
