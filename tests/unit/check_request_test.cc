// The helper's reading of a plugin's request: what the plugin's own encoder sends, and every
// way a request can be wrong, each refused with its reason.

#include "check_velmora_host/served/check_request.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "check_velmora_host/served/helper_wording.h"
#include "tests/support/plugin_requests.h"

namespace velmora {

namespace {

// Copies the value's four bytes in the machine's own byte order, which is the order in which these
// tests expect counts and lengths on both sides of the socket.
std::string number(std::uint32_t value) {
  std::string bytes(sizeof value, '\0');
  std::memcpy(bytes.data(), &value, sizeof value);
  return bytes;
}

// A length prefix followed by the bytes themselves, with no terminator: text("UTC") is number(3)
// and then three letters, seven bytes in all.
std::string text(const std::string& value) {
  return number(static_cast<std::uint32_t>(value.size())) + value;
}

// Fills the eight bytes of the start time at the head of a body. Their value doesn't matter to the
// malformed cases; they only have to be complete, so that decoding gets past them to the field
// under test.
const std::string kStart(8, '\x01');

TEST(CheckRequestTest, WhatThePluginSendsIsWhatTheHelperReads) {
  const struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::uint64_t started;
    const char* zone;
  } kCases[] = {
      {"a run",
       {"/usr/lib/x", "-hostname", "web-1.example"},
       1234567890123ULL,
       "Europe/Copenhagen"},
      {"empty texts", {"", "-hostname", ""}, 0, ""},
      {"the largest start", {"x"}, ~std::uint64_t{0}, "/etc/localtime"},
      {"bytes of every kind", {"x", std::string("a\0b\n\xff", 5)}, 7, "UTC"},
      {"arguments up to the limit", {"x", std::string(65000, 'a')}, 7, "UTC"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The real encoder of the plugin makes the bytes, so a change of layout on one side alone
    // fails here.
    const std::optional<std::string> bytes = pluginRequest(c.arguments, c.started, c.zone);
    ASSERT_TRUE(bytes.has_value());
    // Header and body are read in two steps, as from a stream: the header alone must tell how many
    // bytes are still to come.
    Result<std::size_t, RequestFault> length =
        requestBodyLength(bytes->substr(0, kRequestHeaderBytes));
    ASSERT_TRUE(length.ok());
    ASSERT_EQ(length.value(), bytes->size() - kRequestHeaderBytes);
    Result<CheckRequest, RequestFault> read =
        decodeCheckRequest(bytes->substr(kRequestHeaderBytes));
    ASSERT_TRUE(read.ok()) << describe(read.error());
    EXPECT_EQ(read.value().startedNanoseconds, c.started);
    EXPECT_EQ(read.value().zoneName, c.zone);
    // A C string ends at its first NUL: so does what the plugin sends of an argument.
    std::vector<std::string> expected;
    // The expectation is cut with c_str() in the same way, so the five-byte argument of "bytes of
    // every kind" is expected to arrive as just "a", while an empty argument stays in the list as
    // an empty string.
    for (const std::string& argument : c.arguments) {
      expected.emplace_back(argument.c_str());
    }
    EXPECT_EQ(read.value().arguments, expected);
  }
  // Beyond the limit the plugin sends nothing and runs the check itself.
  EXPECT_FALSE(pluginRequest({"x", std::string(70000, 'a')}, 7, "UTC").has_value());
}

// "GET / HT" is eight bytes, as long as a true header, so it can only be refused for its content;
// "VMH1" has the right start but lacks the length.
TEST(CheckRequestTest, HeadersOtherThanARequestsAreRefused) {
  const struct Case {
    const char* name;
    std::string header;
    const char* reason;
  } kCases[] = {
      {"another protocol", "GET / HT", "not a check request"},
      {"short", "VMH1", "not a check request"},
      {"over the limit", "VMH1" + number(65537),
       "request of 65537 bytes is over the limit of 65536"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<std::size_t, RequestFault> length = requestBodyLength(c.header);
    ASSERT_FALSE(length.ok());
    EXPECT_EQ(describe(length.error()), c.reason);
  }
  // The limit itself is allowed: 65536 passes where 65537 was refused above.
  EXPECT_TRUE(requestBodyLength("VMH1" + number(65536)).ok());
}

// The bodies break off or go wrong further and further along: start time, zone name, argument
// count, arguments, and what follows them. The counts 0 and 1025 come with no argument bytes after
// them, yet the reason names the count, so the count has to be judged before any argument is read.
// The zone name of 257 bytes is complete, so only its length can refuse it.
TEST(CheckRequestTest, MalformedBodiesAreRefused) {
  const struct Case {
    const char* name;
    std::string body;
    const char* reason;
  } kCases[] = {
      {"empty", "", "malformed request"},
      {"start cut short", "\x01\x02\x03", "malformed request"},
      {"zone name cut short", kStart + number(10) + "UTC", "malformed request"},
      {"zone name too long", kStart + text(std::string(257, 'z')) + number(1) + text("x"),
       "malformed request"},
      {"no argument vector", kStart + text("UTC"), "malformed request"},
      {"no program name", kStart + text("UTC") + number(0), "malformed request: 0 arguments"},
      {"too many arguments", kStart + text("UTC") + number(1025),
       "malformed request: 1025 arguments"},
      {"fewer arguments than counted", kStart + text("UTC") + number(2) + text("x"),
       "malformed request"},
      {"an argument longer than the rest", kStart + text("UTC") + number(1) + number(100) + "x",
       "malformed request"},
      {"bytes after the arguments", kStart + text("UTC") + number(1) + text("x") + "!",
       "malformed request: bytes after the arguments"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<CheckRequest, RequestFault> read = decodeCheckRequest(c.body);
    // An ASSERT rather than an EXPECT, because the next line asks for an error that a successful
    // result doesn't hold.
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(describe(read.error()), c.reason);
  }
}

// An answer is the letter A, the exit status in four bytes, then standard output and standard
// error, each with its length: here 1 + 4 + (4 + 9) + (4 + 4) = 26 bytes. The first letter alone
// tells it from a refusal, which carries a single text.
TEST(CheckRequestTest, AnswersAndRefusalsAreLaidOutAsThePluginReadsThem) {
  RunOutput output;
  output.standardOutput = "OK: line\n";
  output.standardError = "log\n";
  output.exitStatus = 2;
  EXPECT_EQ(encodeAnswer(output), "A" + number(2) + text("OK: line\n") + text("log\n"));
  EXPECT_EQ(encodeRefusal("busy"), "R" + text("busy"));
}

}  // namespace

}  // namespace velmora
