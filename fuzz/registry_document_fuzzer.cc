// Decodes the input as the agent registry's answer, alone and writing its index, and looks
// certnames up in the index, comparing each answer with the reference walk's.
//
// Input: if the first line ends in a line feed, that line is the certname and the rest is the
// document; otherwise the whole input is the document and the certname is a fixed one. The
// certname is asked as it stands and in upper case. The document is also decoded as it arrives,
// cut at places drawn from it, which must say the same.
#include <algorithm>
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
  // The decode as the answer arrives takes it cut at a few places drawn from the input itself,
  // so that each input is cut the same way every time it is run.
  std::vector<std::size_t> cuts;
  std::uint64_t draw = size * 0x9E3779B97F4A7C15ULL;
  for (std::size_t i = 0; i < 4 && i < text.size(); ++i) {
    draw = (draw ^ static_cast<unsigned char>(text[text.size() - 1 - i])) * 0x100000001B3ULL;
    cuts.push_back(static_cast<std::size_t>(draw % (text.size() + 1)));
  }
  std::sort(cuts.begin(), cuts.end());
  const RegistryComparison comparison = compareRegistry(text, certnames, cuts);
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
