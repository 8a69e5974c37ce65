#pragma once

// What the two document readers share: simdjson's On-Demand reader, set up for the check's
// rules, and a walk that validates every value it passes. A text is decoded where it lies and
// checked whole, as a validating decoder would, but nothing is stored beyond what a reader
// keeps: no tree of the document is built.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "check_velmora_host/base/padded_buffer.h"
#include "check_velmora_host/base/result.h"
#include "check_velmora_host/base/run_clock.h"
#include "check_velmora_host/documents/decode_failure.h"
#include "simdjson.h"

namespace velmora {

// The JSON reader's own description of the failure with readerCode (DecodeFailure::readerCode).
std::string_view jsonReaderMessage(int readerCode);

// Whether readerCode is one of the JSON reader's failure codes.
bool isJsonReaderCode(int readerCode);

namespace json {

namespace od = simdjson::ondemand;
using simdjson::error_code;

// Containers nested deeper than this are refused, so that no walk risks its stack.
inline constexpr int kMaxDepth = 512;

// The kind of a value as failures name it.
JsonKind jsonKindOf(od::json_type type);

// A decode failure of kind with nothing more to tell.
DecodeFailure failureOf(DecodeFailure::Kind kind);

// The failure of a value, subject (of certname, where it has one), that is found instead of
// the kind the reader wants.
DecodeFailure wrongKind(DecodedSubject subject, JsonKind found, std::string_view certname = {});

// The kind of value, told by its first character; it is validated only when it is read.
od::json_type kindOf(od::value& value);

// Reads past value and everything in it, validating each part; depth is value's own depth,
// the top-level value's being 1.
error_code skipValue(od::value& value, int depth);

// The decoded text of a string value. A string without escapes is read where it lies.
error_code readString(od::value& value, std::string_view& text);

// The decoded text of a string value where it has no escapes, else nothing: the encoding and
// the escaping of control characters are checked before any value is read, so such a string
// is valid as it stands. The value is not read past.
std::optional<std::string_view> plainString(od::value& value);

// The decoded key of a member, read where it lies when it has no escapes.
error_code readKey(od::field& member, std::string_view& key);

// Calls visit(key, value, ordinal) for each member of members in text order, with its decoded
// key and its place among them; visit must read the whole value. Stops at the first failure.
template <typename Visit>
error_code forEachMember(od::object& members, Visit&& visit) {
  std::uint32_t ordinal = 0;
  for (auto found : members) {
    od::field member;
    std::string_view key;
    error_code code = std::move(found).get(member);
    if (!code) {
      code = readKey(member, key);
    }
    if (!code) {
      code = visit(key, member.value(), ordinal++);
    }
    if (code) {
      return code;
    }
  }
  return simdjson::SUCCESS;
}

// A document whose top level must be an object or null, read member by member.
class TopLevelReader {
 public:
  // Calls visit(key, value, ordinal) for each top-level member in text order; visit must read
  // the whole value (with skipValue where it wants nothing of it). Any other top-level value is
  // validated and then refused by its kind. Telling why a text does not decode asks budget.
  template <typename Visit>
  StatusOf<DecodeFailure> read(const PaddedBuffer& text, Visit&& visit, WorkBudget& budget);

 private:
  error_code start(const PaddedBuffer& text, od::document& document);
  error_code readOtherTopLevel(od::document& document, od::json_type type);
  StatusOf<DecodeFailure> readNull(const PaddedBuffer& text, od::document& document,
                                   WorkBudget& budget);
  StatusOf<DecodeFailure> finish(const PaddedBuffer& text, od::document& document, error_code code,
                                 od::json_type type, WorkBudget& budget);

  od::parser parser_;
};

template <typename Visit>
StatusOf<DecodeFailure> TopLevelReader::read(const PaddedBuffer& text, Visit&& visit,
                                             WorkBudget& budget) {
  od::document document;
  od::json_type type = od::json_type::null;
  error_code code = start(text, document);
  if (!code) {
    code = document.type().get(type);
  }
  od::object members;
  if (!code && type == od::json_type::object && !(code = document.get_object().get(members))) {
    code = forEachMember(members, visit);
  } else if (!code && type == od::json_type::null) {
    return readNull(text, document, budget);
  } else if (!code) {
    code = readOtherTopLevel(document, type);
  }
  return finish(text, document, code, type, budget);
}

}  // namespace json

// Makes simdjson's implementation for this processor the active one, with huge pages for its
// index of a text; once per process, before the first decode.
void prepareJsonReader();

}  // namespace velmora
