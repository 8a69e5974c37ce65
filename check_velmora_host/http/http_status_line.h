#pragma once

// The status line of an HTTP answer, read into its code and the status text the check reports.

#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The code of an answer and its status text as the check reports it ("204 No Content").
struct StatusLine {
  int code = 0;
  std::string text;
};

// Reads a status line as libcurl hands it over ("HTTP/1.1 204 No Content\r\n"): over HTTP/1.x
// the text is what the server wrote after the version, leading blanks dropped; over HTTP/2 and
// later, which carry no phrase, it is the code, a blank and the standard reason phrase.
std::optional<StatusLine> parseStatusLine(std::string_view line);

// The standard reason phrase of an HTTP status code, empty for a code without one.
std::string_view standardReasonPhrase(int code);

}  // namespace velmora
