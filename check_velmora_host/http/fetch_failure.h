#pragma once

// Why a fetch produced no body, as kinds with their details: the HTTP client says what
// happened, the run words it. Only libcurl's and zlib's own words travel as text.

#include <cstdint>
#include <string>
#include <utility>

#include "check_velmora_host/base/own_trouble.h"

namespace velmora {

// Why a URL, requested or named by a redirect, could not be taken as it stands.
struct UrlFault {
  enum class Kind : std::uint8_t {
    kControlCharacter,   // a control byte in it
    kBadEscape,          // detail: the "%" and the up to two bytes after it
    kUnsupportedScheme,  // detail: the scheme, in lower case
    kLibraryText,        // detail: libcurl's own words
    kOutOfMemory,
  };
  Kind kind = Kind::kLibraryText;
  std::string detail;

  bool operator==(const UrlFault&) const = default;
};

// Why a gzip-encoded body did not inflate.
struct GzipFault {
  enum class Kind : std::uint8_t {
    kCannotStart,    // the decompressor could not be set up
    kAlreadyFailed,  // more of a stream that had failed
    kCannotReset,    // a further member could not start
    kDamaged,        // the stream does not inflate
    kCut,            // the stream ended inside a member
  };
  Kind kind = Kind::kDamaged;
  std::string zlibText;  // zlib's own words for it, where it gave some

  bool operator==(const GzipFault&) const = default;
};

// What went wrong at one step of a fetch.
struct FetchCause {
  enum class Kind : std::uint8_t {
    kLibraryText,         // detail: libcurl's own words
    kUrl,                 // url: why the URL could not be taken
    kNoClient,            // no HTTP client could be made
    kClientOption,        // number: the option libcurl refused; detail: its words for it
    kNoAnswerInTime,      // number: the seconds a fetch may take
    kMalformedResponse,   // the answer ended before its headers did
    kLocationMissing,     // number: the status code of a redirect without a usable Location
    kLocationUnreadable,  // detail: the Location as sent; url: why it could not be taken
    kTooManyRedirects,    // number: the requests a fetch may make
    kUnexpectedEof,       // the body ended before its announced end
    kBodyTooLarge,        // the body passed the bound of its service
    kGzip,                // gzip: why the body did not inflate
    kOutOfMemory,         // a buffer of the body could not grow
    kStatusText,          // detail: the status text of an answer other than 200
  };
  Kind kind = Kind::kLibraryText;
  std::string detail;
  long number = 0;
  UrlFault url;
  GzipFault gzip;

  bool operator==(const FetchCause&) const = default;
};

// A cause of kind, with its words or its number where it has them.
inline FetchCause fetchCause(FetchCause::Kind kind, std::string detail = {}, long number = 0) {
  FetchCause cause;
  cause.kind = kind;
  cause.detail = std::move(detail);
  cause.number = number;
  return cause;
}

// A cause that is a URL that could not be taken.
inline FetchCause urlCause(UrlFault fault) {
  FetchCause cause = fetchCause(FetchCause::Kind::kUrl);
  cause.url = std::move(fault);
  return cause;
}

// Why a fetch produced no body: the step that failed, the URL it was at and the cause.
struct FetchFailure {
  enum class Step : std::uint8_t {
    kRequest,     // no request could be made from url
    kExchange,    // connecting, TLS, protocol or redirects failed at url
    kNoTimeLeft,  // the run's time limit ended the fetch before url answered
    kStatus,      // the final answer was not 200 (cause kStatusText)
    kBody,        // reading or inflating the body failed
  };
  Step step = Step::kExchange;
  std::string url;
  FetchCause cause;
  // Where the cause was the process's own (no descriptor for a socket, no thread for a name
  // lookup), not the service's.
  OwnTrouble ownTrouble = OwnTrouble::kNone;

  bool operator==(const FetchFailure&) const = default;
};

}  // namespace velmora
