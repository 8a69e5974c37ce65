#include "check_velmora_host/documents/registry.h"

#include <functional>
#include <utility>

#include "check_velmora_host/documents/registry_index.h"
#include "check_velmora_host/documents/registry_walk.h"

namespace velmora {

namespace {

// Scans answer, handing sink the records of the top-level members the walk reaches. Where some
// member turns out overridden by a later one, or the sink wants another scan, the records seen
// are forgotten and the answer is scanned again without the overridden members' records: two
// scans in all, whatever the answer holds.
StatusOf<DecodeFailure> scanReachedRecords(const PaddedBuffer& answer, const AgentRecordSink& sink,
                                           const std::function<bool()>& wantsAnotherScan,
                                           const std::function<void()>& forget,
                                           RegistryScanner& scanner, WorkBudget& budget) {
  SkippedGroups overridden;
  StatusOf<DecodeFailure> scanned = scanner.scan(answer, sink, {}, overridden, budget);
  if (!scanned.ok() || (overridden.empty() && !wantsAnotherScan())) {
    return scanned;
  }
  forget();
  const SkippedGroups skipped = std::move(overridden);
  return scanner.scan(answer, sink, skipped, overridden, budget);
}

// Decodes answer for certname and, where index is given, writes the deciding record of every
// certname into it; indexComplete tells whether it was written whole.
AgentStatus resolve(const PaddedBuffer& answer, std::string_view certname,
                    RegistryIndexWriter* index, RunClock::time_point deadline,
                    bool& indexComplete) {
  WorkBudget budget(deadline);
  RegistryScanner scanner;
  DecidingRecord target;
  const StatusOf<DecodeFailure> decoded = scanReachedRecords(
      answer,
      [&](std::string_view key, std::uint32_t group, const AgentRecord& record) {
        if (key == certname) {
          target.follow(group, record);
        }
        if (index != nullptr) {
          index->follow(key, group, record);
        }
      },
      [&] { return index != nullptr && index->wantsAnotherScan(); },
      [&] {
        target = DecidingRecord();
        if (index != nullptr) {
          index->forget();
        }
      },
      scanner, budget);
  // Memory or time that ran out says nothing of the answer: an index that kept it would give
  // every run the same failure for as long as the cache file stays.
  const bool ranOut = !decoded.ok() && (decoded.error().kind == DecodeFailure::Kind::kOutOfMemory ||
                                        decoded.error().kind == DecodeFailure::Kind::kNoTimeLeft);
  indexComplete = index != nullptr && !ranOut && index->finish(decoded, budget);
  if (!decoded.ok()) {
    return decoded.error();
  }
  return agentStatusOf(certname, target.deciding());
}

}  // namespace

std::size_t decodeMemoryOf(std::size_t answerBytes) {
  // simdjson's parser holds 4 bytes of index for every byte of the text it may read, and 5 bytes
  // of string buffer for every 3; the rest of it, and the reader's own, is small and fixed.
  constexpr std::size_t kFixedBytes = std::size_t{1} << 20;
  return answerBytes * 4 + answerBytes / 3 * 5 + kFixedBytes;
}

AgentStatus resolveAgentStatus(const PaddedBuffer& answer, std::string_view certname,
                               RunClock::time_point deadline) {
  bool indexComplete = false;
  return resolve(answer, certname, nullptr, deadline, indexComplete);
}

IndexedStatus resolveAgentStatus(const PaddedBuffer& answer, std::string_view certname,
                                 const IndexOutput& index, RunClock::time_point deadline) {
  RegistryIndexWriter writer(index.fd, index.identity);
  bool indexComplete = false;
  AgentStatus status = resolve(answer, certname, &writer, deadline, indexComplete);
  return {std::move(status), indexComplete};
}

}  // namespace velmora
