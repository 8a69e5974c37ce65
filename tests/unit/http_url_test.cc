#include "check_velmora_host/http/http_url.h"

#include <gtest/gtest.h>

#include "check_velmora_host/run/wording.h"

namespace velmora {

namespace {

TEST(ParseRequestUrlTest, KeepsOrEncodesThePath) {
  const struct Case {
    const char* url;
    const char* want;
  } kCases[] = {
      {"https://h.example/velmora/a%2Fb/ping", "https://h.example/velmora/a%2Fb/ping"},
      {"https://h.example/a/../b", "https://h.example/a/../b"},
      {"https://h.example/a b", "https://h.example/a%20b"},
      {"https://h.example/x?q=%zz", "https://h.example/x?q=%zz"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    Result<std::string, UrlFault> url = parseRequestUrl(c.url);
    ASSERT_TRUE(url.ok()) << describe(url.error());
    EXPECT_EQ(url.value(), c.want);
  }
}

TEST(ParseRequestUrlTest, RefusesWhatIsNoUrl) {
  const struct Case {
    const char* url;
    const char* error;
  } kCases[] = {
      {"https://h.example/a%zz/ping", "invalid URL escape \"%zz\""},
      {"https://h.example/a%4", "invalid URL escape \"%4\""},
      {"https://h.example/a\x01", "invalid control character in URL"},
      {"https://h.example/a\x7f", "invalid control character in URL"},
      {"https://h.example:99999/", "Port number was not a decimal number between 0 and 65535"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    Result<std::string, UrlFault> url = parseRequestUrl(c.url);
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(describe(url.error()), c.error);
  }
}

TEST(ResolveLocationTest, ResolvesAgainstTheRedirectedUrl) {
  const struct Case {
    const char* location;
    const char* want;
  } kCases[] = {
      {"/next", "https://h.example/next"},
      {"next", "https://h.example/a/next"},
      {"../up?x=1", "https://h.example/up?x=1"},
      {"//other.example/p", "https://other.example/p"},
      {"http://other.example/p", "http://other.example/p"},
      {"HTTPS://other.example/p", "https://other.example/p"},
      {"?q", "https://h.example/a/b?q"},
      {"#part", "https://h.example/a/b"},
      {"/with blank", "https://h.example/with%20blank"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.location);
    Result<std::string, UrlFault> url = resolveLocation("https://h.example/a/b", c.location);
    ASSERT_TRUE(url.ok()) << describe(url.error());
    EXPECT_EQ(url.value(), c.want);
  }
}

TEST(ResolveLocationTest, RefusesUnusableTargets) {
  const struct Case {
    const char* location;
    const char* error;
  } kCases[] = {
      {"/bad%zz", "invalid URL escape \"%zz\""},
      {"/line\nbreak", "invalid control character in URL"},
      {"ftp://files.example/x", "unsupported protocol scheme \"ftp\""},
      {"mailto:someone@example.com", "unsupported protocol scheme \"mailto\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.location);
    Result<std::string, UrlFault> url = resolveLocation("https://h.example/a/b", c.location);
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(describe(url.error()), c.error);
  }
}

TEST(RefererForTest, NamesThePreviousUrlExceptTowardsPlainHttp) {
  const struct Case {
    const char* from;
    const char* to;
    const char* want;
  } kCases[] = {
      {"https://h.example/a?x=1", "https://o.example/b", "https://h.example/a?x=1"},
      {"https://u:p@h.example/a#frag", "https://o.example/b", "https://h.example/a"},
      {"http://h.example/a", "https://o.example/b", "http://h.example/a"},
      {"http://h.example/a", "http://o.example/b", "http://h.example/a"},
      {"https://h.example/a", "http://o.example/b", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    EXPECT_EQ(refererFor(c.from, c.to), c.want);
  }
}

TEST(WithoutPasswordTest, HidesThePasswordOnly) {
  const struct Case {
    const char* url;
    const char* want;
  } kCases[] = {
      {"https://svc:s3cret@update.test/x", "https://svc:***@update.test/x"},
      {"https://svc:s3cret@update.test", "https://svc:***@update.test"},
      {"https://svc:p@ss@update.test/x?a=b@c", "https://svc:***@update.test/x?a=b@c"},
      {"https://svc:@update.test/", "https://svc:***@update.test/"},
      {"https://svc@update.test/x", "https://svc@update.test/x"},
      {"https://update.test:8443/a:b@c", "https://update.test:8443/a:b@c"},
      {"https://update.test/x?u=a:b@c#f", "https://update.test/x?u=a:b@c#f"},
      {"not a url: a:b@c", "not a url: a:b@c"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(withoutPassword(c.url), c.want) << c.url;
  }
}

}  // namespace

}  // namespace velmora
