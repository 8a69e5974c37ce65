#pragma once

// Decode failures in the words the check reports them with, so that tests, fuzz targets and
// benchmarks can show them and compare them with the texts of the reference decoder.

#include <string>
#include <string_view>

#include "check_velmora_host/documents/decode_failure.h"
#include "check_velmora_host/documents/json_reading.h"

namespace velmora {

// How a failure names a kind: "an object", "a number", ...
inline std::string_view kindWords(JsonKind kind) {
  switch (kind) {
    case JsonKind::kObject:
      return "an object";
    case JsonKind::kArray:
      return "an array";
    case JsonKind::kString:
      return "a string";
    case JsonKind::kNumber:
      return "a number";
    case JsonKind::kBoolean:
      return "a boolean";
    case JsonKind::kNull:
      return "null";
  }
  return "an unknown value";
}

// The description of failure that follows "UNKNOWN: " in the check's line.
inline std::string describe(const DecodeFailure& failure) {
  switch (failure.kind) {
    case DecodeFailure::Kind::kEndOfInput:
      return "unexpected end of JSON input";
    case DecodeFailure::Kind::kOutOfMemory:
      return "out of memory";
    case DecodeFailure::Kind::kMalformed:
      return std::string(jsonReaderMessage(failure.readerCode));
    case DecodeFailure::Kind::kNotAStatusDocument:
      return "cannot decode " + std::string(kindWords(failure.found)) + " into a status document";
    case DecodeFailure::Kind::kWrongKind:
      break;
  }
  std::string subject;
  std::string_view wanted = "a string";
  switch (failure.subject) {
    case DecodedSubject::kUpdateTimestamp:
      subject = "update timestamp";
      break;
    case DecodedSubject::kAgentRecord:
      subject = "agent record of " + failure.certname;
      wanted = "an object";
      break;
    case DecodedSubject::kAgentStatus:
      subject = "status of " + failure.certname;
      break;
  }
  return subject + " is " + std::string(kindWords(failure.found)) + ", not " + std::string(wanted);
}

}  // namespace velmora
