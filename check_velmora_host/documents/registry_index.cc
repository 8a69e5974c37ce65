#include "check_velmora_host/documents/registry_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

namespace velmora {

namespace {

// The index's own entry has a key that begins with a NUL byte, which no certname given on the
// command line can hold; registry keys that hold one are left out of the index. Its value: the
// format, the identity of the cache file (seven numbers of 8 bytes, little-endian), and how the
// decode of the whole answer ended: kDecoded and the overridden groups (4 bytes each), or
// kNotDecoded and the failure's description.
constexpr std::string_view kAboutKey("\0about", 6);
constexpr std::string_view kFormat = "check_velmora_host registry index 1\n";
constexpr char kDecoded = 'd';
constexpr char kNotDecoded = 'f';
// A record's value: its group and member (4 bytes each, little-endian), its kind, its text.
constexpr std::size_t kRecordHeaderSize = 9;
// A cdb file opens with 256 pairs of 4-byte numbers: where each hash table starts, its slots.
constexpr std::size_t kTableOfTablesSize = 2048;
// Slots and records are read in pieces of about this size.
constexpr std::size_t kReadAhead = 512;

void appendLittleEndian(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) {
    out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  }
}

std::uint32_t readLittleEndian32(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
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

std::uint32_t readLittleEndian32(std::string_view bytes, std::size_t at) {
  return readLittleEndian32(reinterpret_cast<const unsigned char*>(bytes.data()) + at);
}

// An index file opened for lookups. Lookups follow the cdb format with a few reads each rather
// than mapping the file, whose page faults and unmapping would cost more than the lookup, and
// check every position they follow against the file's size.
class OpenIndex {
 public:
  OpenIndex(FileDescriptor file, std::uint64_t size) : file_(std::move(file)), size_(size) {
    ready_ = read(0, kTableOfTablesSize, tables_);
  }

  bool ready() const { return ready_; }

  // Calls found(value) for each entry with key, in the order they were added, until it
  // returns false. False where the file does not hold what it says.
  template <typename Found>
  bool find(std::string_view key, Found&& found) {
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
    std::string window;
    std::uint64_t windowStart = 0;
    const std::uint32_t first = (hash >> 8) % slots;
    for (std::uint32_t i = 0; i < slots; ++i) {
      const std::uint64_t slot = table + std::uint64_t{(first + i) % slots} * 8;
      if (slot < windowStart || slot + 8 > windowStart + window.size()) {
        windowStart = slot;
        const std::uint64_t tableEnd = table + std::uint64_t{slots} * 8;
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
      std::optional<std::string_view> value;
      if (!readRecord(record, key, value)) {
        return false;
      }
      if (value && !found(*value)) {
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
      const ssize_t got = ::pread(file_.get(), out.data() + done, out.size() - done,
                                  static_cast<off_t>(position + done));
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

  // The value of the record at position where its key is key; false where it cannot be read.
  bool readRecord(std::uint64_t position, std::string_view key,
                  std::optional<std::string_view>& value) {
    if (!read(position, std::min<std::uint64_t>(kReadAhead, size_ - std::min(position, size_)),
              record_) ||
        record_.size() < 8) {
      return false;
    }
    const std::uint32_t keyLength = readLittleEndian32(record_, 0);
    const std::uint32_t valueLength = readLittleEndian32(record_, 4);
    const std::uint64_t length = 8 + std::uint64_t{keyLength} + valueLength;
    if (length > record_.size() && !read(position, length, record_)) {
      return false;
    }
    if (std::string_view(record_).substr(8, keyLength) == key) {
      value = std::string_view(record_).substr(8 + keyLength, valueLength);
    }
    return true;
  }

  FileDescriptor file_;
  std::uint64_t size_;
  std::string tables_;
  std::string record_;
  bool ready_ = false;
};

// The records of certname in index, in no particular order; nothing where one is damaged.
std::optional<std::vector<AgentRecord>> recordsOf(OpenIndex& index, std::string_view certname) {
  std::vector<AgentRecord> found;
  bool damaged = false;
  const bool read = index.find(certname, [&](std::string_view encoded) {
    if (encoded.size() < kRecordHeaderSize) {
      damaged = true;
      return false;
    }
    AgentRecord record;
    record.group = readLittleEndian32(encoded, 0);
    record.member = readLittleEndian32(encoded, 4);
    record.kind = static_cast<AgentRecord::Kind>(encoded[8]);
    if (record.kind != AgentRecord::Kind::kStatus && record.kind != AgentRecord::Kind::kFailure &&
        record.kind != AgentRecord::Kind::kNoStatus) {
      damaged = true;
      return false;
    }
    record.text.assign(encoded.substr(kRecordHeaderSize));
    found.push_back(std::move(record));
    return true;
  });
  if (!read || damaged) {
    return std::nullopt;
  }
  return found;
}

}  // namespace

std::unique_ptr<RegistryIndexWriter> RegistryIndexWriter::begin(FileReplacement file,
                                                                const FileIdentity& identity) {
  std::unique_ptr<RegistryIndexWriter> writer(new RegistryIndexWriter(std::move(file), identity));
  if (!writer->startFile()) {
    return nullptr;
  }
  return writer;
}

RegistryIndexWriter::RegistryIndexWriter(FileReplacement file, const FileIdentity& identity)
    : file_(std::move(file)), identity_(identity) {}

RegistryIndexWriter::~RegistryIndexWriter() {
  // An index given up on still ends its maker, which frees what it holds; the file goes.
  if (!committed_) {
    cdb_make_finish(&maker_);
  }
}

bool RegistryIndexWriter::startFile() {
  if (cdb_make_start(&maker_, file_.fd()) != 0) {
    failed_ = true;
    committed_ = true;  // nothing to end
    return false;
  }
  failed_ = false;
  return true;
}

void RegistryIndexWriter::add(std::string_view certname, const AgentRecord& record) {
  if (failed_ || certname.find('\0') != std::string_view::npos) {
    return;
  }
  value_.clear();
  appendLittleEndian(value_, record.group, 4);
  appendLittleEndian(value_, record.member, 4);
  value_.push_back(static_cast<char>(record.kind));
  value_.append(record.text);
  failed_ = !addEntry(maker_, certname, value_);
}

void RegistryIndexWriter::commit(const Status& decoded,
                                 std::span<const std::uint32_t> overriddenGroups) {
  if (!decoded.ok()) {
    // A text that does not decode has no records: start the file again with the failure alone.
    cdb_make_finish(&maker_);
    committed_ = true;
    if (::ftruncate(file_.fd(), 0) != 0 || ::lseek(file_.fd(), 0, SEEK_SET) != 0) {
      return;
    }
    committed_ = false;
    failed_ = false;
    if (!startFile()) {
      return;
    }
  }
  std::string about = std::string(kFormat) + encodedIdentity(identity_);
  if (decoded.ok()) {
    about.push_back(kDecoded);
    for (const std::uint32_t group : overriddenGroups) {
      appendLittleEndian(about, group, 4);
    }
  } else {
    about.push_back(kNotDecoded);
    about.append(decoded.error().description);
  }
  failed_ = failed_ || !addEntry(maker_, kAboutKey, about);
  const bool finished = cdb_make_finish(&maker_) == 0;
  committed_ = true;
  if (failed_ || !finished) {
    return;
  }
  // A failed rename leaves the previous index, which names another file: it is not used.
  (void)file_.putInPlace();
}

std::optional<Result<std::string>> lookUpRegistryIndex(FileDescriptor file,
                                                       const FileIdentity& identity,
                                                       std::string_view certname) {
  struct stat info {};
  if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  OpenIndex index(std::move(file), static_cast<std::uint64_t>(info.st_size));
  std::string about;
  if (!index.ready() || !index.find(kAboutKey, [&](std::string_view value) {
        about.assign(value);
        return false;
      })) {
    return std::nullopt;
  }
  const std::string expected = std::string(kFormat) + encodedIdentity(identity);
  if (about.size() <= expected.size() || !about.starts_with(expected)) {
    return std::nullopt;
  }
  const char outcome = about[expected.size()];
  if (outcome == kNotDecoded) {
    return Result<std::string>(Error{about.substr(expected.size() + 1)});
  }
  const std::string_view groups = std::string_view(about).substr(expected.size() + 1);
  if (outcome != kDecoded || groups.size() % 4 != 0) {
    return std::nullopt;
  }
  std::vector<std::uint32_t> overridden;
  for (std::size_t at = 0; at < groups.size(); at += 4) {
    overridden.push_back(readLittleEndian32(groups, at));
  }
  std::optional<std::vector<AgentRecord>> records = recordsOf(index, certname);
  if (!records) {
    return std::nullopt;
  }
  std::stable_sort(records->begin(), records->end(), [](const auto& a, const auto& b) {
    return a.group != b.group ? a.group < b.group : a.member < b.member;
  });
  return agentStatusFrom(*records, overridden);
}

}  // namespace velmora
