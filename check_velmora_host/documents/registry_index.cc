#include "check_velmora_host/documents/registry_index.h"

#include <cdb.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "check_velmora_host/base/quoted_text.h"
#include "check_velmora_host/documents/json_reading.h"
#include "check_velmora_host/documents/registry.h"

namespace velmora {

namespace {

// The index's own entry has a key that begins with a NUL byte, which no certname given on the
// command line can hold; registry keys that hold one are left out of the index. Its value: the
// format, the identity of the cache file (seven numbers of 8 bytes, little-endian), and how the
// decode of the whole answer ended: kDecoded, or kNotDecoded and the failure: its kind, reader
// code (4 bytes) and found kind. Nothing in an index is worded: the run words what it reads
// from one as it words a decode.
constexpr std::string_view kAboutKey("\0about", 6);
constexpr std::string_view kFormat = "check_velmora_host registry index 4\n";
constexpr std::size_t kIdentitySize = std::size_t{7} * 8;
constexpr char kDecoded = 'd';
constexpr char kNotDecoded = 'f';
constexpr std::size_t kDecodeFailureSize = 6;
constexpr std::size_t kLargestAbout = kFormat.size() + kIdentitySize + 1 + kDecodeFailureSize;
// A certname's entry holds the record that decides its status: its kind, then the status of
// kStatus (as much as a run keeps of it), or the subject and found kind of kWrongKind (a byte
// each). A certname without one has no entry: it is "disconnected".
constexpr std::size_t kWrongKindSize = 3;
constexpr std::size_t kLargestRecord = 1 + kQuotedTextLimit + 1;
// A cdb file opens with 256 pairs of 4-byte numbers: where each hash table starts, its slots.
constexpr std::size_t kTableOfTablesSize = 2048;
// Slots and records are read in pieces of about this size.
constexpr std::size_t kReadAhead = 512;
// The most slots one lookup walks. An index this check wrote holds each key once in tables
// twice as large as their entries, where a search ends after a few slots; a file whose search
// goes on far longer was not written by it, and is not used.
constexpr std::uint32_t kMostSlotsWalked = 512;
// The certnames' hashes the writer remembers at once (32 KiB, so that looking one up stays in
// the processor's cache), to catch a certname listed again soon after before the decode ends:
// piles of records on one certname come that way.
constexpr std::size_t kRecentSlots = std::size_t{1} << 12;

void appendLittleEndian(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
}

std::uint32_t readLittleEndian32(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::uint32_t readLittleEndian32(std::string_view bytes, std::size_t at) {
  return readLittleEndian32(reinterpret_cast<const unsigned char*>(bytes.data()) + at);
}

// The kind that byte names, where it names one.
std::optional<JsonKind> jsonKindFrom(char byte) {
  const auto kind = static_cast<JsonKind>(byte);
  switch (kind) {
    case JsonKind::kObject:
    case JsonKind::kArray:
    case JsonKind::kString:
    case JsonKind::kNumber:
    case JsonKind::kBoolean:
    case JsonKind::kNull:
      return kind;
  }
  return std::nullopt;
}

// The subject of a record of the wrong kind that byte names, where it names one.
std::optional<DecodedSubject> recordSubjectFrom(char byte) {
  const auto subject = static_cast<DecodedSubject>(byte);
  if (subject == DecodedSubject::kAgentRecord || subject == DecodedSubject::kAgentStatus) {
    return subject;
  }
  return std::nullopt;
}

void appendDecodeFailure(std::string& out, const DecodeFailure& failure) {
  out.push_back(static_cast<char>(failure.kind));
  appendLittleEndian(out, static_cast<std::uint32_t>(failure.readerCode), 4);
  out.push_back(static_cast<char>(failure.found));
}

// The failure of a whole decode that encoded holds; nothing where it holds no such failure.
std::optional<DecodeFailure> decodeFailureFrom(std::string_view encoded) {
  if (encoded.size() != kDecodeFailureSize) {
    return std::nullopt;
  }
  DecodeFailure failure;
  failure.kind = static_cast<DecodeFailure::Kind>(encoded[0]);
  failure.readerCode = static_cast<int>(readLittleEndian32(encoded, 1));
  const std::optional<JsonKind> found = jsonKindFrom(encoded[5]);
  if (!found) {
    return std::nullopt;
  }
  failure.found = *found;
  switch (failure.kind) {
    case DecodeFailure::Kind::kEndOfInput:
    case DecodeFailure::Kind::kOutOfMemory:
    case DecodeFailure::Kind::kNotAStatusDocument:
      return failure;
    case DecodeFailure::Kind::kMalformed:
      if (isJsonReaderCode(failure.readerCode)) {
        return failure;
      }
      break;
    case DecodeFailure::Kind::kWrongKind:
    case DecodeFailure::Kind::kNoTimeLeft:  // never indexed: it tells of the run, not the answer
      break;
  }
  return std::nullopt;
}

std::string encodedIdentity(const FileIdentity& identity) {
  std::string encoded;
  for (const std::uint64_t part : {identity.device, identity.inode, identity.size,
                                   static_cast<std::uint64_t>(identity.modifiedSeconds),
                                   static_cast<std::uint64_t>(identity.modifiedNanoseconds),
                                   static_cast<std::uint64_t>(identity.changedSeconds),
                                   static_cast<std::uint64_t>(identity.changedNanoseconds)}) {
    appendLittleEndian(encoded, part, 8);
  }
  return encoded;
}

bool addEntry(struct cdb_make& maker, std::string_view key, std::string_view value) {
  return cdb_make_add(&maker, key.data(), static_cast<unsigned>(key.size()), value.data(),
                      static_cast<unsigned>(value.size())) == 0;
}

// hashes in ascending order, which it leaves empty. Hashes are spread evenly, so one pass puts
// each in its bucket by its first bits, a bucket holding a few, each then sorted alone.
std::vector<std::uint64_t> sortedHashes(std::deque<std::uint64_t>& hashes) {
  const auto bits = std::clamp(static_cast<int>(std::bit_width(hashes.size())) - 2, 1, 16);
  const int shift = 64 - bits;
  std::vector<std::uint32_t> next((std::size_t{1} << bits) + 1, 0);
  for (const std::uint64_t hash : hashes) {
    ++next[(hash >> shift) + 1];
  }
  for (std::size_t bucket = 1; bucket < next.size(); ++bucket) {
    next[bucket] += next[bucket - 1];
  }
  const std::vector<std::uint32_t> starts = next;
  std::vector<std::uint64_t> sorted(hashes.size());
  for (const std::uint64_t hash : hashes) {
    sorted[next[hash >> shift]++] = hash;
  }
  std::deque<std::uint64_t>().swap(hashes);
  for (std::size_t bucket = 0; bucket + 1 < starts.size(); ++bucket) {
    std::sort(sorted.begin() + starts[bucket], sorted.begin() + starts[bucket + 1]);
  }
  return sorted;
}

// An index file open for lookups. Lookups follow the cdb format with a few reads each rather
// than mapping the file, whose page faults and unmapping would cost more than the lookup, and
// check every position they follow against the file's size.
class OpenIndex {
 public:
  OpenIndex(int fd, std::uint64_t size) : fd_(fd), size_(size) {
    ready_ = read(0, kTableOfTablesSize, tables_);
  }

  bool ready() const { return ready_; }

  // The value of the first entry with key, where there is one; fills value. False where the
  // file does not hold what it says, or strays from what this check writes: a search beyond
  // kMostSlotsWalked slots, or a value of key larger than largestValue.
  bool find(std::string_view key, std::size_t largestValue, std::optional<std::string>& value) {
    value.reset();
    const unsigned hash = cdb_hash(key.data(), static_cast<unsigned>(key.size()));
    const std::size_t entry = std::size_t{hash & 0xFF} * 8;
    const std::uint32_t table = readLittleEndian32(tables_, entry);
    const std::uint32_t slots = readLittleEndian32(tables_, entry + 4);
    if (slots == 0) {
      return true;
    }
    if (table < kTableOfTablesSize || std::uint64_t{table} + std::uint64_t{slots} * 8 > size_) {
      return false;
    }
    const std::uint64_t tableEnd = table + std::uint64_t{slots} * 8;
    std::string window;
    std::uint64_t windowStart = 0;
    const std::uint32_t first = (hash >> 8) % slots;
    for (std::uint32_t i = 0; i < slots; ++i) {
      if (i == kMostSlotsWalked) {
        return false;
      }
      const std::uint64_t slot = table + std::uint64_t{(first + i) % slots} * 8;
      if (slot < windowStart || slot + 8 > windowStart + window.size()) {
        windowStart = slot;
        if (!read(slot, std::min<std::uint64_t>(kReadAhead, tableEnd - slot), window)) {
          return false;
        }
      }
      const auto offset = static_cast<std::size_t>(slot - windowStart);
      const std::uint32_t slotHash = readLittleEndian32(window, offset);
      const std::uint32_t record = readLittleEndian32(window, offset + 4);
      if (record == 0) {
        return true;
      }
      if (slotHash != hash) {
        continue;
      }
      if (!readRecord(record, key, largestValue, value)) {
        return false;
      }
      if (value) {
        return true;
      }
    }
    return true;
  }

 private:
  // Reads length bytes at position into out; false where the file does not hold them.
  bool read(std::uint64_t position, std::uint64_t length, std::string& out) {
    if (position > size_ || length > size_ - position) {
      return false;
    }
    out.resize(static_cast<std::size_t>(length));
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t got =
          ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(position + done));
      if (got <= 0) {
        if (got < 0 && errno == EINTR) {
          continue;
        }
        return false;
      }
      done += static_cast<std::size_t>(got);
    }
    return true;
  }

  // Reads the record at position and, where its key is key, its value into value; false where
  // it cannot be read, or its key is key and its value larger than largestValue. No more is
  // read than key and such a value take.
  bool readRecord(std::uint64_t position, std::string_view key, std::size_t largestValue,
                  std::optional<std::string>& value) {
    const std::uint64_t available = size_ - std::min(position, size_);
    const std::uint64_t wanted = 8 + std::uint64_t{key.size()} + largestValue;
    if (!read(position, std::min({wanted, std::uint64_t{kReadAhead}, available}), record_) ||
        record_.size() < 8) {
      return false;
    }
    const std::uint32_t keyLength = readLittleEndian32(record_, 0);
    const std::uint32_t valueLength = readLittleEndian32(record_, 4);
    if (keyLength != key.size()) {
      return true;
    }
    if (8 + std::uint64_t{keyLength} > record_.size() &&
        !read(position, 8 + std::uint64_t{keyLength}, record_)) {
      return false;
    }
    if (std::string_view(record_).substr(8, keyLength) != key) {
      return true;
    }
    const std::uint64_t length = 8 + std::uint64_t{keyLength} + valueLength;
    if (valueLength > largestValue ||
        (length > record_.size() && !read(position, length, record_))) {
      return false;
    }
    value.emplace(std::string_view(record_).substr(8 + keyLength, valueLength));
    return true;
  }

  int fd_;
  std::uint64_t size_;
  std::string tables_;
  std::string record_;
  bool ready_ = false;
};

// The deciding record that encoded holds, its status a view into encoded; nothing where encoded
// holds none.
std::optional<AgentRecord> recordFrom(std::string_view encoded) {
  if (encoded.empty()) {
    return std::nullopt;
  }
  AgentRecord record;
  record.kind = static_cast<AgentRecord::Kind>(encoded[0]);
  switch (record.kind) {
    case AgentRecord::Kind::kStatus:
      record.status = encoded.substr(1);
      return record;
    case AgentRecord::Kind::kWrongKind: {
      if (encoded.size() != kWrongKindSize) {
        return std::nullopt;
      }
      const std::optional<DecodedSubject> subject = recordSubjectFrom(encoded[1]);
      const std::optional<JsonKind> kind = jsonKindFrom(encoded[2]);
      if (!subject || !kind) {
        return std::nullopt;
      }
      record.subject = *subject;
      record.found = *kind;
      return record;
    }
    case AgentRecord::Kind::kNoStatus:
      break;
  }
  return std::nullopt;
}

}  // namespace

struct RegistryIndexWriter::Maker {
  struct cdb_make cdb {};
};

RegistryIndexWriter::RegistryIndexWriter(int fd, const FileIdentity& identity)
    : maker_(std::make_unique<Maker>()), fd_(fd), identity_(identity) {
  failed_ = !start();
}

RegistryIndexWriter::~RegistryIndexWriter() { end(); }

bool RegistryIndexWriter::start() {
  // The maker writes from the start of the file and leaves its first 2048 bytes for the end.
  if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0 ||
      cdb_make_start(&maker_->cdb, fd_) != 0) {
    return false;
  }
  ended_ = false;
  return true;
}

void RegistryIndexWriter::end() {
  // An index given up on still ends its maker, which frees what it holds.
  if (!ended_) {
    cdb_make_finish(&maker_->cdb);
    ended_ = true;
  }
}

void RegistryIndexWriter::follow(std::string_view certname, std::uint32_t group,
                                 const AgentRecord& record) {
  if (failed_ || certname.find('\0') != std::string_view::npos) {
    return;
  }
  if (mode_ == Mode::kFollowing) {
    auto followed = records_.find(certname);
    if (followed == records_.end()) {
      followed = records_.emplace(kept(certname), DecidingRecord()).first;
    }
    if (followed->second.follow(group, record) && record.kind == AgentRecord::Kind::kStatus) {
      auto status = statuses_.find(record.status);
      if (status == statuses_.end()) {
        status = statuses_.insert(kept(record.status)).first;
      }
      followed->second.keepStatusIn(*status);
    }
    return;
  }
  if (mode_ == Mode::kAwaitingAnotherScan) {
    return;
  }
  const std::uint64_t hash = absl::Hash<std::string_view>{}(certname);
  // A certname listed again soon after is caught at once: the records that pile up on it would
  // cost the cdb writer's end, where they share one slot chain, the square of their number.
  if (recent_.empty()) {
    recent_.resize(kRecentSlots);
  }
  std::uint64_t& slot = recent_[hash % kRecentSlots];
  if (slot == (hash | 1)) {
    mode_ = Mode::kAwaitingAnotherScan;
    std::deque<std::uint64_t>().swap(listed_);
    return;
  }
  slot = hash | 1;
  listed_.push_back(hash);
  // Taken as listed once: a record that decides nothing is left out, as one that is absent.
  if (record.decides()) {
    failed_ = !add(certname, record);
  }
}

bool RegistryIndexWriter::wantsAnotherScan() {
  std::vector<std::uint64_t>().swap(recent_);
  if (mode_ == Mode::kStreaming && !listed_.empty()) {
    // Two certnames of one hash count as a certname listed twice: that only costs another scan.
    std::vector<std::uint64_t> sorted = sortedHashes(listed_);
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
      mode_ = Mode::kAwaitingAnotherScan;
      // The records to follow are made room for at once: growing would hold two tables.
      certnames_ =
          static_cast<std::size_t>(std::unique(sorted.begin(), sorted.end()) - sorted.begin());
    }
  }
  std::deque<std::uint64_t>().swap(listed_);
  return mode_ == Mode::kAwaitingAnotherScan;
}

std::string_view RegistryIndexWriter::kept(std::string_view text) {
  constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
  if (text.empty()) {
    return {};
  }
  if (text.size() > copyRoom_) {
    copyRoom_ = std::max(kBlockBytes, text.size());
    copies_.push_back(std::make_unique_for_overwrite<char[]>(copyRoom_));
    nextCopy_ = copies_.back().get();
  }
  char* const copy = nextCopy_;
  std::memcpy(copy, text.data(), text.size());
  nextCopy_ += text.size();
  copyRoom_ -= text.size();
  return {copy, text.size()};
}

void RegistryIndexWriter::forget() {
  records_.clear();
  statuses_.clear();
  copies_.clear();
  nextCopy_ = nullptr;
  copyRoom_ = 0;
  std::deque<std::uint64_t>().swap(listed_);
  std::vector<std::uint64_t>().swap(recent_);
  end();
  // What the first scan's writing freed goes back to the system before the records to follow
  // take their room, rather than stay on top of it.
  ::malloc_trim(0);
  records_.reserve(certnames_);
  mode_ = Mode::kFollowing;
  failed_ = !start();
}

bool RegistryIndexWriter::add(std::string_view certname, const AgentRecord& record) {
  value_.assign(1, static_cast<char>(record.kind));
  if (record.kind == AgentRecord::Kind::kStatus) {
    value_.append(keptForQuoting(record.status));
  } else {
    value_.push_back(static_cast<char>(record.subject));
    value_.push_back(static_cast<char>(record.found));
  }
  return addEntry(maker_->cdb, certname, value_);
}

bool RegistryIndexWriter::finish(const StatusOf<DecodeFailure>& decoded, WorkBudget& budget) {
  if (!decoded.ok()) {
    // A text that does not decode has no records: its index holds the failure alone.
    end();
    failed_ = !start();
  } else if (mode_ != Mode::kStreaming) {
    for (const auto& [certname, followed] : records_) {
      const AgentRecord* deciding = followed.deciding();
      if (budget.spent() || (deciding != nullptr && !add(certname, *deciding))) {
        failed_ = true;
        break;
      }
    }
  }
  if (failed_ || ended_) {
    return false;
  }
  std::string about = std::string(kFormat) + encodedIdentity(identity_);
  if (decoded.ok()) {
    about.push_back(kDecoded);
  } else {
    about.push_back(kNotDecoded);
    appendDecodeFailure(about, decoded.error());
  }
  const bool added = addEntry(maker_->cdb, kAboutKey, about);
  ended_ = true;
  return cdb_make_finish(&maker_->cdb) == 0 && added;
}

std::optional<AgentStatus> lookUpAgentStatus(int indexFd, const FileIdentity& identity,
                                             std::string_view certname) {
  struct stat info {};
  if (certname.find('\0') != std::string_view::npos || ::fstat(indexFd, &info) != 0 ||
      !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  OpenIndex index(indexFd, static_cast<std::uint64_t>(info.st_size));
  std::optional<std::string> about;
  if (!index.ready() || !index.find(kAboutKey, kLargestAbout, about) || !about) {
    return std::nullopt;
  }
  const std::string expected = std::string(kFormat) + encodedIdentity(identity);
  if (about->size() <= expected.size() || !about->starts_with(expected)) {
    return std::nullopt;
  }
  const char outcome = (*about)[expected.size()];
  const std::string_view rest = std::string_view(*about).substr(expected.size() + 1);
  if (outcome == kNotDecoded) {
    std::optional<DecodeFailure> failure = decodeFailureFrom(rest);
    if (!failure) {
      return std::nullopt;
    }
    return AgentStatus(std::move(*failure));
  }
  if (outcome != kDecoded || !rest.empty()) {
    return std::nullopt;
  }
  std::optional<std::string> encoded;
  if (!index.find(certname, kLargestRecord, encoded)) {
    return std::nullopt;
  }
  if (!encoded) {
    return agentStatusOf(certname, nullptr);
  }
  const std::optional<AgentRecord> record = recordFrom(*encoded);
  if (!record) {
    return std::nullopt;
  }
  return agentStatusOf(certname, &*record);
}

}  // namespace velmora
