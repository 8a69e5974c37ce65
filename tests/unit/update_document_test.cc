#include "check_velmora_host/documents/update_document.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "check_velmora_host/run/wording.h"
#include "tests/support/padded_text.h"

namespace velmora {

namespace {

const std::string kBigInteger = "123456789012345678901234567890";

PaddedBuffer padded(const std::string& text) { return paddedCopyOf(text).value(); }

TEST(UpdateTimestampText, TakesTheStringOfAnEntry) {
  const struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> want;
  } kCases[] = {
      {"null", "null", std::nullopt},
      {"no entries", "{}", std::nullopt},
      {"any key", R"({"whatever":"2024-05-01 12:00:00"})", "2024-05-01 12:00:00"},
      {"escapes resolved", R"({"t":"2024\u002d05\/01"})", "2024-05/01"},
      {"empty string", R"({"t":""})", ""},
      {"later duplicate wins", R"({"t":5,"t":"new"})", "new"},
      {"after a big integer", "{\"t\":" + kBigInteger + ",\"t\":\"new\"}", "new"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<std::optional<std::string>, DecodeFailure> text = updateTimestampText(padded(c.text));
    ASSERT_TRUE(text.ok()) << describe(text.error());
    EXPECT_EQ(text.value(), c.want);
  }
}

TEST(UpdateTimestampText, TakesOneOfSeveralEntries) {
  Result<std::optional<std::string>, DecodeFailure> text =
      updateTimestampText(padded(R"({"a":"first","b":"second"})"));
  ASSERT_TRUE(text.ok());
  ASSERT_TRUE(text.value().has_value());
  EXPECT_TRUE(*text.value() == "first" || *text.value() == "second") << *text.value();
}

TEST(UpdateTimestampText, RefusesOtherKinds) {
  const struct Case {
    std::string text;
    std::string want;
  } kCases[] = {
      {R"({"t":5})", "update timestamp is a number, not a string"},
      {R"({"t":null})", "update timestamp is null, not a string"},
      {R"({"t":true})", "update timestamp is a boolean, not a string"},
      {R"({"t":{}})", "update timestamp is an object, not a string"},
      {R"({"t":["x"]})", "update timestamp is an array, not a string"},
      {R"({"t":"old","t":7})", "update timestamp is a number, not a string"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    Result<std::optional<std::string>, DecodeFailure> text = updateTimestampText(padded(c.text));
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(describe(text.error()), c.want);
  }
}

}  // namespace

}  // namespace velmora
