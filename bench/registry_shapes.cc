#include "registry_shapes.h"

#include <cstddef>
#include <cstdio>
#include <vector>

#include "registry_generator.h"

namespace velmora {

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
// The deepest the check reads JSON, the top-level value being at depth 1.
constexpr std::size_t kDeepestNesting = 512;
// A record's entries are at depth 4: the top-level object, a member of it, a record, an entry.
constexpr std::size_t kRecordEntryDepth = 4;
// Beyond this many bytes a line quotes a status cut, and marks the cut.
constexpr std::size_t kQuotedBytes = 1024;

// A short certname, so that small records stay small: n0000000.x and so on.
std::string shortCertname(std::size_t index) {
  char name[32];
  std::snprintf(name, sizeof name, "n%07zu.x", index);
  return name;
}

// "name":record, after a comma unless first.
void appendMember(std::string& text, bool first, std::string_view name, std::string_view record) {
  if (!first) {
    text += ',';
  }
  text += '"';
  text += name;
  text += "\":";
  text += record;
}

std::string statusRecord(std::string_view status) {
  return "{\"status\":\"" + std::string(status) + "\"}";
}

std::string lineFor(std::string_view certname, std::string_view verdict, std::string_view status) {
  return std::string(verdict) + ": " + std::string(certname) + " is " +
         (verdict == "OK" ? "OK/REACHABLE reachable on both platform" : "not reachable") +
         ", Agent status: " + std::string(status) + ", VORK last update: 1 Minutes";
}

std::string connectedLine(std::string_view certname) {
  return lineFor(certname, "OK", "connected");
}

// 500,000 agents of the usual records of some 210 bytes.
constexpr std::size_t kOrdinaryAgents = 500'000;
// About 1.2 million members of 29 bytes: "n0000000.x":{"status":"ok"},
constexpr std::size_t kSmallRecords = 1'200'000;
// One certname 700,000 times, 61 bytes a time.
constexpr std::size_t kRepeats = 700'000;
// 600,000 certnames listed twice over, in small records.
constexpr std::size_t kTwiceListed = 600'000;
// A million top-level members, each an object of one small record.
constexpr std::size_t kTopLevelKeys = 1'000'000;
// 4,000 statuses of 10,000 bytes.
constexpr std::size_t kLongStatuses = 4'000;
constexpr std::size_t kLongStatusBytes = 10'000;
// 40,000 records each holding an array nested to the deepest level read.
constexpr std::size_t kDeepRecords = 40'000;
// 100,000 usual records beside a million integers of 24 digits, beyond 64 bits.
constexpr std::size_t kRecordsBesideNumbers = 100'000;
constexpr std::size_t kBigNumbers = 1'000'000;
// An answer of 200 MiB that ends inside a string.
constexpr std::size_t kUnendedBytes = 200 * kMiB;

std::string ordinary() { return generateRegistryDocument(kOrdinaryAgents); }

std::string smallRecords() {
  std::string text = "{\"clients\":{";
  text.reserve(kSmallRecords * 29 + 64);
  for (std::size_t i = 0; i < kSmallRecords; ++i) {
    appendMember(text, i == 0, shortCertname(i),
                 statusRecord(i == kSmallRecords / 2 ? "connected" : "ok"));
  }
  text += "}}\n";
  return text;
}

std::string oneCertnameRepeated() {
  std::string text = "{\"clients\":{";
  text.reserve(kRepeats * 51 + 64);
  const std::string certname = generatedCertname(1);
  // Only the last record of an object counts: it is the one that decides.
  for (std::size_t i = 0; i < kRepeats; ++i) {
    appendMember(text, i == 0, certname,
                 statusRecord(i + 1 == kRepeats ? "connected" : "disconnected"));
  }
  text += "}}\n";
  return text;
}

std::string eachCertnameTwice() {
  std::string text = "{\"clients\":{";
  text.reserve(kTwiceListed * 2 * 29 + 64);
  for (std::size_t i = 0; i < kTwiceListed; ++i) {
    appendMember(text, i == 0, shortCertname(i), statusRecord("no"));
  }
  // The second listing of a certname overrides the first.
  for (std::size_t i = 0; i < kTwiceListed; ++i) {
    appendMember(text, false, shortCertname(i),
                 statusRecord(i == kTwiceListed / 2 ? "connected" : "ok"));
  }
  text += "}}\n";
  return text;
}

std::string manyTopLevelKeys() {
  std::string text = "{";
  text.reserve(kTopLevelKeys * 42 + 64);
  char key[32];
  for (std::size_t i = 0; i < kTopLevelKeys; ++i) {
    std::snprintf(key, sizeof key, "g%07zu", i);
    std::string group = "{";
    appendMember(group, true, shortCertname(i),
                 statusRecord(i == kTopLevelKeys / 2 ? "connected" : "ok"));
    group += '}';
    appendMember(text, i == 0, key, group);
  }
  text += "}\n";
  return text;
}

// The status of agent index, kLongStatusBytes long as it is decoded; with escaped, its quotes
// are written escaped, else it has none.
std::string longStatus(std::size_t index, bool escaped) {
  const std::string quote = escaped ? "\\\"" : "'";
  const std::string sentence = "volume " + quote + "/var" + quote + " is 97% full; ";
  const std::size_t sentenceBytes = sentence.size() - (escaped ? 2 : 0);
  std::string status = "agent " + shortCertname(index) + " reports: ";
  std::size_t decoded = status.size();
  while (decoded + sentenceBytes <= kLongStatusBytes) {
    status += sentence;
    decoded += sentenceBytes;
  }
  status.append(kLongStatusBytes - decoded, '.');
  return status;
}

// What a line quotes of a long status: its first kQuotedBytes bytes, then the mark of the cut.
std::string quotedLongStatus(bool escaped) {
  std::string status = longStatus(kLongStatuses / 2, false);
  if (escaped) {
    for (char& c : status) {
      if (c == '\'') {
        c = '"';
      }
    }
  }
  return status.substr(0, kQuotedBytes) + "...(cut)";
}

std::string longStatuses(bool escaped) {
  std::string text = "{\"clients\":{";
  text.reserve(kLongStatuses * (kLongStatusBytes + 64) + 64);
  for (std::size_t i = 0; i < kLongStatuses; ++i) {
    appendMember(text, i == 0, shortCertname(i), statusRecord(longStatus(i, escaped)));
  }
  text += "}}\n";
  return text;
}

std::string deepNesting() {
  const std::size_t arrays = kDeepestNesting - kRecordEntryDepth + 1;
  const std::string trail = std::string(arrays, '[') + std::string(arrays, ']');
  std::string text = "{\"clients\":{";
  text.reserve(kDeepRecords * (trail.size() + 64) + 64);
  for (std::size_t i = 0; i < kDeepRecords; ++i) {
    const char* status = i == kDeepRecords / 2 ? "connected" : "ok";
    appendMember(text, i == 0, shortCertname(i),
                 "{\"status\":\"" + std::string(status) + "\",\"trail\":" + trail + "}");
  }
  text += "}}\n";
  return text;
}

std::string bigNumbers() {
  std::string text = "{\"clients\":{";
  text.reserve(kRecordsBesideNumbers * 220 + kBigNumbers * 25 + 64);
  for (std::size_t i = 0; i < kRecordsBesideNumbers; ++i) {
    appendMember(text, i == 0, generatedCertname(i), generatedRecord(i));
  }
  text += "},\"counters\":[";
  char number[64];
  for (std::size_t i = 0; i < kBigNumbers; ++i) {
    const int length = std::snprintf(number, sizeof number, "%s%zu%016zu", i == 0 ? "" : ",",
                                     10'000'000 + i, i * 7919);
    text.append(number, static_cast<std::size_t>(length));
  }
  text += "]}\n";
  return text;
}

std::string unendedString() {
  std::string text(kUnendedBytes, 'a');
  const std::string start = "{\"clients\":{\"" + shortCertname(0) + "\":{\"status\":\"";
  text.replace(0, start.size(), start);
  return text;
}

std::vector<RegistryShape> makeShapes() {
  const std::string small = shortCertname(kSmallRecords / 2);
  const std::string repeated = generatedCertname(1);
  const std::string twice = shortCertname(kTwiceListed / 2);
  const std::string topLevel = shortCertname(kTopLevelKeys / 2);
  const std::string longer = shortCertname(kLongStatuses / 2);
  const std::string deep = shortCertname(kDeepRecords / 2);
  const std::string besideNumbers = generatedCertname(kRecordsBesideNumbers / 2);
  return {
      {"ordinary", "500,000 agents, records of some 210 bytes", generatedCertname(250'000),
       connectedLine(generatedCertname(250'000)), true, ordinary},
      {"small_records", "1.2 million records of 29 bytes", small, connectedLine(small), true,
       smallRecords},
      {"one_certname_repeated", "one certname 700,000 times, the last record deciding", repeated,
       connectedLine(repeated), true, oneCertnameRepeated},
      {"each_certname_twice", "600,000 certnames listed twice in small records", twice,
       connectedLine(twice), true, eachCertnameTwice},
      {"many_top_level_keys", "a million top-level members of one small record each", topLevel,
       connectedLine(topLevel), true, manyTopLevelKeys},
      {"long_statuses", "4,000 statuses of 10,000 bytes", longer,
       lineFor(longer, "UNKNOWN", quotedLongStatus(false)), true,
       [] { return longStatuses(false); }},
      {"long_escaped_statuses", "4,000 statuses of 10,000 bytes with escaped quotes", longer,
       lineFor(longer, "UNKNOWN", quotedLongStatus(true)), true, [] { return longStatuses(true); }},
      {"deep_nesting", "40,000 records holding arrays nested to depth 512", deep,
       connectedLine(deep), true, deepNesting},
      {"big_numbers", "100,000 usual records beside a million 24-digit integers", besideNumbers,
       connectedLine(besideNumbers), true, bigNumbers},
      {"unended_string", "200 MiB that ends inside a string", shortCertname(0),
       "UNKNOWN: unexpected end of JSON input", false, unendedString},
  };
}

}  // namespace

std::span<const RegistryShape> registryShapes() {
  static const std::vector<RegistryShape> shapes = makeShapes();
  return shapes;
}

}  // namespace velmora
