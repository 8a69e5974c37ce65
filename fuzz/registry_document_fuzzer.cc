// Decodes the input as the agent registry's answer, alone and writing its index, and looks
// certnames up in the index, comparing each answer with the reference walk's.
//
// Input: if the first line ends in a line feed, that line is the certname and the rest is the
// document; otherwise the whole input is the document and the certname is a fixed one. The
// certname is asked as it stands and in upper case.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tests/reference/differential.h"

namespace velmora {

namespace {

constexpr std::string_view kDefaultCertname = "web1.example.com";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string certname(kDefaultCertname);
  if (const std::size_t lineFeed = text.find('\n'); lineFeed != std::string_view::npos) {
    certname = text.substr(0, lineFeed);
    text.remove_prefix(lineFeed + 1);
  }
  std::string upper = certname;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  const std::vector<std::string> certnames = {certname, upper};
  const RegistryComparison comparison = compareRegistry(text, certnames);
  if (!comparison.difference.empty()) {
    std::fprintf(stderr, "%s\n", comparison.difference.c_str());
    std::abort();
  }
  if (comparison.certnamesCompared != certnames.size()) {
    std::fprintf(stderr, "compared %zu certnames of %zu\n", comparison.certnamesCompared,
                 certnames.size());
    std::abort();
  }
  return 0;
}

}  // namespace velmora
