#include "check_velmora_host/documents/registry.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

const std::string kBigInteger = "123456789012345678901234567890";
const FileIdentity kIdentity{1, 2, 3, 4, 5, 6, 7};

PaddedBuffer padded(const std::string& text) { return paddedCopyOf(text).value(); }

// The agent status of certname in text each way the check finds it: by the decode alone, by
// the decode that writes the index, and by a lookup in that index.
std::vector<std::pair<std::string, AgentStatus>> eachWay(const std::string& text,
                                                         std::string_view certname) {
  const PaddedBuffer answer = padded(text);
  std::vector<std::pair<std::string, AgentStatus>> ways;
  ways.emplace_back("decode", resolveAgentStatus(answer, certname));
  const FileDescriptor index = anonymousFile();
  EXPECT_TRUE(index.valid());
  IndexedStatus indexing =
      resolveAgentStatus(answer, certname, IndexOutput{index.get(), kIdentity});
  EXPECT_TRUE(indexing.indexComplete);
  ways.emplace_back("decode writing the index", std::move(indexing.status));
  std::optional<AgentStatus> looked = lookUpAgentStatus(index.get(), kIdentity, certname);
  EXPECT_TRUE(looked.has_value()) << "the index just written cannot be read";
  if (looked) {
    ways.emplace_back("index", std::move(*looked));
  }
  return ways;
}

// Expects every way to find the status want.
void expectStatus(const std::string& text, std::string_view certname, const std::string& want) {
  for (const auto& [way, status] : eachWay(text, certname)) {
    SCOPED_TRACE(way);
    ASSERT_TRUE(status.ok()) << describe(status.error());
    EXPECT_EQ(status.value(), want);
  }
}

// Expects every way to fail alike, of kind and in the words want; an empty want accepts any
// words (the JSON reader's own).
void expectFailure(const std::string& text, std::string_view certname, DecodeFailure::Kind kind,
                   const std::string& want) {
  const auto ways = eachWay(text, certname);
  for (const auto& [way, status] : ways) {
    SCOPED_TRACE(way);
    ASSERT_FALSE(status.ok()) << status.value();
    EXPECT_EQ(status.error().kind, kind);
    if (!want.empty()) {
      EXPECT_EQ(describe(status.error()), want);
    }
    EXPECT_EQ(status.error(), ways.front().second.error()) << "the same kind and details";
  }
}

// Top-level members k0 to k19 holding numbers: enough to make the walk index the keys.
std::string manyNumbers() {
  std::string members;
  for (int i = 0; i < 20; ++i) {
    members += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  }
  return members;
}

TEST(ResolveAgentStatus, FindsTheStatusOfTheCertname) {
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
  std::string text = R"({"clients":{)";
  for (int i = 0; i < 10000; ++i) {
    text +=
        "\"host-" + std::to_string(i) + ".example\":{\"status\":\"s" + std::to_string(i) + "\"},";
  }
  text += R"("web.example":{"status":"connected"}},"count":10001})";
  expectStatus(text, "web.example", "connected");
  expectStatus(text, "host-4321.example", "s4321");
}

TEST(ResolveAgentStatus, GivesEveryCertnameTheFailureOfAnAnswerThatDoesNotDecode) {
  using Kind = DecodeFailure::Kind;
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
    for (const char* certname : {"web.example", "absent.example"}) {
      SCOPED_TRACE(certname);
      expectFailure(c.text, certname, c.kind, c.want);
    }
  }
}

// An index of the answer, written as a run writes it, in a new anonymous file.
FileDescriptor indexOf(const std::string& text, const FileIdentity& identity) {
  FileDescriptor index = anonymousFile();
  const IndexedStatus written =
      resolveAgentStatus(padded(text), "web.example", IndexOutput{index.get(), identity});
  EXPECT_TRUE(written.indexComplete);
  return index;
}

const std::string kListed = R"({"c":{"web.example":{"status":"up"}}})";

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
  const std::optional<AgentStatus> own = lookUpAgentStatus(index.get(), kIdentity, "web.example");
  ASSERT_TRUE(own.has_value());
  ASSERT_TRUE(own->ok());
  EXPECT_EQ(own->value(), "up");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FileIdentity other = kIdentity;
    c.change(other);
    EXPECT_FALSE(lookUpAgentStatus(index.get(), other, "web.example").has_value());
  }
}

TEST(LookUpAgentStatus, GivesNothingWhereTheIndexIsOfNoUse) {
  const TemporaryDirectory directory;
  const std::string wholeIndex = [] {
    const FileDescriptor index = indexOf(kListed, kIdentity);
    std::string bytes(static_cast<std::size_t>(::lseek(index.get(), 0, SEEK_END)), '\0');
    EXPECT_EQ(::pread(index.get(), bytes.data(), bytes.size(), 0),
              static_cast<ssize_t>(bytes.size()));
    return bytes;
  }();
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
  ASSERT_TRUE(writeFirstFormatIndex(index.get(), kIdentity, "web.example", "from the old index"));
  EXPECT_FALSE(lookUpAgentStatus(index.get(), kIdentity, "web.example").has_value());
}

TEST(ResolveAgentStatus, TellsWhenTheIndexCouldNotBeWritten) {
  const TemporaryDirectory directory;
  const std::string path = directory.path() + "/index";
  {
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
    for (const std::string& text : {kListed, std::string("[]")}) {
      SCOPED_TRACE(text);
      const IndexedStatus written =
          resolveAgentStatus(padded(text), "web.example", IndexOutput{c.index.get(), kIdentity});
      EXPECT_FALSE(written.indexComplete);
      EXPECT_EQ(written.status.ok(), text == kListed) << "the status is found all the same";
    }
  }
}

}  // namespace

}  // namespace velmora
