#include "check_velmora_host/documents/registry_walk.h"

#include <algorithm>
#include <unordered_map>

#include "check_velmora_host/documents/json_reading.h"

namespace velmora {

namespace {

using json::error_code;
using json::od::json_type;

constexpr std::string_view kDisconnected = "disconnected";
// Depths of the values the walk reads: members of the top-level object, their entries (the
// records), and the entries of a record.
constexpr int kGroupDepth = 2;
constexpr int kRecordDepth = 3;
constexpr int kRecordEntryDepth = 4;

// Reads a record (an object) and tells what it says of the status.
error_code readRecord(json::od::value& value, AgentRecord& record) {
  json::od::object entries;
  if (error_code code = value.get_object().get(entries)) {
    return code;
  }
  record.kind = AgentRecord::Kind::kNoStatus;
  record.status.clear();
  return json::forEachMember(entries,
                             [&](std::string_view key, json::od::value& entry, std::uint32_t) {
                               if (key != "status") {
                                 return json::skipValue(entry, kRecordEntryDepth);
                               }
                               // A later "status" overrides an earlier one, whatever either holds.
                               const json_type kind = json::kindOf(entry);
                               if (kind == json_type::string) {
                                 std::string_view status;
                                 const error_code code = json::readString(entry, status);
                                 record.kind = AgentRecord::Kind::kStatus;
                                 record.status.assign(status);
                                 return code;
                               }
                               record.kind = AgentRecord::Kind::kWrongKind;
                               record.subject = DecodedSubject::kAgentStatus;
                               record.found = json::jsonKindOf(kind);
                               return json::skipValue(entry, kRecordEntryDepth);
                             });
}

// Reads a top-level object and hands each of its records to sink.
error_code readGroup(json::od::value& value, std::uint32_t group, const AgentRecordSink& sink) {
  json::od::object entries;
  if (error_code code = value.get_object().get(entries)) {
    return code;
  }
  AgentRecord record;
  record.group = group;
  return json::forEachMember(
      entries, [&](std::string_view certname, json::od::value& entry, std::uint32_t member) {
        record.member = member;
        const json_type kind = json::kindOf(entry);
        error_code code = simdjson::SUCCESS;
        if (kind == json_type::object) {
          code = readRecord(entry, record);
        } else {
          code = json::skipValue(entry, kRecordDepth);
          record.kind = AgentRecord::Kind::kWrongKind;
          record.subject = DecodedSubject::kAgentRecord;
          record.found = json::jsonKindOf(kind);
        }
        if (!code) {
          sink(certname, record);
        }
        return code;
      });
}

}  // namespace

StatusOf<DecodeFailure> scanRegistry(const PaddedBuffer& text, const AgentRecordSink& sink,
                                     std::vector<std::uint32_t>& overriddenGroups) {
  overriddenGroups.clear();
  // The last top-level object of each key: an earlier one is overridden by any later member
  // of the same key, whatever that holds.
  std::unordered_map<std::string_view, std::uint32_t> lastObjectOfKey;
  json::TopLevelReader reader;
  return reader.read(
      text, [&](std::string_view key, json::od::value& value, std::uint32_t ordinal) {
        if (const auto earlier = lastObjectOfKey.find(key); earlier != lastObjectOfKey.end()) {
          overriddenGroups.push_back(earlier->second);
          lastObjectOfKey.erase(earlier);
        }
        if (json::kindOf(value) != json_type::object) {
          return json::skipValue(value, kGroupDepth);
        }
        lastObjectOfKey.emplace(key, ordinal);
        return readGroup(value, ordinal, sink);
      });
}

AgentStatus agentStatusFrom(std::string_view certname, std::span<const AgentRecord> records,
                            std::span<const std::uint32_t> overriddenGroups) {
  const auto reached = [&](const AgentRecord& record) {
    return std::find(overriddenGroups.begin(), overriddenGroups.end(), record.group) ==
           overriddenGroups.end();
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    const AgentRecord& record = records[i];
    // Within one object only the last record of the certname counts.
    const bool lastInGroup = i + 1 == records.size() || records[i + 1].group != record.group;
    if (!lastInGroup || record.kind == AgentRecord::Kind::kNoStatus || !reached(record)) {
      continue;
    }
    if (record.kind == AgentRecord::Kind::kWrongKind) {
      return json::wrongKind(record.subject, record.found, certname);
    }
    return record.status;
  }
  return std::string(kDisconnected);
}

}  // namespace velmora
