#include "check_velmora_host/http/url_path.h"

#include <gtest/gtest.h>

namespace velmora {

TEST(EncodePathSegment, KeepsOrdinaryCertnamesAndEncodesStructure) {
  const struct Case {
    const char* text;
    const char* want;
  } kCases[] = {
      {"web-01.example.com", "web-01.example.com"},
      {"under_score~tilde", "under_score~tilde"},
      {"a/b", "a%2Fb"},
      {"a?b#c", "a%3Fb%23c"},
      {"100%", "100%25"},
      {"two words", "two%20words"},
      {"tab\there", "tab%09here"},
      {"caf\xc3\xa9", "caf%C3%A9"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"..a", "..a"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(encodePathSegment(c.text), c.want);
  }
}

}  // namespace velmora
