/*
 * Checks how an agent's status is looked up in the registry's JSON answer, on small texts with the
 * result written beside each. A text is copied into a padded buffer, decoded by agentStatusOf for
 * one certname, and either the status or the described failure is compared. The first test covers
 * answers that yield a status, "disconnected" among them; the second covers records and statuses
 * of the wrong JSON kind; the last looks for a record behind thousands of others.
 */
#include "check_velmora_host/documents/registry_document.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/decode_failure_text.h"
#include "tests/support/padded_text.h"

namespace velmora {

namespace {

// Thirty digits, more than any 64-bit integer can hold (at most 20). A decoder that insisted on
// fitting each number would fail on the whole answer, although this one has no bearing on the
// status.
const std::string kBigInteger = "123456789012345678901234567890";

// Unwraps the copy without checking it, so it is for test texts whose copying is expected to
// succeed.
PaddedBuffer padded(const std::string& text) { return paddedCopyOf(text).value(); }

// Top-level members k0 to k19 holding numbers: enough to make the walk index the keys.
std::string manyNumbers() {
  // Every member ends in a comma, as in "k3":3, so the caller has to open the object before this
  // text and add at least one more member after it.
  std::string members;
  for (int i = 0; i < 20; ++i) {
    members += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  }
  return members;
}

// Of equal keys the last one counts, at each level: top-level key, certname and status. In
// {"c":{"web.example":{"status":"old"}},"c":5} the number replaces the whole first object, so the
// old status is gone and the answer is "disconnected". Different top-level keys do not replace
// each other: a record without a status under "a" still lets the one under "b" answer.
TEST(AgentStatusOf, FindsTheStatusOfTheCertname) {
  const struct Case {
    std::string name;
    std::string text;
    // "disconnected" stands for no status found, whether the record or only its status is absent.
    // A status that is present comes back decoded but otherwise unchanged, so an empty one stays
    // empty and blanks and line feeds are kept.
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
    // The padded copy is a temporary that is gone after this statement, so the status has to stay
    // readable without it.
    AgentStatus status = agentStatusOf(padded(c.text), "web.example");
    // An assertion rather than an expectation, since value() below is meant for a successful
    // result; on failure it prints the reason.
    ASSERT_TRUE(status.ok()) << describe(status.error());
    EXPECT_EQ(status.value(), c.want);
  }
}

// A wrong kind is an error and not "disconnected", but only where the value is the one that
// counts. {"status":"old","status":false} is refused for the boolean although a string came first,
// while the table above accepts a status of 1 followed by "new".
TEST(AgentStatusOf, RefusesRecordsAndStatusesOfTheWrongKind) {
  const struct Case {
    std::string text;
    // The message names the certname, which part was wrong, the kind that was found and the kind
    // that was needed. The rows cover each JSON kind other than the needed one for a status, and
    // all but the boolean for a record.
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
    AgentStatus status = agentStatusOf(padded(c.text), "web.example");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(describe(status.error()), c.want);
  }
}

// Each of the 10000 records before the wanted one has its own status, s0 to s9999, so picking a
// wrong record would show which one was taken.
TEST(AgentStatusOf, FindsTheLastOfManyClients) {
  std::string text = R"({"clients":{)";
  for (int i = 0; i < 10000; ++i) {
    text +=
        "\"host-" + std::to_string(i) + ".example\":{\"status\":\"s" + std::to_string(i) + "\"},";
  }
  // Continues after the last record's comma and closes the clients object. The count is 10001
  // because it includes this record.
  text += R"("web.example":{"status":"connected"}},"count":10001})";
  AgentStatus status = agentStatusOf(padded(text), "web.example");
  ASSERT_TRUE(status.ok()) << describe(status.error());
  EXPECT_EQ(status.value(), "connected");
}

}  // namespace

}  // namespace velmora
