#pragma once

// URLs as the HTTP client requests them: checked, encoded, redirect targets resolved.

#include <string>
#include <string_view>

#include "check_velmora_host/base/result.h"
#include "check_velmora_host/http/fetch_failure.h"

namespace velmora {

// Checks an absolute URL and returns it as it will be requested: blanks and other bytes that
// may not stand in a URL percent-encoded, dot segments kept.
Result<std::string, UrlFault> parseRequestUrl(std::string_view text);

// Resolves a redirect's Location against the URL of the redirected request.
Result<std::string, UrlFault> resolveLocation(std::string_view base, std::string_view location);

// True when url's scheme is http or https, the only ones the check speaks.
bool hasWebScheme(std::string_view url);

// The scheme of an absolute URL in lower case ("https").
std::string schemeOf(std::string_view url);

// url with the password of its user information, if it has one, shown as "***"
// ("https://svc:***@host/"); any other text stays as it is.
std::string withoutPassword(std::string_view url);

// The Referer that a request to `to` carries after a redirect from `from`: from without its
// fragment and user information, or empty when the redirect leads from https to plain http.
std::string refererFor(std::string_view from, std::string_view to);

}  // namespace velmora
