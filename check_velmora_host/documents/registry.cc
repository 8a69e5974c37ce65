#include "check_velmora_host/documents/registry.h"

#include <functional>
#include <utility>

#include "check_velmora_host/documents/json_reading.h"
#include "check_velmora_host/documents/registry_index.h"
#include "check_velmora_host/documents/registry_stream.h"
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

struct RegistryDecode::Target {
  DecidingRecord record;
  std::string status;
};

RegistryDecode::RegistryDecode(std::string_view certname, int indexFd,
                               RunClock::time_point deadline, MemoryBudget* memory)
    : certname_(certname),
      indexFd_(indexFd),
      deadline_(deadline),
      budget_(deadline),
      charge_(memory),
      target_(std::make_unique<Target>()) {
  outOfMemory_ = !charge_.resize(kStreamedDecodeFixedBytes);
  if (indexFd_ >= 0) {
    index_ = std::make_unique<RegistryIndexWriter>(indexFd_, FileIdentity{});
  }
  reader_ = std::make_unique<RegistryStreamReader>(takeRecord_, budget_);
}

RegistryDecode::~RegistryDecode() = default;

void RegistryDecode::read(std::string_view piece) { reader_->read(piece); }

void RegistryDecode::take(std::string_view certname, std::uint32_t group,
                          const AgentRecord& record) {
  if (outOfMemory_) {
    return;
  }
  // Charged in steps, before the records of each step are kept.
  constexpr std::size_t kRecordsPerCharge = 4096;
  if (records_++ == recordsCharged_) {
    if (!charge_.resize(charge_.bytes() + kRecordsPerCharge * bytesPerRecord_)) {
      outOfMemory_ = true;
      return;
    }
    recordsCharged_ += kRecordsPerCharge;
  }
  if (!readingAgain_ && certname == certname_ && target_->record.follow(group, record) &&
      record.kind == AgentRecord::Kind::kStatus) {
    target_->status.assign(record.status);
    target_->record.keepStatusIn(target_->status);
  }
  if (index_) {
    index_->follow(certname, group, record);
  }
}

bool RegistryDecode::readAgain(AnswerCopy& copy) {
  index_->forget();
  readingAgain_ = true;
  // Following each certname keeps it and its deciding record: charged as much again.
  constexpr std::size_t kFollowedBytesPerRecord = 96;
  bytesPerRecord_ = kStreamedDecodeBytesPerRecord + kFollowedBytesPerRecord;
  records_ = 0;
  recordsCharged_ = 0;
  outOfMemory_ = !charge_.resize(kStreamedDecodeFixedBytes);
  reader_ = std::make_unique<RegistryStreamReader>(takeRecord_, budget_);
  const bool read = copy.readInPieces([&](std::string_view piece) { reader_->read(piece); });
  return read && reader_->finish() == RegistryStreamReader::Ending::kRecordsWhole;
}

IndexedStatus RegistryDecode::readExactly(AnswerCopy* copy,
                                          const std::optional<FileIdentity>& identity) {
  index_.reset();
  reader_.reset();
  (void)charge_.resize(0);
  std::optional<PaddedBuffer> text = copy != nullptr ? copy->whole() : std::nullopt;
  if (!text || !charge_.resize(text->size() + decodeMemoryOf(text->size()))) {
    return {json::failureOf(DecodeFailure::Kind::kOutOfMemory), false};
  }
  if (indexFd_ >= 0 && identity) {
    return resolveAgentStatus(*text, certname_, IndexOutput{indexFd_, *identity}, deadline_);
  }
  return {resolveAgentStatus(*text, certname_, deadline_), false};
}

IndexedStatus RegistryDecode::finish(AnswerCopy* copy,
                                     const std::optional<FileIdentity>& identity) {
  StatusOf<DecodeFailure> decoded = okStatus();
  switch (reader_->finish()) {
    case RegistryStreamReader::Ending::kNoTimeLeft:
      return {json::failureOf(DecodeFailure::Kind::kNoTimeLeft), false};
    case RegistryStreamReader::Ending::kNeedsExactRead:
      return readExactly(copy, identity);
    case RegistryStreamReader::Ending::kEndsEarly:
      decoded = json::failureOf(DecodeFailure::Kind::kEndOfInput);
      break;
    case RegistryStreamReader::Ending::kRecordsWhole:
      break;
  }
  if (outOfMemory_) {
    return {json::failureOf(DecodeFailure::Kind::kOutOfMemory), false};
  }
  AgentStatus status =
      decoded.ok() ? agentStatusOf(certname_, target_->record.deciding()) : decoded.error();
  bool indexComplete = false;
  if (index_ && identity) {
    // An answer that lists a certname twice is read again for the index alone; where it cannot
    // be, the run still has its answer.
    const bool indexable = !decoded.ok() || !index_->wantsAnotherScan() ||
                           (copy != nullptr && readAgain(*copy) && !outOfMemory_);
    if (indexable) {
      index_->identify(*identity);
      indexComplete = index_->finish(decoded, budget_);
    }
  }
  return {std::move(status), indexComplete};
}

}  // namespace velmora
