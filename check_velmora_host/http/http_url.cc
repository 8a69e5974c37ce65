#include "check_velmora_host/http/http_url.h"

#include <curl/curl.h>

#include <memory>
#include <optional>

#include "check_velmora_host/base/ascii.h"

namespace velmora {

namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

UrlFault urlFault(UrlFault::Kind kind, std::string detail = {}) {
  return UrlFault{kind, std::move(detail)};
}

// libcurl's parser takes "%zz" as it stands and gives no reason for a control character,
// so both are checked here first. A query may hold stray "%" signs.
std::optional<UrlFault> syntaxFault(std::string_view text) {
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) {
      return urlFault(UrlFault::Kind::kControlCharacter);
    }
  }
  const std::size_t queryStart = text.find('?');
  const std::size_t queryEnd =
      text.find('#', queryStart == std::string_view::npos ? 0 : queryStart);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      continue;
    }
    if (queryStart != std::string_view::npos && i > queryStart &&
        (queryEnd == std::string_view::npos || i < queryEnd)) {
      continue;
    }
    if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) {
      return urlFault(UrlFault::Kind::kBadEscape, std::string(text.substr(i, 3)));
    }
  }
  return std::nullopt;
}

// The scheme of a URL reference (RFC 3986: a letter, then letters, digits, "+", "-", "."
// up to a colon), or nothing for a relative reference.
std::optional<std::string> referenceScheme(std::string_view reference) {
  if (reference.empty() || !isAsciiLetter(reference[0])) {
    return std::nullopt;
  }
  for (std::size_t i = 1; i < reference.size(); ++i) {
    const char c = reference[i];
    if (c == ':') {
      std::string scheme(reference.substr(0, i));
      for (char& s : scheme) {
        s = toLowerAscii(s);
      }
      return scheme;
    }
    if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '+' && c != '-' && c != '.') {
      break;
    }
  }
  return std::nullopt;
}

constexpr unsigned kParseFlags =
    CURLU_PATH_AS_IS | CURLU_ALLOW_SPACE | CURLU_URLENCODE | CURLU_NON_SUPPORT_SCHEME;

Result<std::string, UrlFault> urlText(const UrlHandle& url) {
  char* text = nullptr;
  const CURLUcode rc = curl_url_get(url.get(), CURLUPART_URL, &text, 0);
  if (rc != CURLUE_OK) {
    return urlFault(UrlFault::Kind::kLibraryText, curl_url_strerror(rc));
  }
  std::string result(text);
  curl_free(text);
  return result;
}

Result<UrlHandle, UrlFault> parsed(std::string_view text) {
  UrlHandle url(curl_url());
  if (!url) {
    return urlFault(UrlFault::Kind::kOutOfMemory);
  }
  const CURLUcode rc =
      curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), kParseFlags);
  if (rc != CURLUE_OK) {
    return urlFault(UrlFault::Kind::kLibraryText, curl_url_strerror(rc));
  }
  return url;
}

}  // namespace

Result<std::string, UrlFault> parseRequestUrl(std::string_view text) {
  if (std::optional<UrlFault> fault = syntaxFault(text)) {
    return *fault;
  }
  Result<UrlHandle, UrlFault> url = parsed(text);
  if (!url.ok()) {
    return url.error();
  }
  return urlText(url.value());
}

Result<std::string, UrlFault> resolveLocation(std::string_view base, std::string_view location) {
  if (std::optional<UrlFault> fault = syntaxFault(location)) {
    return *fault;
  }
  if (std::optional<std::string> scheme = referenceScheme(location)) {
    if (*scheme != "http" && *scheme != "https") {
      return urlFault(UrlFault::Kind::kUnsupportedScheme, *scheme);
    }
  }
  // A reference that is only a fragment names the base itself, which libcurl gets wrong.
  if (location.starts_with("#")) {
    return parseRequestUrl(base.substr(0, base.find('#')));
  }
  Result<UrlHandle, UrlFault> url = parsed(base);
  if (!url.ok()) {
    return url.error();
  }
  const CURLUcode rc =
      curl_url_set(url.value().get(), CURLUPART_URL, std::string(location).c_str(), kParseFlags);
  if (rc != CURLUE_OK) {
    return urlFault(UrlFault::Kind::kLibraryText, curl_url_strerror(rc));
  }
  return urlText(url.value());
}

std::string schemeOf(std::string_view url) { return referenceScheme(url).value_or(""); }

bool hasWebScheme(std::string_view url) {
  const std::string scheme = schemeOf(url);
  return scheme == "http" || scheme == "https";
}

std::string withoutPassword(std::string_view url) {
  const std::size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string_view::npos) {
    return std::string(url);
  }
  const std::size_t authorityStart = schemeEnd + 3;
  const std::size_t authorityEnd = url.find_first_of("/?#", authorityStart);
  const std::string_view authority = url.substr(authorityStart, authorityEnd - authorityStart);
  const std::size_t at = authority.rfind('@');
  const std::size_t colon = authority.substr(0, at).find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos) {
    return std::string(url);
  }
  std::string shown(url.substr(0, authorityStart + colon + 1));
  shown.append("***").append(url.substr(authorityStart + at));
  return shown;
}

std::string refererFor(std::string_view from, std::string_view to) {
  if (schemeOf(from) == "https" && schemeOf(to) == "http") {
    return {};
  }
  Result<UrlHandle, UrlFault> url = parsed(from);
  if (!url.ok()) {
    return {};
  }
  curl_url_set(url.value().get(), CURLUPART_FRAGMENT, nullptr, 0);
  curl_url_set(url.value().get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(url.value().get(), CURLUPART_PASSWORD, nullptr, 0);
  Result<std::string, UrlFault> text = urlText(url.value());
  return text.ok() ? text.value() : std::string();
}

}  // namespace velmora
