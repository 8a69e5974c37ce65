#include "check_velmora_host/documents/registry_stream.h"

#include <algorithm>

#include "check_velmora_host/base/quoted_text.h"
#include "check_velmora_host/documents/json_reading.h"

namespace velmora {

namespace {

constexpr std::string_view kStatusKey = "status";

// Depths at which the walk's values open: members of the top-level object, their entries (the
// records), and the entries of a record.
constexpr int kMemberDepth = 1;
constexpr int kRecordDepth = 2;
constexpr int kEntryDepth = 3;

// FNV-1a, taken a piece at a time: a top-level key may arrive cut anywhere.
constexpr std::uint64_t kHashStart = 0xcbf29ce484222325;
std::uint64_t hashOn(std::uint64_t hash, std::string_view text) {
  for (const char c : text) {
    hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3;
  }
  return hash;
}

}  // namespace

RegistryStreamReader::RegistryStreamReader(const AgentRecordSink& sink, WorkBudget& budget)
    : sink_(sink), scanner_(json::kMaxDepth, budget, this) {}

void RegistryStreamReader::read(std::string_view piece) {
  // The exact reader refuses a byte-order mark before an object, which the scan passes over.
  if (!started_ && !piece.empty()) {
    started_ = true;
    needsExactRead_ = needsExactRead_ || static_cast<unsigned char>(piece.front()) == 0xEF;
  }
  (void)scanner_.read(piece);
}

RegistryStreamReader::Ending RegistryStreamReader::finish() {
  switch (scanner_.finish()) {
    case json::TextEnd::kNoTimeLeft:
      return Ending::kNoTimeLeft;
    case json::TextEnd::kEndsEarly:
      return Ending::kEndsEarly;
    case json::TextEnd::kGoesWrong:
      return Ending::kNeedsExactRead;
    case json::TextEnd::kWhole:
      break;
  }
  // Past a NUL byte the exact reader still checks the encoding of what follows.
  if (scanner_.endedAtNul() || needsExactRead_) {
    return Ending::kNeedsExactRead;
  }
  // An answer that is no object holds no records, and the exact reader has rules of its own
  // for such top-level values (a null with a byte-order mark before it, say).
  if (!topLevelObject_) {
    return Ending::kNeedsExactRead;
  }
  // A top-level key listed twice overrides members of the same key, which only the exact
  // reader's second look tells apart; registries list each once.
  std::sort(memberKeyHashes_.begin(), memberKeyHashes_.end());
  if (std::adjacent_find(memberKeyHashes_.begin(), memberKeyHashes_.end()) !=
      memberKeyHashes_.end()) {
    return Ending::kNeedsExactRead;
  }
  return Ending::kRecordsWhole;
}

void RegistryStreamReader::valueStarts(JsonKind kind) {
  switch (depth_) {
    case 0:
      topLevelObject_ = kind == JsonKind::kObject;
      break;
    case kMemberDepth:
      groupOpen_ = topLevelObject_ && kind == JsonKind::kObject;
      break;
    case kRecordDepth:
      if (groupOpen_) {
        recordOpen_ = kind == JsonKind::kObject;
        record_ = AgentRecord();
        if (!recordOpen_) {
          record_.kind = AgentRecord::Kind::kWrongKind;
          record_.subject = DecodedSubject::kAgentRecord;
          record_.found = kind;
        }
      }
      break;
    case kEntryDepth:
      if (groupOpen_ && recordOpen_ && entryIsStatus_) {
        // A later "status" overrides an earlier one, whatever either holds.
        if (kind == JsonKind::kString) {
          record_.kind = AgentRecord::Kind::kStatus;
          status_.clear();
          role_ = StringRole::kStatus;
        } else {
          record_.kind = AgentRecord::Kind::kWrongKind;
          record_.subject = DecodedSubject::kAgentStatus;
          record_.found = kind;
        }
      }
      break;
    default:
      break;
  }
}

void RegistryStreamReader::valueEnds() {
  switch (depth_) {
    case kMemberDepth:
      groupOpen_ = false;
      break;
    case kRecordDepth:
      if (groupOpen_) {
        if (certnameCut_) {
          needsExactRead_ = true;
        } else {
          if (record_.kind == AgentRecord::Kind::kStatus) {
            record_.status = status_;
          }
          sink_(certname_, members_ - 1, record_);
        }
      }
      recordOpen_ = false;
      break;
    case kEntryDepth:
      entryIsStatus_ = false;
      break;
    default:
      break;
  }
}

void RegistryStreamReader::beginContainer(bool object) {
  valueStarts(object ? JsonKind::kObject : JsonKind::kArray);
  ++depth_;
}

void RegistryStreamReader::endContainer() {
  --depth_;
  valueEnds();
}

bool RegistryStreamReader::beginString(bool key) {
  stringIsKey_ = key;
  role_ = StringRole::kNone;
  if (!key) {
    valueStarts(JsonKind::kString);
    return role_ != StringRole::kNone;
  }
  switch (depth_) {
    case kMemberDepth:
      if (topLevelObject_) {
        role_ = StringRole::kTopLevelKey;
        keyHash_ = kHashStart;
        ++members_;
      }
      break;
    case kRecordDepth:
      if (groupOpen_) {
        role_ = StringRole::kCertname;
        certname_.clear();
        certnameCut_ = false;
      }
      break;
    case kEntryDepth:
      if (groupOpen_ && recordOpen_) {
        role_ = StringRole::kEntryKey;
        entryKeyLength_ = 0;
        entryKeyIsStatus_ = true;
      }
      break;
    default:
      break;
  }
  return role_ != StringRole::kNone;
}

void RegistryStreamReader::stringText(std::string_view text) {
  switch (role_) {
    case StringRole::kNone:
      break;
    case StringRole::kTopLevelKey:
      keyHash_ = hashOn(keyHash_, text);
      break;
    case StringRole::kCertname: {
      const std::size_t room = kLongestStreamedKey - certname_.size();
      certnameCut_ = certnameCut_ || text.size() > room;
      certname_.append(text.substr(0, room));
      break;
    }
    case StringRole::kEntryKey:
      entryKeyIsStatus_ = entryKeyIsStatus_ && entryKeyLength_ + text.size() <= kStatusKey.size() &&
                          kStatusKey.substr(entryKeyLength_, text.size()) == text;
      entryKeyLength_ += text.size();
      break;
    case StringRole::kStatus: {
      constexpr std::size_t room = kQuotedTextLimit + 1;  // as keptForQuoting keeps
      if (status_.size() < room) {
        status_.append(text.substr(0, room - status_.size()));
      }
      break;
    }
  }
}

void RegistryStreamReader::endString() {
  const StringRole role = role_;
  role_ = StringRole::kNone;
  if (!stringIsKey_) {
    valueEnds();
    return;
  }
  if (role == StringRole::kTopLevelKey) {
    memberKeyHashes_.push_back(keyHash_);
  } else if (role == StringRole::kEntryKey) {
    entryIsStatus_ = entryKeyIsStatus_ && entryKeyLength_ == kStatusKey.size();
  }
}

void RegistryStreamReader::scalar(JsonKind kind) {
  valueStarts(kind);
  valueEnds();
}

}  // namespace velmora
