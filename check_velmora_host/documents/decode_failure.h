#pragma once

// Why a service's answer did not decode into what the check reads from it.

#include <cstdint>
#include <string>

namespace velmora {

// The kinds of JSON value, as failures name them.
enum class JsonKind : std::uint8_t { kObject, kArray, kString, kNumber, kBoolean, kNull };

// What a value of the wrong kind was meant to be.
enum class DecodedSubject : std::uint8_t {
  kUpdateTimestamp,  // the update service's entry: a string
  kAgentRecord,      // a certname's record in the registry: an object
  kAgentStatus,      // the "status" of a certname's record: a string
};

// A decode that failed, with what the run needs to say why.
struct DecodeFailure {
  enum class Kind : std::uint8_t {
    kEndOfInput,          // the text is empty or stops short
    kOutOfMemory,         // a buffer of the reader could not be had
    kMalformed,           // readerCode names the JSON reader's own description
    kNotAStatusDocument,  // the top-level value is found, neither an object nor null
    kWrongKind,           // subject (of certname, where it has one) is found
    kNoTimeLeft,          // the run's time ran out before the decode ended
  };
  Kind kind = Kind::kMalformed;
  int readerCode = 0;
  JsonKind found = JsonKind::kNull;
  DecodedSubject subject = DecodedSubject::kUpdateTimestamp;
  std::string certname;

  bool operator==(const DecodeFailure&) const = default;
};

}  // namespace velmora
