#pragma once

// Private to the registry unit (registry.h), which reads indexes with lookUpAgentStatus.
//
// Writing the index of the agent registry's answer: the record that decides, for every
// certname that has one, keyed by certname, and how the decode of the whole answer ended, for
// the cache file with a given identity. Nothing in an index is worded: it holds failures as
// kinds.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "check_velmora_host/base/posix_io.h"
#include "check_velmora_host/base/result.h"
#include "check_velmora_host/documents/decode_failure.h"
#include "check_velmora_host/documents/registry_walk.h"

namespace velmora {

// Writes the index of one answer into a file the caller made. Each record goes to the file as
// the decoder finds it, and the hash of its certname to a list: 8 bytes a certname, whatever
// the records hold. Where the list, sorted once the decode has ended, shows a certname listed
// twice (registries list each once), the writer turns to following every certname's records to
// the one that decides, which it writes when the decode ends; the decode starts again for that
// (forget). What it follows it copies: certnames once each, statuses once for each text.
class RegistryIndexWriter {
 public:
  // Starts the index of the answer held by the cache file with identity in the file open at
  // fd, from its start.
  RegistryIndexWriter(int fd, const FileIdentity& identity);
  ~RegistryIndexWriter();
  RegistryIndexWriter(const RegistryIndexWriter&) = delete;
  RegistryIndexWriter& operator=(const RegistryIndexWriter&) = delete;

  // The index is of the cache file with identity, not the one the writer started with: for a
  // file whose identity is known only once the answer is stored.
  void identify(const FileIdentity& identity) { identity_ = identity; }

  // Takes one record of certname in the top-level member group, as the decoder found it; its
  // texts need stay valid only for the call.
  void follow(std::string_view certname, std::uint32_t group, const AgentRecord& record);

  // Whether the records taken so far must be taken again, once the decode has taken them all:
  // a certname was listed twice.
  bool wantsAnotherScan();

  // Forgets every record taken so far, for a decode that starts again, and follows the records
  // of every certname from then on.
  void forget();

  // Completes the index: each certname's deciding record, or, where the decode failed, the
  // failure alone. True where the whole index is written; false also where budget is spent
  // first. A file that was written in part is left to the caller to drop.
  bool finish(const StatusOf<DecodeFailure>& decoded, WorkBudget& budget);

 private:
  struct Maker;  // the cdb library's writer, kept out of this header

  bool start();
  void end();
  // Adds the entry of certname, whose deciding record is record.
  bool add(std::string_view certname, const AgentRecord& record);
  // A copy of text that lasts as long as the writer's followed records.
  std::string_view kept(std::string_view text);

  std::unique_ptr<Maker> maker_;
  int fd_;
  FileIdentity identity_;
  enum class Mode {
    kStreaming,            // records go to the file as they come
    kAwaitingAnotherScan,  // a certname was listed twice: the file waits for forget
    kFollowing,            // each certname's records are followed to the one that decides
  };
  Mode mode_ = Mode::kStreaming;
  std::deque<std::uint64_t> listed_;   // while streaming: the certnames' hashes, in blocks
  std::vector<std::uint64_t> recent_;  // while streaming: the hashes seen last, by hash
  std::size_t certnames_ = 0;          // different certnames, where the list was sorted
  // Once not streaming: each certname's records followed, keyed by copies of the certnames.
  absl::flat_hash_map<std::string_view, DecidingRecord> records_;
  absl::flat_hash_set<std::string_view> statuses_;  // copies of the statuses followed
  std::vector<std::unique_ptr<char[]>> copies_;     // where the copies are, in blocks
  char* nextCopy_ = nullptr;                        // in the last block
  std::size_t copyRoom_ = 0;                        // left in the last block
  std::string value_;                               // the record being added, encoded
  bool failed_ = false;                             // a write failed: the index is not whole
  bool ended_ = true;                               // the maker has ended, or never started
};

}  // namespace velmora
