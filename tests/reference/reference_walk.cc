#include "tests/reference/reference_walk.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <utility>

namespace velmora {

namespace reference {

namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// Deeper texts are refused rather than risking the stack of any reader or writer involved.
constexpr std::size_t kMaxDepth = 512;
constexpr std::string_view kEndOfInput = "unexpected end of JSON input";
constexpr std::string_view kDisconnected = "disconnected";

bool isBlank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

std::string_view kindOf(const element& value) {
  switch (value.type()) {
    case element_type::OBJECT:
      return "an object";
    case element_type::ARRAY:
      return "an array";
    case element_type::STRING:
      return "a string";
    case element_type::INT64:
    case element_type::UINT64:
    case element_type::DOUBLE:
      return "a number";
    case element_type::BOOL:
      return "a boolean";
    case element_type::NULL_VALUE:
      return "null";
  }
  return "an unknown value";
}

// A reader callback that only tracks the nesting depth and records the first fault.
class DepthLimitedScan {
 public:
  using json = nlohmann::json;

  explicit DepthLimitedScan(std::size_t textSize) : textSize_(textSize) {}

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool key(json::string_t&) { return true; }
  bool start_object(std::size_t) { return enter(); }
  bool start_array(std::size_t) { return enter(); }
  bool end_object() { return leave(); }
  bool end_array() { return leave(); }
  bool parse_error(std::size_t position, const std::string&, const json::exception& fault) {
    // The reader counts the end of the input as one more character read: a fault found
    // there means the text stopped where it needed more.
    check_.outcome = position > textSize_ ? TextCheck::kEndsEarly : TextCheck::kInvalid;
    check_.description = fault.what();
    return false;
  }

  TextCheck result() && { return std::move(check_); }

 private:
  bool enter() {
    if (++depth_ <= kMaxDepth) {
      return true;
    }
    check_.outcome = TextCheck::kTooDeep;
    check_.description = simdjson::error_message(simdjson::DEPTH_ERROR);
    return false;
  }
  bool leave() {
    --depth_;
    return true;
  }

  std::size_t textSize_;
  std::size_t depth_ = 0;
  TextCheck check_{TextCheck::kValid, {}};
};

// simdjson reports a cut-off text as a structural or string fault; name it as such.
std::string describeFailure(std::string_view text, simdjson::error_code code) {
  switch (code) {
    case simdjson::TAPE_ERROR:
    case simdjson::STRING_ERROR:
    case simdjson::T_ATOM_ERROR:
    case simdjson::F_ATOM_ERROR:
    case simdjson::N_ATOM_ERROR:
    case simdjson::EMPTY:
    case simdjson::UNCLOSED_STRING:
    case simdjson::INCOMPLETE_ARRAY_OR_OBJECT:
      if (checkText(text).outcome == TextCheck::kEndsEarly) {
        return std::string(kEndOfInput);
      }
      break;
    default:
      break;
  }
  return simdjson::error_message(code);
}

// Parses a copy of text, as simdjson pads it.
simdjson::error_code parseInto(simdjson::dom::parser& parser, const std::string& text,
                               element& root) {
  const std::size_t capacity = std::max<std::size_t>(text.size(), 1);
  if (auto code = parser.allocate(capacity, kMaxDepth); code) {
    return code;
  }
  return parser.parse(text.data(), text.size(), true).get(root);
}

// The top-level object, or none for null; any other top-level value is refused.
Result<std::optional<object>> topLevelObject(const element& root) {
  if (root.type() == element_type::OBJECT) {
    return std::optional(root.get_object().value_unsafe());
  }
  if (root.type() == element_type::NULL_VALUE) {
    return std::optional<object>();
  }
  return Error{"cannot decode " + std::string(kindOf(root)) + " into a status document"};
}

// The valid JSON text, with every integer that 64 bits cannot hold written as the double it is.
std::string withBigIntegersAsDoubles(std::string_view text) {
  std::string out;
  bool inString = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (inString) {
      out.push_back(c);
      if (c == '\\' && i + 1 < text.size()) {
        out.push_back(text[i + 1]);
        i += 2;
        continue;
      }
      inString = c != '"';
      ++i;
      continue;
    }
    if (c == '"') {
      inString = true;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      out.push_back(c);
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() &&
           std::string_view("+-.0123456789eE").find(text[end]) != std::string_view::npos) {
      ++end;
    }
    const std::string token(text.substr(i, end - i));
    const bool integer = token.find_first_of(".eE") == std::string::npos;
    errno = 0;
    if (token.starts_with("-")) {
      (void)std::strtoll(token.c_str(), nullptr, 10);
    } else {
      (void)std::strtoull(token.c_str(), nullptr, 10);
    }
    if (integer && errno == ERANGE) {
      char rewritten[64];
      std::snprintf(rewritten, sizeof rewritten, "%.17g", std::strtod(token.c_str(), nullptr));
      out.append(rewritten);
    } else {
      out.append(token);
    }
    i = end;
  }
  return out;
}

// simdjson refuses integers beyond 64 bits, which are valid JSON. nlohmann reads them as
// doubles; its rewritten text then goes through simdjson so that one walker serves both.
Result<std::optional<object>> decodeExactly(std::string_view text, simdjson::dom::parser& parser) {
  // nlohmann would skip a byte-order mark and stop quietly at a NUL byte.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return Error{"invalid byte-order mark at the start of the JSON input"};
  }
  if (text.find('\0') != std::string_view::npos) {
    return Error{"invalid NUL byte in the JSON input"};
  }

  TextCheck check = checkText(text);
  if (check.outcome == TextCheck::kEndsEarly) {
    return Error{std::string(kEndOfInput)};
  }
  if (check.outcome != TextCheck::kValid) {
    return Error{std::move(check.description)};
  }

  // The check once had nlohmann rewrite the whole text here, which also sorted every object's
  // keys and dropped overridden duplicates, so that the walk visited the top-level members in
  // another order than for texts without such integers. The reference visits them in text
  // order throughout, as the walk's rule says: only the integers are rewritten, as doubles.
  const std::string canonical = withBigIntegersAsDoubles(text);
  element root;
  if (auto code = parseInto(parser, canonical, root); code) {
    return Error{simdjson::error_message(code)};
  }
  return topLevelObject(root);
}

Result<std::optional<object>> decodeTopLevel(const std::string& text,
                                             simdjson::dom::parser& parser) {
  element root;
  const simdjson::error_code code = parseInto(parser, text, root);
  // simdjson gives this one code both to malformed numbers and to valid ones it cannot hold.
  if (code == simdjson::NUMBER_ERROR) {
    return decodeExactly(text, parser);
  }
  if (code) {
    return Error{describeFailure(text, code)};
  }
  return topLevelObject(root);
}

// The last member named name: an earlier one with the same key is overridden by it.
std::optional<element> lastMemberNamed(const object& members, std::string_view name) {
  std::optional<element> found;
  for (auto it = members.begin(); it != members.end(); ++it) {
    if (it.key_equals(name)) {
      found = it.value();
    }
  }
  return found;
}

// Answers whether a top-level key occurs again after a given member, which makes that
// member an overridden duplicate. Few top-level members are scanned; many are indexed once.
class LaterDuplicates {
 public:
  explicit LaterDuplicates(const object& members)
      : members_(members), scanned_(members.size() <= kScanLimit) {}

  bool reappears(object::iterator member, std::size_t index) {
    const std::string_view key = member.key();
    if (scanned_) {
      for (++member; member != members_.end(); ++member) {
        if (member.key() == key) {
          return true;
        }
      }
      return false;
    }
    if (lastIndexOfKey_.empty()) {
      std::size_t i = 0;
      for (auto it = members_.begin(); it != members_.end(); ++it, ++i) {
        lastIndexOfKey_[it.key()] = i;
      }
    }
    return lastIndexOfKey_.at(key) != index;
  }

 private:
  static constexpr std::size_t kScanLimit = 16;
  const object& members_;
  bool scanned_;
  std::unordered_map<std::string_view, std::size_t> lastIndexOfKey_;
};

}  // namespace

TextCheck checkText(std::string_view text) {
  DepthLimitedScan scan(text.size());
  nlohmann::json::sax_parse(text.begin(), text.end(), &scan);
  return std::move(scan).result();
}

std::optional<simdjson::dom::object> StatusDocument::root() const { return root_; }

Result<StatusDocument> decodeStatusDocument(const std::string& text) {
  if (isBlank(text)) {
    return Error{std::string(kEndOfInput)};
  }
  auto parser = std::make_unique<simdjson::dom::parser>();
  Result<std::optional<object>> top = decodeTopLevel(text, *parser);
  if (!top.ok()) {
    return top.error();
  }
  StatusDocument document;
  document.parser_ = std::move(parser);
  document.root_ = top.value();
  return document;
}

Result<std::optional<std::string>> updateTimestampText(const StatusDocument& document) {
  const std::optional<object> root = document.root();
  if (!root) {
    return std::optional<std::string>();
  }
  // Any member may serve; the last one in the text is never overridden by a duplicate key.
  std::optional<element> last;
  for (auto it = root->begin(); it != root->end(); ++it) {
    last = it.value();
  }
  if (!last) {
    return std::optional<std::string>();
  }
  if (last->type() != element_type::STRING) {
    return Error{"update timestamp is " + std::string(kindOf(*last)) + ", not a string"};
  }
  return std::optional<std::string>(last->get_string().value_unsafe());
}

Result<std::string> agentStatusOf(const StatusDocument& document, std::string_view certname) {
  const std::optional<object> root = document.root();
  if (!root) {
    return std::string(kDisconnected);
  }
  LaterDuplicates duplicates(*root);
  std::size_t index = 0;
  for (auto it = root->begin(); it != root->end(); ++it, ++index) {
    const element value = it.value();
    if (value.type() != element_type::OBJECT) {
      continue;
    }
    const std::optional<element> record =
        lastMemberNamed(value.get_object().value_unsafe(), certname);
    if (!record || duplicates.reappears(it, index)) {
      continue;
    }
    if (record->type() != element_type::OBJECT) {
      return Error{"agent record of " + std::string(certname) + " is " +
                   std::string(kindOf(*record)) + ", not an object"};
    }
    const std::optional<element> status =
        lastMemberNamed(record->get_object().value_unsafe(), "status");
    if (!status) {
      continue;
    }
    if (status->type() != element_type::STRING) {
      return Error{"status of " + std::string(certname) + " is " + std::string(kindOf(*status)) +
                   ", not a string"};
    }
    return std::string(status->get_string().value_unsafe());
  }
  return std::string(kDisconnected);
}

}  // namespace reference

}  // namespace velmora
