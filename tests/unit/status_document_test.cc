/*
 * Runs JSON texts through decodeStatusDocument and compares what comes out with tables of expected
 * answers. Decoding comes first: only a document whose result is ok goes on to
 * updateTimestampText, which takes a string from a top-level entry, or to agentStatusOf, which
 * looks for a certname inside the top-level objects. The three steps fail separately, so malformed
 * text is refused by the decoder, while well-formed text holding the wrong kind of value decodes
 * and is refused by the lookup. Duplicate keys, integers beyond 64 bits and deep nesting recur
 * throughout, because they must not change which answer is given.
 */
#include "check_velmora_host/status_document.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Thirty digits, where the largest unsigned 64-bit integer has twenty. Rows put it beside other
// content to show that such a number neither fails the document nor hides an error or a duplicate
// key that comes after it.
const std::string kBigInteger = "123456789012345678901234567890";
// Taken from simdjson rather than written out, so the expected text follows the wording of the
// library the tests are built with.
const std::string kTooDeep = simdjson::error_message(simdjson::DEPTH_ERROR);

// A count of zero or less gives an empty string.
std::string repeated(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) {
    text += piece;
  }
  return text;
}

// An object holding arrays nested to the given depth, the object itself included.
std::string nestedToDepth(int depth) {
  // The object counts as one level, so depth - 1 arrays go inside it: depth 3 gives {"a":[[]]},
  // and depth 512 gives 511 bracket pairs.
  return "{\"a\":" + repeated("[", depth - 1) + repeated("]", depth - 1) + "}";
}

// Fixes the outer edge of what decodes. Both sides of several limits are covered between this
// table and the refusing one: depth 512 passes here and 513 fails there, 1.7976931348623157e308
// passes and 1.8e308 fails. A magnitude too small for a double, such as 1e-400, is accepted, while
// one too large is not.
TEST(DecodeStatusDocument, AcceptsObjectsAndNullOnly) {
  const struct Case {
    std::string name;
    std::string text;
    // False for null, which decodes successfully but leaves the document without a root; the
    // lookups must therefore cope with an absent root.
    bool wantObject;
  } kCases[] = {
      {"empty object", "{}", true},
      {"object and a newline", "{}\n", true},
      {"blanks around", " \t\r\n{\"a\":1} \r\n\t", true},
      {"null", "null", false},
      {"null and blanks", " null\n", false},
      {"values of every kind", R"({"o":{"a":[1,-2.5e3,true,false,null,"s"]},"e":""})", true},
      {"integer beyond 64 bits", "{\"n\":" + kBigInteger + "}", true},
      {"negative integer beyond 64 bits", "{\"n\":-" + kBigInteger + ",\"s\":\"x\"}", true},
      {"2 to the 64th", R"({"n":18446744073709551616})", true},
      {"beyond 64 bits in an array", "{\"a\":[1," + kBigInteger + ",2]}", true},
      {"beyond 64 bits at depth 512",
       "{\"n\":" + kBigInteger + ",\"a\":" + repeated("[", 511) + repeated("]", 511) + "}", true},
      {"underflow is zero", R"({"n":1e-400})", true},
      {"largest double", R"({"n":1.7976931348623157e308})", true},
      {"nested to depth 512", nestedToDepth(512), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Result<StatusDocument> document = decodeStatusDocument(c.text);
    // Stops here on a failure, since the next line reads the value, which exists only in an ok
    // result.
    ASSERT_TRUE(document.ok()) << document.error().description;
    EXPECT_EQ(document.value().root().has_value(), c.wantObject);
  }
}

// Rows with a fixed want pin down three groups of messages: text that ends too early, a top-level
// value of the wrong kind, and nesting that is too deep. Repeating several faults with a big
// integer in front checks that the number does not alter the verdict: 1e400 is refused alone and
// also after it.
TEST(DecodeStatusDocument, RefusesEverythingElse) {
  // An empty want accepts any description: it is the reader's own.
  const struct Case {
    std::string name;
    // Held as std::string so that a NUL counts as content. The rows with one use the s suffix,
    // making "{}\0"s three characters long; a plain literal would be cut at the NUL and read as
    // the valid "{}".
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
    Result<StatusDocument> document = decodeStatusDocument(c.text);
    ASSERT_FALSE(document.ok());
    // Checked for each row, so that even a refusal whose wording is left open still tells the user
    // something.
    EXPECT_FALSE(document.error().description.empty());
    if (!c.want.empty()) {
      EXPECT_EQ(document.error().description, c.want);
    }
  }
}

// The key plays no part, only the value does. With a repeated key the last value decides before
// its kind is checked, so {"t":5,"t":"new"} gives "new" instead of an error about the number.
TEST(UpdateTimestampText, TakesTheStringOfAnEntry) {
  const struct Case {
    std::string name;
    std::string text;
    // No value means there was no entry to read, which is different from an entry holding an empty
    // string; the comparison below keeps the two apart.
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
    Result<StatusDocument> document = decodeStatusDocument(c.text);
    ASSERT_TRUE(document.ok()) << document.error().description;
    Result<std::optional<std::string>> text = updateTimestampText(document.value());
    ASSERT_TRUE(text.ok()) << text.error().description;
    EXPECT_EQ(text.value(), c.want);
  }
}

// Which entry is taken is deliberately left open, so callers cannot count on the first or the
// last.
TEST(UpdateTimestampText, TakesOneOfSeveralEntries) {
  Result<StatusDocument> document = decodeStatusDocument(R"({"a":"first","b":"second"})");
  ASSERT_TRUE(document.ok());
  Result<std::optional<std::string>> text = updateTimestampText(document.value());
  ASSERT_TRUE(text.ok());
  ASSERT_TRUE(text.value().has_value());
  EXPECT_TRUE(*text.value() == "first" || *text.value() == "second") << *text.value();
}

// Only the lookup refuses these texts; the decoder must accept them first. The last row mirrors
// the duplicate rule: in {"t":"old","t":7} the number comes later, so the earlier string does not
// rescue the entry.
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
    Result<StatusDocument> document = decodeStatusDocument(c.text);
    ASSERT_TRUE(document.ok()) << document.error().description;
    Result<std::optional<std::string>> text = updateTimestampText(document.value());
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().description, c.want);
  }
}

// Top-level members k0 to k19 holding numbers: enough to make the walk index the keys.
std::string manyNumbers() {
  std::string members;
  for (int i = 0; i < 20; ++i) {
    // Each member ends in a comma, giving "k0":0,"k1":1, and so on. The result is therefore not an
    // object body by itself: the caller must add the opening brace and at least one more member
    // after it.
    members += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  }
  return members;
}

// The certname is looked for one level down, inside top-level values that are objects; other
// top-level values are skipped, even an array that contains a matching record. A record without a
// status lets the search go on to the next top-level object, but inside one object a later
// duplicate replaces the earlier record entirely, so {"status":"old"} followed by {} ends as
// "disconnected". The last-one-wins rule holds for top-level keys, certnames and status keys
// alike.
TEST(AgentStatusOf, FindsTheStatusOfTheCertname) {
  const struct Case {
    std::string name;
    std::string text;
    // "disconnected" stands for every way of finding nothing, including a null document. A status
    // that is found comes back unchanged, even when empty or padded with blanks.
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
    Result<StatusDocument> document = decodeStatusDocument(c.text);
    ASSERT_TRUE(document.ok()) << document.error().description;
    Result<std::string> status = agentStatusOf(document.value(), "web.example");
    // Also proves that an overridden value of the wrong kind raises no error: a record of 5
    // followed by a proper object must give the object's status.
    ASSERT_TRUE(status.ok()) << status.error().description;
    EXPECT_EQ(status.value(), c.want);
  }
}

// The counterpart to skipping: a number beside the groups is passed over, but once the certname
// matches, its record must be an object and its status a string. An array is not searched for a
// record inside it. With duplicates, the kind of the last value is what gets reported.
TEST(AgentStatusOf, RefusesRecordsAndStatusesOfTheWrongKind) {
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
    Result<StatusDocument> document = decodeStatusDocument(c.text);
    ASSERT_TRUE(document.ok()) << document.error().description;
    Result<std::string> status = agentStatusOf(document.value(), "web.example");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().description, c.want);
  }
}

// Puts the wanted record after 10000 others, so the lookup has to get through the whole object.
TEST(AgentStatusOf, FindsTheLastOfManyClients) {
  std::string text = R"({"clients":{)";
  for (int i = 0; i < 10000; ++i) {
    // Every host gets its own status, s0 to s9999, so an answer taken from the wrong record would
    // show up in the comparison. The trailing comma is valid because web.example is appended after
    // the loop.
    text +=
        "\"host-" + std::to_string(i) + ".example\":{\"status\":\"s" + std::to_string(i) + "\"},";
  }
  text += R"("web.example":{"status":"connected"}},"count":10001})";
  Result<StatusDocument> document = decodeStatusDocument(text);
  ASSERT_TRUE(document.ok()) << document.error().description;
  Result<std::string> status = agentStatusOf(document.value(), "web.example");
  ASSERT_TRUE(status.ok()) << status.error().description;
  EXPECT_EQ(status.value(), "connected");
}

// Guards against a document whose contents are tied to the place where it was first built: the
// lookup runs on the new object, not on the one inside the result.
TEST(StatusDocument, StaysUsableAfterBeingMoved) {
  Result<StatusDocument> decoded = decodeStatusDocument(R"({"c":{"web.example":{"status":"up"}}})");
  ASSERT_TRUE(decoded.ok());
  // Calling value() on an rvalue lets the document be moved out; decoded must not be read after
  // this.
  StatusDocument document = std::move(decoded).value();
  Result<std::string> status = agentStatusOf(document, "web.example");
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value(), "up");
}

}  // namespace
