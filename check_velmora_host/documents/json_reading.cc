#include "check_velmora_host/documents/json_reading.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

#include "check_velmora_host/documents/json_end_scan.h"

namespace velmora {

namespace json {

namespace {

static_assert(kDecodePadding >= simdjson::SIMDJSON_PADDING,
              "buffers must leave simdjson the room it reads beyond a text");

// text without the blanks JSON allows around a value.
std::string_view withoutBlanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r";
  const std::size_t start = text.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) {
    return {};
  }
  return text.substr(start, text.find_last_not_of(kBlanks) + 1 - start);
}

// simdjson's active implementation (the one this CPU runs best), with one change: the index
// of structural characters it allocates for a text, about as large as the text, is advised to
// take huge pages, since faulting it in page by page costs more than the whole parse. This
// reaches into simdjson's internal parser interface, as of simdjson 3.0.1: check it again when
// the library is upgraded.
class HugePageImplementation final : public simdjson::implementation {
 public:
  explicit HugePageImplementation(const simdjson::implementation* inner)
      : simdjson::implementation(inner->name(), inner->description(),
                                 inner->required_instruction_sets()),
        inner_(inner) {}

  error_code create_dom_parser_implementation(
      std::size_t capacity, std::size_t maxDepth,
      std::unique_ptr<simdjson::internal::dom_parser_implementation>& made) const noexcept final {
    const error_code code = inner_->create_dom_parser_implementation(capacity, maxDepth, made);
    if (!code && made) {
      adviseHugePages(made->structural_indexes.get(), capacity * sizeof(std::uint32_t));
    }
    return code;
  }
  error_code minify(const std::uint8_t* text, std::size_t length, std::uint8_t* out,
                    std::size_t& outLength) const noexcept final {
    return inner_->minify(text, length, out, outLength);
  }
  bool validate_utf8(const char* text, std::size_t length) const noexcept final {
    return inner_->validate_utf8(text, length);
  }

 private:
  const simdjson::implementation* inner_;
};

void useHugePagesForStructuralIndexes() {
  // simdjson starts with a placeholder that picks the best implementation at its first use and
  // puts it in its own place, which would drop a wrapper around the placeholder after the first
  // parse. Asking for its name makes it pick now, so that the wrapper wraps the one it picked.
  (void)simdjson::get_active_implementation()->name();
  static const HugePageImplementation implementation(simdjson::get_active_implementation());
  simdjson::get_active_implementation() = &implementation;
}

}  // namespace

JsonKind jsonKindOf(od::json_type type) {
  switch (type) {
    case od::json_type::object:
      return JsonKind::kObject;
    case od::json_type::array:
      return JsonKind::kArray;
    case od::json_type::string:
      return JsonKind::kString;
    case od::json_type::number:
      return JsonKind::kNumber;
    case od::json_type::boolean:
      return JsonKind::kBoolean;
    case od::json_type::null:
      break;
  }
  return JsonKind::kNull;
}

DecodeFailure failureOf(DecodeFailure::Kind kind) {
  DecodeFailure failure;
  failure.kind = kind;
  return failure;
}

DecodeFailure wrongKind(DecodedSubject subject, JsonKind found, std::string_view certname) {
  DecodeFailure failure = failureOf(DecodeFailure::Kind::kWrongKind);
  failure.subject = subject;
  failure.found = found;
  failure.certname.assign(certname);
  return failure;
}

od::json_type kindOf(od::value& value) {
  switch (value.raw_json_token().front()) {
    case '{':
      return od::json_type::object;
    case '[':
      return od::json_type::array;
    case '"':
      return od::json_type::string;
    case 't':
    case 'f':
      return od::json_type::boolean;
    case 'n':
      return od::json_type::null;
    default:
      return od::json_type::number;
  }
}

std::optional<std::string_view> plainString(od::value& value) {
  std::string_view token = value.raw_json_token();
  // The token runs to the next structural character: blanks after the string belong to it.
  const std::size_t end = token.find_last_of('"');
  if (end == 0 || end == std::string_view::npos || token.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  return token.substr(1, end - 1);
}

error_code skipValue(od::value& value, int depth) {
  switch (kindOf(value)) {
    case od::json_type::object: {
      if (depth > kMaxDepth) {
        return simdjson::DEPTH_ERROR;
      }
      od::object members;
      if (error_code code = value.get_object().get(members)) {
        return code;
      }
      return forEachMember(members, [&](std::string_view, od::value& member, std::uint32_t) {
        return skipValue(member, depth + 1);
      });
    }
    case od::json_type::array: {
      if (depth > kMaxDepth) {
        return simdjson::DEPTH_ERROR;
      }
      od::array elements;
      if (error_code code = value.get_array().get(elements)) {
        return code;
      }
      for (auto found : elements) {
        od::value element;
        error_code code = found.get(element);
        if (!code) {
          code = skipValue(element, depth + 1);
        }
        if (code) {
          return code;
        }
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::string: {
      // A string without escapes is valid as it stands: read past it without decoding it.
      if (value.raw_json_token().find('\\') == std::string_view::npos) {
        od::raw_json_string raw;
        return value.get_raw_json_string().get(raw);
      }
      std::string_view text;
      return value.get_string().get(text);
    }
    case od::json_type::number: {
      // Every number is a double, whatever its written form: integers beyond 64 bits too.
      double number;
      return value.get_double().get(number);
    }
    case od::json_type::boolean: {
      bool truth;
      return value.get_bool().get(truth);
    }
    case od::json_type::null: {
      bool null = false;
      const error_code code = value.is_null().get(null);
      return code ? code : null ? simdjson::SUCCESS : simdjson::N_ATOM_ERROR;
    }
  }
  return simdjson::INCORRECT_TYPE;
}

error_code readString(od::value& value, std::string_view& text) {
  if (const std::optional<std::string_view> plain = plainString(value)) {
    text = *plain;
    // Read past it all the same: a value left unread is skipped without checking what follows.
    od::raw_json_string raw;
    return value.get_raw_json_string().get(raw);
  }
  return value.get_string().get(text);
}

error_code readKey(od::field& member, std::string_view& key) {
  const char* begin = member.key().raw();
  // The key is closed by a quote before the colon that follows it, which simdjson has found.
  const auto* quote = static_cast<const char*>(::rawmemchr(begin, '"'));
  const auto length = static_cast<std::size_t>(quote - begin);
  if (std::memchr(begin, '\\', length) == nullptr) {
    key = std::string_view(begin, length);
    return simdjson::SUCCESS;
  }
  return member.unescaped_key().get(key);
}

error_code TopLevelReader::start(const PaddedBuffer& text, od::document& document) {
  if (withoutBlanks(text.view()).empty()) {
    return simdjson::EMPTY;
  }
  const simdjson::padded_string_view view(text.data(), text.size(),
                                          text.capacity() + kDecodePadding);
  return parser_.iterate(view).get(document);
}

error_code TopLevelReader::readOtherTopLevel(od::document& document, od::json_type type) {
  switch (type) {
    case od::json_type::array: {
      od::value value;
      if (error_code code = document.get_value().get(value)) {
        return code;
      }
      return skipValue(value, 1);
    }
    case od::json_type::string: {
      std::string_view string;
      return document.get_string().get(string);
    }
    case od::json_type::number: {
      double number;
      return document.get_double().get(number);
    }
    case od::json_type::boolean: {
      bool truth;
      return document.get_bool().get(truth);
    }
    case od::json_type::object:
    case od::json_type::null:
      break;
  }
  return simdjson::INCORRECT_TYPE;
}

StatusOf<DecodeFailure> TopLevelReader::readNull(const PaddedBuffer& text, od::document& document,
                                                 WorkBudget& budget) {
  // simdjson 3.0.1 refuses a top-level null followed by blanks, valid as that is: a text that
  // is null alone needs no parser anyway.
  if (withoutBlanks(text.view()) == "null") {
    return okStatus();
  }
  return finish(text, document, simdjson::N_ATOM_ERROR, od::json_type::null, budget);
}

StatusOf<DecodeFailure> TopLevelReader::finish(const PaddedBuffer& text, od::document& document,
                                               error_code code, od::json_type type,
                                               WorkBudget& budget) {
  const char* rest = nullptr;
  if (!code && document.current_location().get(rest) == simdjson::SUCCESS) {
    code = simdjson::TRAILING_CONTENT;
  }
  if (code) {
    if (code == simdjson::MEMALLOC) {
      return failureOf(DecodeFailure::Kind::kOutOfMemory);
    }
    // simdjson names a text that stops short by the structure it left open; say so plainly.
    if (code == simdjson::EMPTY) {
      return failureOf(DecodeFailure::Kind::kEndOfInput);
    }
    switch (scanToTheEnd(text.view(), kMaxDepth, budget)) {
      case TextEnd::kEndsEarly:
        return failureOf(DecodeFailure::Kind::kEndOfInput);
      case TextEnd::kNoTimeLeft:
        return failureOf(DecodeFailure::Kind::kNoTimeLeft);
      case TextEnd::kGoesWrong:
      case TextEnd::kWhole:
        break;
    }
    DecodeFailure failure = failureOf(DecodeFailure::Kind::kMalformed);
    failure.readerCode = code;
    return failure;
  }
  if (type != od::json_type::object && type != od::json_type::null) {
    DecodeFailure failure = failureOf(DecodeFailure::Kind::kNotAStatusDocument);
    failure.found = jsonKindOf(type);
    return failure;
  }
  return okStatus();
}

}  // namespace json

void prepareJsonReader() { json::useHugePagesForStructuralIndexes(); }

std::string_view jsonReaderMessage(int readerCode) {
  // simdjson indexes its table of messages with the code unchecked.
  if (!isJsonReaderCode(readerCode)) {
    return simdjson::error_message(simdjson::UNEXPECTED_ERROR);
  }
  return simdjson::error_message(static_cast<simdjson::error_code>(readerCode));
}

bool isJsonReaderCode(int readerCode) {
  return readerCode > simdjson::SUCCESS && readerCode < simdjson::NUM_ERROR_CODES;
}

}  // namespace velmora
