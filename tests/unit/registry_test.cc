/*
 * Runs small JSON answers through the search for one certname's agent status and checks that a
 * plain decode, a decode that also writes a cdb index, and a lookup in that index agree. The
 * tables of answers go through expectStatus or expectFailure, and both call eachWay, which has to
 * write the index before it can look anything up. The lookup tests then offer indexes with another
 * identity, damaged bytes or a table laid out by hand. An empty optional from a lookup means that
 * the index cannot be used, while an AgentStatus holds either a status or a decode failure. The
 * closing tests bound the cost of repeated records and check the deadline.
 */
#include "check_velmora_host/documents/registry.h"

#include <cdb.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "check_velmora_host/run/wording.h"
#include "simdjson.h"
#include "tests/support/anonymous_file.h"
#include "tests/support/first_format_index.h"
#include "tests/support/padded_text.h"
#include "tests/unit/temporary_directory.h"

namespace velmora {

namespace {

// Thirty digits, where the largest unsigned 64-bit integer has twenty: an answer holding this
// number must still decode when the number is not what is looked for.
const std::string kBigInteger = "123456789012345678901234567890";
// No file needs to have this identity. It is handed in beside the text, so the writer and the
// lookup only have to be given the same one.
const FileIdentity kIdentity{1, 2, 3, 4, 5, 6, 7};

// simdjson may read a little past the end of its input, so a plain string cannot be passed to the
// decode directly.
PaddedBuffer padded(const std::string& text) { return paddedCopyOf(text).value(); }

// The agent status of certname in text each way the check finds it: by the decode alone, by
// the decode that writes the index, and by a lookup in that index.
std::vector<std::pair<std::string, AgentStatus>> eachWay(const std::string& text,
                                                         std::string_view certname) {
  const PaddedBuffer answer = padded(text);
  std::vector<std::pair<std::string, AgentStatus>> ways;
  ways.emplace_back("decode", resolveAgentStatus(answer, certname));
  // The lookup needs this descriptor, which lives only as long as this function, so all three ways
  // are tried here and just their results are returned.
  const FileDescriptor index = anonymousFile();
  EXPECT_TRUE(index.valid());
  IndexedStatus indexing =
      resolveAgentStatus(answer, certname, IndexOutput{index.get(), kIdentity});
  // This is expected for failures too: expectFailure also comes through here, so an answer that
  // does not decode still gives a complete index, and the lookup below must return that same
  // failure.
  EXPECT_TRUE(indexing.indexComplete);
  ways.emplace_back("decode writing the index", std::move(indexing.status));
  std::optional<AgentStatus> looked = lookUpAgentStatus(index.get(), kIdentity, certname);
  EXPECT_TRUE(looked.has_value()) << "the index just written cannot be read";
  // Without a value the list has two ways instead of three. The expectation above has then already
  // failed the test, so the shorter list cannot pass unnoticed.
  if (looked) {
    ways.emplace_back("index", std::move(*looked));
  }
  return ways;
}

// Expects every way to find the status want.
void expectStatus(const std::string& text, std::string_view certname, const std::string& want) {
  for (const auto& [way, status] : eachWay(text, certname)) {
    SCOPED_TRACE(way);
    // An ASSERT returns from this helper alone: the remaining ways are skipped, but the caller
    // goes on with its next case. It also keeps value() from being called on a failure.
    ASSERT_TRUE(status.ok()) << describe(status.error());
    EXPECT_EQ(status.value(), want);
  }
}

// Expects every way to fail alike, of kind and in the words want; an empty want accepts any
// words (the JSON reader's own).
void expectFailure(const std::string& text, std::string_view certname, DecodeFailure::Kind kind,
                   const std::string& want) {
  // Kept in a variable because each way's failure is compared below with the first one, that of
  // the plain decode.
  const auto ways = eachWay(text, certname);
  for (const auto& [way, status] : ways) {
    SCOPED_TRACE(way);
    ASSERT_FALSE(status.ok()) << status.value();
    EXPECT_EQ(status.error().kind, kind);
    if (!want.empty()) {
      EXPECT_EQ(describe(status.error()), want);
    }
    // Reached only if this way failed. The first pass compares the plain decode with itself, and
    // had that one succeeded, the ASSERT above would already have returned, so error() is not
    // called on a status.
    EXPECT_EQ(status.error(), ways.front().second.error()) << "the same kind and details";
  }
}

// Top-level members k0 to k19 holding numbers: enough to make the walk index the keys.
std::string manyNumbers() {
  // The result ends in a comma, as in "k0":0,"k1":1, and so on, so a caller must add at least one
  // more member before the closing brace. One case adds a second k3 to get a duplicate among the
  // indexed keys.
  std::string members;
  for (int i = 0; i < 20; ++i) {
    members += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  }
  return members;
}

// A status sits three levels down: top-level member, certname, record. Among equal keys the last
// one decides, at each of these levels. Among different top-level keys, a record without a status
// does not end the search: with a holding {"seen":1} and b holding {"status":"other"}, the result
// is "other". If nothing is found, the status is "disconnected", while an empty status stays
// empty.
TEST(ResolveAgentStatus, FindsTheStatusOfTheCertname) {
  // Duplicates are settled before kinds are checked. In {"c":{"web.example":"bad"},"c":{...}} the
  // second c replaces the first entirely, so the string record causes no failure. Likewise a
  // second c that is the number 5 hides the status "old" of the first, which gives "disconnected".
  const struct Case {
    std::string name;
    std::string text;
    std::string want;
  } kCases[] = {
      {"null", "null", "disconnected"},
      {"no entries", "{}", "disconnected"},
      {"registry shape",
       R"({"clients":{"a.example":{"status":"x"},"web.example":{"status":"connected","last_seen":"t"}},"count":2})",
       "connected"},
      {"numbers and nulls passed over", R"({"a":1,"b":null,"c":{"web.example":{"status":"up"}}})",
       "up"},
      {"no object", R"({"a":1,"b":null})", "disconnected"},
      {"strings, booleans and arrays passed over",
       R"({"a":"web.example","b":true,"c":[{"web.example":{"status":"no"}}],"d":{"web.example":{"status":"yes"}}})",
       "yes"},
      {"top-level keys are not certnames", R"({"web.example":{"status":"connected"}})",
       "disconnected"},
      {"letter case counts", R"({"c":{"Web.example":{"status":"connected"}}})", "disconnected"},
      {"Status is not status", R"({"c":{"web.example":{"Status":"connected"}}})", "disconnected"},
      {"no status here, one in another object",
       R"({"a":{"web.example":{"seen":1}},"b":{"web.example":{"status":"other"}}})", "other"},
      {"no status anywhere", R"({"a":{"web.example":{}},"b":{"web.example":{"x":"y"}}})",
       "disconnected"},
      {"empty status", R"({"c":{"web.example":{"status":""}}})", ""},
      {"unusual status unchanged", R"({"c":{"web.example":{"status":" Maintenance\n"}}})",
       " Maintenance\n"},
      {"escaped certname key", R"({"c":{"web\u002eexample":{"status":"connected"}}})", "connected"},
      {"escaped status key and value", R"({"c":{"web.example":{"st\u0061tus":"c\u00e9"}}})",
       "c\xC3\xA9"},
      {"certname prefix is not the certname", R"({"c":{"web.example.org":{"status":"x"}}})",
       "disconnected"},
      {"later certname wins",
       R"({"c":{"web.example":{"status":"old"},"web.example":{"status":"new"}}})", "new"},
      {"later record without status wins",
       R"({"c":{"web.example":{"status":"old"},"web.example":{}}})", "disconnected"},
      {"earlier non-object record is overridden",
       R"({"c":{"web.example":5,"web.example":{"status":"new"}}})", "new"},
      {"later status wins", R"({"c":{"web.example":{"status":"old","status":"new"}}})", "new"},
      {"earlier non-string status is overridden",
       R"({"c":{"web.example":{"status":1,"status":"new"}}})", "new"},
      {"earlier top-level object is overridden by an object",
       R"({"c":{"web.example":{"status":"old"}},"c":{"other":{}}})", "disconnected"},
      {"earlier top-level object is overridden by a number",
       R"({"c":{"web.example":{"status":"old"}},"c":5})", "disconnected"},
      {"overridden top-level object with a bad record",
       R"({"c":{"web.example":"bad"},"c":{"web.example":{"status":"new"}}})", "new"},
      {"later top-level object wins", R"({"c":5,"c":{"web.example":{"status":"new"}}})", "new"},
      {"overridden among many top-level entries",
       "{" + manyNumbers() + R"("c":{"web.example":{"status":"old"}},"d":1,"c":{}})",
       "disconnected"},
      {"later wins among many top-level entries",
       "{" + manyNumbers() +
           R"("c":{"web.example":{"status":"old"}},"d":1,"c":{"web.example":{"status":"new"}}})",
       "new"},
      {"unrelated duplicates among many top-level entries",
       "{" + manyNumbers() + R"("k3":{"web.example":{"status":"found"}}})", "found"},
      {"with a big integer elsewhere",
       "{\"count\":" + kBigInteger +
           R"(,"c":{"web.example":{"status":"old"},"web.example":{"status":"new"}}})",
       "new"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    expectStatus(c.text, "web.example", c.want);
  }
}

// Only the value that decides is judged: "old" followed by the record 5 fails, though 5 followed
// by an object succeeds in the test above. A missing status means "disconnected", but a status
// that is present and null is a failure.
TEST(ResolveAgentStatus, RefusesRecordsAndStatusesOfTheWrongKind) {
  const struct Case {
    std::string text;
    std::string want;
  } kCases[] = {
      {R"({"c":{"web.example":"connected"}})",
       "agent record of web.example is a string, not an object"},
      {R"({"c":{"web.example":null}})", "agent record of web.example is null, not an object"},
      {R"({"c":{"web.example":[{"status":"connected"}]}})",
       "agent record of web.example is an array, not an object"},
      {R"({"c":{"web.example":{"status":"old"},"web.example":5}})",
       "agent record of web.example is a number, not an object"},
      {R"({"c":{"web.example":{"status":1}}})", "status of web.example is a number, not a string"},
      {R"({"c":{"web.example":{"status":null}}})", "status of web.example is null, not a string"},
      {R"({"c":{"web.example":{"status":true}}})",
       "status of web.example is a boolean, not a string"},
      {R"({"c":{"web.example":{"status":{}}}})",
       "status of web.example is an object, not a string"},
      {R"({"c":{"web.example":{"status":"old","status":false}}})",
       "status of web.example is a boolean, not a string"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    expectFailure(c.text, "web.example", DecodeFailure::Kind::kWrongKind, c.want);
  }
}

TEST(ResolveAgentStatus, FindsTheLastOfManyClients) {
  // Each generated client ends in a comma, so the last client has to be added after the loop for
  // the JSON to be valid.
  std::string text = R"({"clients":{)";
  for (int i = 0; i < 10000; ++i) {
    // Each client gets a status of its own, s0 to s9999, so that picking a neighbour's record
    // would show in the result.
    text +=
        "\"host-" + std::to_string(i) + ".example\":{\"status\":\"s" + std::to_string(i) + "\"},";
  }
  text += R"("web.example":{"status":"connected"}},"count":10001})";
  expectStatus(text, "web.example", "connected");
  expectStatus(text, "host-4321.example", "s4321");
}

// A certname listed again far from its first record, past what the index writer remembers of
// the certnames just seen, is still found listed twice: its later record decides.
TEST(ResolveAgentStatus, FindsACertnameListedAgainLongAfter) {
  std::string text = R"({"clients":{"host-7.example":{"status":"first"},)";
  // The names h0 to h299999 cannot equal host-7.example, so that certname is the only one listed
  // twice.
  for (int i = 0; i < 300000; ++i) {
    text += "\"h" + std::to_string(i) + "\":{\"status\":\"up\"},";
  }
  text += R"("host-7.example":{"status":"again"}}})";
  expectStatus(text, "host-7.example", "again");
  // A certname from the middle that is listed once must still be found, so the handling of the
  // repeated one may not cost other entries.
  expectStatus(text, "h123456", "up");
}

// A fault anywhere spoils the whole answer. In the cut-short case the record of web.example is
// complete and only the two outer braces are missing, yet its status "up" must not be returned.
TEST(ResolveAgentStatus, GivesEveryCertnameTheFailureOfAnAnswerThatDoesNotDecode) {
  using Kind = DecodeFailure::Kind;
  // The 600 brackets that open are all closed again, so nesting depth is the only thing wrong with
  // that text. The two cases with an empty want still require the three ways to give equal
  // failures.
  const struct Case {
    std::string name;
    std::string text;
    Kind kind;
    std::string want;  // empty: the JSON reader's own words
  } kCases[] = {
      {"empty", "", Kind::kEndOfInput, "unexpected end of JSON input"},
      {"cut short after a record", R"({"c":{"web.example":{"status":"up"})", Kind::kEndOfInput,
       "unexpected end of JSON input"},
      {"array", R"([{"c":{"web.example":{"status":"up"}}}])", Kind::kNotAStatusDocument,
       "cannot decode an array into a status document"},
      {"number", "12", Kind::kNotAStatusDocument, "cannot decode a number into a status document"},
      {"too deep",
       R"({"c":{"web.example":{"status":"up"}},"d":)" + std::string(600, '[') +
           std::string(600, ']') + "}",
       Kind::kMalformed, simdjson::error_message(simdjson::DEPTH_ERROR)},
      {"text after the records", R"({"c":{"web.example":{"status":"up"}}} x)", Kind::kMalformed,
       ""},
      {"a wrong record after the fault", R"({"c":{"web.example":{"status":"up"}}} {"c":5})",
       Kind::kMalformed, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The second certname is in none of the texts. In an answer that decodes it would be
    // "disconnected", so it shows that a failure is not mistaken for absence.
    for (const char* certname : {"web.example", "absent.example"}) {
      SCOPED_TRACE(certname);
      expectFailure(c.text, certname, c.kind, c.want);
    }
  }
}

// An index of the answer, written as a run writes it, in a new anonymous file.
FileDescriptor indexOf(const std::string& text, const FileIdentity& identity) {
  FileDescriptor index = anonymousFile();
  // The certname only selects the status that this call returns, which is ignored here; callers
  // use the index alone.
  const IndexedStatus written =
      resolveAgentStatus(padded(text), "web.example", IndexOutput{index.get(), identity});
  EXPECT_TRUE(written.indexComplete);
  return index;
}

const std::string kListed = R"({"c":{"web.example":{"status":"up"}}})";

// Each case adds one to a single field of the identity, so a lookup that left any of the seven
// fields out of its comparison would fail the case named after it.
TEST(LookUpAgentStatus, TrustsAnIndexOnlyForTheVeryFileItWasBuiltFrom) {
  const struct Case {
    const char* name;
    void (*change)(FileIdentity&);
  } kCases[] = {
      {"device", [](FileIdentity& i) { ++i.device; }},
      {"inode", [](FileIdentity& i) { ++i.inode; }},
      {"size", [](FileIdentity& i) { ++i.size; }},
      {"modification second", [](FileIdentity& i) { ++i.modifiedSeconds; }},
      {"modification nanosecond", [](FileIdentity& i) { ++i.modifiedNanoseconds; }},
      {"change second", [](FileIdentity& i) { ++i.changedSeconds; }},
      {"change nanosecond", [](FileIdentity& i) { ++i.changedNanoseconds; }},
  };
  const FileDescriptor index = indexOf(kListed, kIdentity);
  // The unchanged identity must find "up" first. Otherwise an unreadable index would make the
  // cases below pass for the wrong reason.
  const std::optional<AgentStatus> own = lookUpAgentStatus(index.get(), kIdentity, "web.example");
  ASSERT_TRUE(own.has_value());
  ASSERT_TRUE(own->ok());
  EXPECT_EQ(own->value(), "up");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new copy for each case, so that changes do not add up and exactly one field differs.
    FileIdentity other = kIdentity;
    c.change(other);
    EXPECT_FALSE(lookUpAgentStatus(index.get(), other, "web.example").has_value());
  }
}

// None of these inputs may produce a decode failure or a status: the lookup reports them all as
// having no value.
TEST(LookUpAgentStatus, GivesNothingWhereTheIndexIsOfNoUse) {
  const TemporaryDirectory directory;
  const std::string wholeIndex = [] {
    const FileDescriptor index = indexOf(kListed, kIdentity);
    // Seeking to the end gives the file's size. The pread below names its own offset, so the moved
    // file position does not matter.
    std::string bytes(static_cast<std::size_t>(::lseek(index.get(), 0, SEEK_END)), '\0');
    EXPECT_EQ(::pread(index.get(), bytes.data(), bytes.size(), 0),
              static_cast<ssize_t>(bytes.size()));
    return bytes;
  }();
  // A cdb file starts with 256 table entries of 8 bytes, 2048 bytes in all, so 1000 bytes end
  // inside them. Its hash slots come last, so dropping 20 bytes damages those. The certname is
  // given with its length, 5, because a string made from the literal alone would stop at the NUL
  // and be "web".
  const struct Case {
    const char* name;
    std::string content = {};  // of the index file, where the descriptor is of one
    std::string certname = "web.example";
    bool directory = false;  // the descriptor is of a directory
  } kCases[] = {
      {.name = "an empty file", .content = ""},
      {.name = "bytes that are no index", .content = std::string(4096, '\xff')},
      {.name = "an index cut short", .content = wholeIndex.substr(0, wholeIndex.size() - 20)},
      {.name = "an index without its table of tables", .content = wholeIndex.substr(0, 1000)},
      {.name = "a certname with a NUL byte", .content = wholeIndex, .certname = {"web\0x", 5}},
      {.name = "a directory", .directory = true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Opening a directory for reading succeeds, so the descriptor is valid and it is the lookup
    // that has to cope with content it cannot read.
    FileDescriptor index =
        c.directory ? FileDescriptor(::open(directory.path().c_str(), O_RDONLY)) : anonymousFile();
    ASSERT_TRUE(index.valid());
    if (!c.directory) {
      ASSERT_EQ(::write(index.get(), c.content.data(), c.content.size()),
                static_cast<ssize_t>(c.content.size()));
    }
    EXPECT_FALSE(lookUpAgentStatus(index.get(), kIdentity, c.certname).has_value());
  }
  EXPECT_FALSE(lookUpAgentStatus(-1, kIdentity, "web.example").has_value()) << "no descriptor";
}

TEST(LookUpAgentStatus, PassesOverAnIndexOfTheFirstFormat) {
  const FileDescriptor index = anonymousFile();
  // The entry has the right identity and certname, so neither can be what rules it out. The write
  // is asserted because an empty file would give no value either.
  ASSERT_TRUE(writeFirstFormatIndex(index.get(), kIdentity, "web.example", "from the old index"));
  EXPECT_FALSE(lookUpAgentStatus(index.get(), kIdentity, "web.example").has_value());
}

TEST(ResolveAgentStatus, TellsWhenTheIndexCouldNotBeWritten) {
  const TemporaryDirectory directory;
  const std::string path = directory.path() + "/index";
  {
    // This descriptor only creates the file and closes at the end of the block; the case below
    // opens the file again without write access.
    const FileDescriptor created(::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    ASSERT_TRUE(created.valid());
  }
  const struct Case {
    const char* name;
    FileDescriptor index;
  } kCases[] = {
      {"no descriptor", FileDescriptor()},
      {"a file open for reading only", FileDescriptor(::open(path.c_str(), O_RDONLY | O_CLOEXEC))},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // One text decodes and one does not. The index must be reported incomplete for both, while the
    // status succeeds for kListed and fails for the array.
    for (const std::string& text : {kListed, std::string("[]")}) {
      SCOPED_TRACE(text);
      const IndexedStatus written =
          resolveAgentStatus(padded(text), "web.example", IndexOutput{c.index.get(), kIdentity});
      EXPECT_FALSE(written.indexComplete);
      EXPECT_EQ(written.status.ok(), text == kListed) << "the status is found all the same";
    }
  }
}

// The bytes of a cdb file, written by hand so that a test can give it any shape: entries
// (key, value) and, per hash bucket, the slots of its table as (hash, entry number), where
// entry number -1 is an empty slot.
struct HandMadeCdb {
  // An entry's place in this list is its number in the tables, counted from 0.
  std::vector<std::pair<std::string, std::string>> entries;
  // A bucket may appear once: bytes() takes the first table it finds for a bucket and ignores a
  // second. Empty slots count towards a table's size, and thus towards where a search in it
  // starts.
  std::vector<std::pair<unsigned, std::vector<std::pair<unsigned, int>>>> tables;

  std::string bytes() const {
    // Appends four bytes, lowest first: 2048, which is 0x800, becomes 00 08 00 00.
    const auto littleEndian = [](std::string& out, std::uint32_t value) {
      for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
      }
    };
    std::string body;
    std::vector<std::uint32_t> positions;
    for (const auto& [key, value] : entries) {
      // Positions count from the start of the file, so the 2048 header bytes are added, and each
      // is taken before its record is appended. After a first record with key "ab" and value "c",
      // at 2048, the second begins at 2048 + 8 + 3 = 2059.
      positions.push_back(static_cast<std::uint32_t>(2048 + body.size()));
      littleEndian(body, static_cast<std::uint32_t>(key.size()));
      littleEndian(body, static_cast<std::uint32_t>(value.size()));
      body += key + value;
    }
    std::string header;
    std::string slotBytes;
    for (unsigned bucket = 0; bucket < 256; ++bucket) {
      const auto table = std::find_if(tables.begin(), tables.end(),
                                      [&](const auto& t) { return t.first == bucket; });
      if (table == tables.end()) {
        // A bucket without a table still needs its 8 header bytes, because readers find a bucket
        // by its place. Zero slots end a search there at once.
        littleEndian(header, 0);
        littleEndian(header, 0);
        continue;
      }
      // Taken before this table's slots are appended, so it points to the first of them. The body
      // must be complete by now, since the tables lie behind it.
      littleEndian(header, static_cast<std::uint32_t>(2048 + body.size() + slotBytes.size()));
      littleEndian(header, static_cast<std::uint32_t>(table->second.size()));
      for (const auto& [hash, entry] : table->second) {
        // Position 0 marks an empty slot. No record can lie there because the header does.
        littleEndian(slotBytes, entry < 0 ? 0 : hash);
        littleEndian(slotBytes, entry < 0 ? 0 : positions[static_cast<std::size_t>(entry)]);
      }
    }
    return header + body + slotBytes;
  }
};

// The library's own hash has to be used, since a lookup derives both the bucket, from the low 8
// bits, and the starting slot from it.
unsigned cdbHashOf(std::string_view key) {
  return cdb_hash(key.data(), static_cast<unsigned>(key.size()));
}

// An index that only the cache's owner could have written, and not this check: the lookup of
// certname walks slotsBefore slots of records of another certname of the same length and hash
// before its own, whose value is status (as an index encodes it). The index's own entry is
// what this check writes for kIdentity.
std::string hostileIndex(std::string_view certname, std::size_t slotsBefore,
                         const std::string& value) {
  const std::string about = [] {
    // Written by the check itself, so that only the certname's table is made by hand.
    const FileDescriptor index = indexOf("{}", kIdentity);
    std::string bytes(static_cast<std::size_t>(::lseek(index.get(), 0, SEEK_END)), '\0');
    EXPECT_EQ(::pread(index.get(), bytes.data(), bytes.size(), 0),
              static_cast<ssize_t>(bytes.size()));
    // Its only entry follows the table of tables: key and value lengths, then both.
    const auto length = [&](std::size_t at) {
      // Reads the low two of a length's four bytes, so it holds for lengths below 65,536.
      return static_cast<std::size_t>(static_cast<unsigned char>(bytes[at])) |
             static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 1])) << 8;
    };
    // The value begins behind the two lengths and the key: with a key of 6 bytes, at 2048 + 8 + 6
    // = 2062.
    return bytes.substr(2048 + 8 + length(2048), length(2052));
  }();
  // The length is given because the key begins with a NUL byte, where a string made from the
  // literal alone would end, leaving it empty.
  const std::string aboutKey("\0about", 6);
  // With equal length and, in its slots, an equal hash, this key can only be told from the
  // certname by comparing bytes. A certname made up of x alone would therefore not do here.
  const std::string other(certname.size(), 'x');
  HandMadeCdb cdb;
  cdb.entries = {{aboutKey, about}, {other, "sother"}, {std::string(certname), value}};
  const unsigned aboutHash = cdbHashOf(aboutKey);
  const unsigned hash = cdbHashOf(certname);
  // Two tables for one bucket would leave the second out of the file, as bytes() uses the first it
  // finds.
  EXPECT_NE(aboutHash & 0xFF, hash & 0xFF) << "pick a certname in another bucket";
  // The hash of this key has bit 8 clear, so a search in two slots starts at slot 0, where the
  // entry is. With another key the search could start at the empty slot and end without finding
  // it.
  cdb.tables.push_back({aboutHash & 0xFF, {{aboutHash, 0}, {0, -1}}});
  // The search starts at slot (hash >> 8) % slots: the table is laid out from there.
  const std::size_t slots = slotsBefore + 2;
  // One slot more than the certname and those before it need, so that the table keeps an empty
  // slot.
  std::vector<std::pair<unsigned, int>> table(slots, {0, -1});
  // With 10 slots before it the table has 12. If the start is 11, the other record fills slots 11
  // and 0 to 8, the certname gets slot 9, and slot 10 stays empty.
  const std::size_t start = (hash >> 8) % slots;
  for (std::size_t i = 0; i < slotsBefore; ++i) {
    // All these slots lead to the same record, so a long walk needs a bigger table but no further
    // records.
    table[(start + i) % slots] = {hash, 1};
  }
  table[(start + slotsBefore) % slots] = {hash, 2};
  cdb.tables.push_back({hash & 0xFF, std::move(table)});
  return cdb.bytes();
}

// The certname's record is present and reachable in all three files. Only the first gives a value;
// a walk past 3000 slots or a status of 1 MiB counts as no usable index. The exact limits are not
// fixed here, just that they lie between these cases.
TEST(LookUpAgentStatus, BoundsTheWorkOfAHostileIndex) {
  const struct Case {
    const char* name;
    std::size_t slotsBefore;
    std::string value;
    bool used;
  } kCases[] = {
      {"a few slots before a short status", 10, "sup", true},
      {"3,000 slots before it", 3000, "sup", false},
      {"a status of 1 MiB", 10, "s" + std::string(std::size_t{1} << 20, 'u'), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = hostileIndex("web.example", c.slotsBefore, c.value);
    const FileDescriptor index = anonymousFile();
    // The write leaves the file position at the end, so the lookup cannot rely on reading from the
    // current position.
    ASSERT_EQ(::write(index.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    const std::optional<AgentStatus> looked =
        lookUpAgentStatus(index.get(), kIdentity, "web.example");
    ASSERT_EQ(looked.has_value(), c.used);
    if (looked) {
      ASSERT_TRUE(looked->ok());
      EXPECT_EQ(looked->value(), "up");
    }
  }
}

// Answers within the size bound whose records pile up on one certname or on one top-level key.
// Each costs work in proportion to its size, in every way the check reads it, and its index
// holds one entry for the certname. The decodes get a generous end, so that a regression fails
// here rather than running for minutes. An unoptimised build reads many times slower and piles
// up fewer records; the optimised build is the one that judges the cost.
TEST(ResolveAgentStatus, RecordsPiledUpOnOneCertnameOrKeyCostNoMoreThanTheirSize) {
#ifdef NDEBUG
  constexpr int kCopies = 400'000;
#else
  constexpr int kCopies = 100'000;
#endif
  // Joins kCopies members into one object, with a comma before each but the first. The function
  // passed in turns the copy's number into a member.
  const auto repeated = [](const auto& piece) {
    std::string text = "{";
    for (int i = 0; i < kCopies; ++i) {
      text += (i > 0 ? "," : "") + piece(i);
    }
    return text + "}";
  };
  // The status is the copy's number, so the expected value tells which copy won.
  const auto status = [](int i) { return R"({"status":")" + std::to_string(i) + R"("})"; };
  // Under one repeated key the last copy wins, hence kCopies - 1. Under different top-level keys
  // the first one with a status wins, hence "0", unless the earlier records are empty, when the
  // search has to go through them all to the last.
  const struct Case {
    const char* name;
    std::string text;
    std::string want;
  } kCases[] = {
      {"one certname listed again and again in one object",
       "{\"c\":" + repeated([&](int i) { return "\"w\":" + status(i); }) + "}",
       std::to_string(kCopies - 1)},
      {"top-level members of one key, each listing it",
       repeated([&](int i) { return "\"c\":{\"w\":" + status(i) + "}"; }),
       std::to_string(kCopies - 1)},
      {"top-level members of other keys, each listing it",
       repeated([&](int i) { return "\"c" + std::to_string(i) + "\":{\"w\":" + status(i) + "}"; }),
       "0"},
      {"records without a status but the last", repeated([&](int i) {
         return "\"c" + std::to_string(i) +
                "\":{\"w\":" + (i + 1 < kCopies ? std::string("{}") : status(i)) + "}";
       }),
       std::to_string(kCopies - 1)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const PaddedBuffer answer = padded(c.text);
    // A function rather than a fixed time, so that each decode gets its own 30 seconds from the
    // moment it starts.
    const auto generousEnd = [] { return RunClock::now() + std::chrono::seconds(30); };
    const AgentStatus decoded = resolveAgentStatus(answer, "w", generousEnd());
    ASSERT_TRUE(decoded.ok()) << describe(decoded.error());
    EXPECT_EQ(decoded.value(), c.want);
    const FileDescriptor index = anonymousFile();
    const IndexedStatus indexed =
        resolveAgentStatus(answer, "w", IndexOutput{index.get(), kIdentity}, generousEnd());
    ASSERT_TRUE(indexed.indexComplete);
    // The header alone takes 2048 bytes. Even at 8 bytes for each copy, 100,000 copies would take
    // 800,000, so this limit shows that the repeats were left out.
    EXPECT_LT(::lseek(index.get(), 0, SEEK_END), 8192) << "one entry for the certname";
    const std::optional<AgentStatus> looked = lookUpAgentStatus(index.get(), kIdentity, "w");
    ASSERT_TRUE(looked.has_value() && looked->ok());
    EXPECT_EQ(looked->value(), c.want);
  }
}

// The wanted record comes last, behind 10,000 others, and the decode must report the missing time
// instead of a status.
TEST(ResolveAgentStatus, StopsWhenTheRunHasNoTimeLeft) {
  std::string text = R"({"c":{)";
  for (int i = 0; i < 10'000; ++i) {
    text += "\"agent" + std::to_string(i) + R"(":{"status":"connected"},)";
  }
  text += R"("w":{"status":"connected"}}})";
  const PaddedBuffer answer = padded(text);
  // Taken before both decodes, so the time is already up when they begin.
  const RunClock::time_point spent = RunClock::now();
  const AgentStatus decoded = resolveAgentStatus(answer, "w", spent);
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().kind, DecodeFailure::Kind::kNoTimeLeft);
  const FileDescriptor index = anonymousFile();
  // Unlike a malformed answer, whose failure is kept in a complete index, running out of time says
  // nothing about the answer itself, so the index must not count as complete.
  const IndexedStatus indexed =
      resolveAgentStatus(answer, "w", IndexOutput{index.get(), kIdentity}, spent);
  EXPECT_FALSE(indexed.indexComplete) << "a decode cut short is no answer for later runs";
  ASSERT_FALSE(indexed.status.ok());
  EXPECT_EQ(indexed.status.error().kind, DecodeFailure::Kind::kNoTimeLeft);
}

}  // namespace

}  // namespace velmora
