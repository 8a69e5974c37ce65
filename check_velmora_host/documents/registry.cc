#include "check_velmora_host/documents/registry.h"

#include <cstdint>
#include <vector>

#include "check_velmora_host/documents/registry_index.h"
#include "check_velmora_host/documents/registry_walk.h"

namespace velmora {

namespace {

// Decodes answer for certname and, where index is given, writes every certname's records into
// it on the way; indexComplete tells whether it was written whole.
AgentStatus resolve(const PaddedBuffer& answer, std::string_view certname,
                    RegistryIndexWriter* index, bool& indexComplete) {
  std::vector<AgentRecord> records;
  std::vector<std::uint32_t> overridden;
  const StatusOf<DecodeFailure> decoded = scanRegistry(
      answer,
      [&](std::string_view key, const AgentRecord& record) {
        if (key == certname) {
          records.push_back(record);
        }
        if (index != nullptr) {
          index->add(key, record);
        }
      },
      overridden);
  // Memory that ran out says nothing of the answer: an index that kept it would give every run
  // the same failure for as long as the cache file stays.
  const bool outOfMemory =
      !decoded.ok() && decoded.error().kind == DecodeFailure::Kind::kOutOfMemory;
  indexComplete = index != nullptr && index->finish(decoded, overridden) && !outOfMemory;
  if (!decoded.ok()) {
    return decoded.error();
  }
  return agentStatusFrom(certname, records, overridden);
}

}  // namespace

AgentStatus resolveAgentStatus(const PaddedBuffer& answer, std::string_view certname) {
  bool indexComplete = false;
  return resolve(answer, certname, nullptr, indexComplete);
}

IndexedStatus resolveAgentStatus(const PaddedBuffer& answer, std::string_view certname,
                                 const IndexOutput& index) {
  RegistryIndexWriter writer(index.fd, index.identity);
  bool indexComplete = false;
  AgentStatus status = resolve(answer, certname, &writer, indexComplete);
  return {std::move(status), indexComplete};
}

}  // namespace velmora
