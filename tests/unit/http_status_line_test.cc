#include "check_velmora_host/http/http_status_line.h"

#include <gtest/gtest.h>

namespace velmora {

namespace {

TEST(ParseStatusLineTest, TextAsTheCheckReportsIt) {
  const struct Case {
    const char* line;
    int code;
    const char* text;
  } kCases[] = {
      {"HTTP/1.1 204 No Content\r\n", 204, "204 No Content"},
      {"HTTP/1.1   204   No  Content \r\n", 204, "204   No  Content "},
      {"HTTP/1.1 200\r\n", 200, "200"},
      {"HTTP/1.1 404 Gone Fishing\r\n", 404, "404 Gone Fishing"},
      {"HTTP/1.0 503 Service Unavailable\r\n", 503, "503 Service Unavailable"},
      {"HTTP/2 204 \r\n", 204, "204 No Content"},
      {"HTTP/2 307 \r\n", 307, "307 Temporary Redirect"},
      {"HTTP/2 599 \r\n", 599, "599"},
      {"HTTP/3 500 \r\n", 500, "500 Internal Server Error"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    const std::optional<StatusLine> status = parseStatusLine(c.line);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, c.code);
    EXPECT_EQ(status->text, c.text);
  }
}

TEST(ParseStatusLineTest, RefusesLinesWithoutACode) {
  for (const char* line : {"", "HTTP/1.1\r\n", "HTTP/1.1 20\r\n", "HTTP/1.1 abc\r\n",
                           "content-type: text/plain\r\n"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(parseStatusLine(line).has_value());
  }
}

}  // namespace

}  // namespace velmora
