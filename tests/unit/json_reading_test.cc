#include "check_velmora_host/documents/json_reading.h"

#include <gtest/gtest.h>

#include <string>

#include "check_velmora_host/documents/registry.h"
#include "check_velmora_host/documents/update_document.h"
#include "check_velmora_host/run/wording.h"
#include "tests/support/padded_text.h"

namespace velmora {

namespace {

using namespace std::string_literals;

const std::string kBigInteger = "123456789012345678901234567890";
const std::string kTooDeep = simdjson::error_message(simdjson::DEPTH_ERROR);

std::string repeated(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) {
    text += piece;
  }
  return text;
}

// An object holding arrays nested to the given depth, the object itself included.
std::string nestedToDepth(int depth) {
  return "{\"a\":" + repeated("[", depth - 1) + repeated("]", depth - 1) + "}";
}

// How each of the two readers ended on a text: empty, or the failure's description.
struct Decoded {
  std::string update;
  std::string registry;
};

Decoded decodeBoth(const std::string& text) {
  const PaddedBuffer buffer = paddedCopyOf(text).value();
  Decoded decoded;
  const Result<std::optional<std::string>, DecodeFailure> timestamp = updateTimestampText(buffer);
  // The update reader refuses entries that are not strings: only decoding counts here.
  if (!timestamp.ok() && timestamp.error().kind != DecodeFailure::Kind::kWrongKind) {
    decoded.update = describe(timestamp.error());
  }
  // So does the registry reader the records of the certname: the same holds.
  const AgentStatus status = resolveAgentStatus(buffer, "a");
  if (!status.ok() && status.error().kind != DecodeFailure::Kind::kWrongKind) {
    decoded.registry = describe(status.error());
  }
  return decoded;
}

TEST(DocumentReaders, AcceptObjectsAndNullOnly) {
  const struct Case {
    std::string name;
    std::string text;
  } kCases[] = {
      {"empty object", "{}"},
      {"object and a newline", "{}\n"},
      {"blanks around", " \t\r\n{\"a\":1} \r\n\t"},
      {"null", "null"},
      {"null and blanks", " null\n"},
      {"values of every kind", R"({"o":{"a":[1,-2.5e3,true,false,null,"s"]},"e":""})"},
      {"integer beyond 64 bits", "{\"n\":" + kBigInteger + "}"},
      {"negative integer beyond 64 bits", "{\"n\":-" + kBigInteger + ",\"s\":\"x\"}"},
      {"2 to the 64th", R"({"n":18446744073709551616})"},
      {"beyond 64 bits in an array", "{\"a\":[1," + kBigInteger + ",2]}"},
      {"beyond 64 bits at depth 512",
       "{\"n\":" + kBigInteger + ",\"a\":" + repeated("[", 511) + repeated("]", 511) + "}"},
      {"underflow is zero", R"({"n":1e-400})"},
      {"largest double", R"({"n":1.7976931348623157e308})"},
      {
          "nested to depth 512",
          nestedToDepth(512),
      },
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Decoded decoded = decodeBoth(c.text);
    EXPECT_EQ(decoded.update, "") << "update reader";
    EXPECT_EQ(decoded.registry, "") << "registry reader";
  }
}

TEST(DocumentReaders, RefuseEverythingElse) {
  // An empty want accepts any description: it is the reader's own.
  const struct Case {
    std::string name;
    std::string text;
    std::string want;
  } kCases[] = {
      {"empty", "", "unexpected end of JSON input"},
      {"blanks", " \t\r\n ", "unexpected end of JSON input"},
      {"open object", "{", "unexpected end of JSON input"},
      {"cut after a colon", R"({"a":)", "unexpected end of JSON input"},
      {"cut inside a string", R"({"a":"conn)", "unexpected end of JSON input"},
      {"cut inside a literal", R"({"a":tr)", "unexpected end of JSON input"},
      {"cut with a big integer", "{\"n\":" + kBigInteger, "unexpected end of JSON input"},
      {"array", "[]", "cannot decode an array into a status document"},
      {"string", R"("text")", "cannot decode a string into a status document"},
      {"number", "12", "cannot decode a number into a status document"},
      {"big number", kBigInteger, "cannot decode a number into a status document"},
      {"true", "true", "cannot decode a boolean into a status document"},
      {"false", " false ", "cannot decode a boolean into a status document"},
      {"trailing text", "{}x", ""},
      {"two objects", "{} {}", ""},
      {"trailing text after a big integer", "{\"n\":" + kBigInteger + "} x", ""},
      {"trailing NUL", "{}\0"s, ""},
      {"NUL with a big integer", "{\"n\":" + kBigInteger + "}\0"s, ""},
      {"byte-order mark", "\xEF\xBB\xBF{}", ""},
      {"byte-order mark with a big integer", "\xEF\xBB\xBF{\"n\":" + kBigInteger + "}", ""},
      {"exponent 400", R"({"n":1e400})", ""},
      {"negative exponent 400", R"({"n":-1e400})", ""},
      {"just beyond the largest double", R"({"n":1.8e308})", ""},
      {"overflow after a big integer", "{\"n\":" + kBigInteger + ",\"m\":1e400}", ""},
      {"leading zero", R"({"n":01})", ""},
      {"bare point", R"({"n":1.})", ""},
      {"bare minus", R"({"n":-})", ""},
      {"plus sign", R"({"n":+1})", ""},
      {"unknown escape", R"({"a":"\q"})", ""},
      {"lone surrogate escape", R"({"a":"\ud800"})", ""},
      {"invalid UTF-8", "{\"a\":\"\xFF\"}", ""},
      {"raw control character", "{\"a\":\"\x01\"}", ""},
      {"trailing comma", R"({"a":1,})", ""},
      {"single quotes", "{'a':1}", ""},
      {"nested to depth 513", nestedToDepth(513), kTooDeep},
      {"depth 513 after a big integer",
       "{\"n\":" + kBigInteger + ",\"a\":" + repeated("[", 512) + repeated("]", 512) + "}",
       kTooDeep},
      {"100000 open brackets", repeated("[", 100000), ""},
      {"100000 nested arrays", repeated("[", 100000) + repeated("]", 100000), ""},
      {"100000 open objects", repeated(R"({"a":)", 100000), ""},
      {"100000 nested objects", repeated(R"({"a":)", 100000) + "1" + repeated("}", 100000), ""},
      {"100000 nested arrays after a big integer",
       "{\"n\":" + kBigInteger + ",\"a\":" + repeated("[", 100000) + repeated("]", 100000) + "}",
       kTooDeep},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Decoded decoded = decodeBoth(c.text);
    EXPECT_FALSE(decoded.update.empty());
    EXPECT_EQ(decoded.registry, decoded.update) << "both readers describe a fault alike";
    if (!c.want.empty()) {
      EXPECT_EQ(decoded.update, c.want);
    }
  }
}

TEST(JsonReaderMessage, IsTheReadersOwnForItsCodesOnly) {
  const std::string unexpected = simdjson::error_message(simdjson::UNEXPECTED_ERROR);
  const struct Case {
    int code;
    bool readerCode;
    std::string want;
  } kCases[] = {
      {simdjson::DEPTH_ERROR, true, kTooDeep},
      {simdjson::TRAILING_CONTENT, true, simdjson::error_message(simdjson::TRAILING_CONTENT)},
      {simdjson::SUCCESS, false, unexpected},
      {-1, false, unexpected},
      {simdjson::NUM_ERROR_CODES, false, unexpected},
      {1 << 30, false, unexpected},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(isJsonReaderCode(c.code), c.readerCode);
    EXPECT_EQ(jsonReaderMessage(c.code), c.want);
  }
}

}  // namespace

}  // namespace velmora
