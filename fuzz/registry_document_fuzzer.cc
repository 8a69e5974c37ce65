// Decodes the input as the agent registry's answer and looks a certname up in it.
//
// Input: if the first line ends in a line feed, that line is the certname and the rest is the
// document; otherwise the whole input is the document and the certname is a fixed one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "check_velmora_host/status_document.h"

namespace {

constexpr std::string_view kDefaultCertname = "web1.example.com";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string_view certname = kDefaultCertname;
  if (const std::size_t lineFeed = text.find('\n'); lineFeed != std::string_view::npos) {
    certname = text.substr(0, lineFeed);
    text.remove_prefix(lineFeed + 1);
  }

  const Result<StatusDocument> document = decodeStatusDocument(std::string(text));
  if (!document.ok()) {
    return 0;
  }
  if (!nlohmann::json::accept(text.begin(), text.end())) {
    std::abort();
  }
  const Result<std::string> status = agentStatusOf(document.value(), certname);
  // A status found must be a string the document holds; the decoded form is escape-free, so
  // look for it among the reader's own string values.
  if (status.ok() && status.value() != "disconnected" && !status.value().empty()) {
    const nlohmann::json parsed = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    bool found = false;
    // The records that can hold it sit two levels down: top-level object, certname, "status".
    for (const auto& group : parsed) {
      if (!group.is_object() || !group.contains(std::string(certname))) {
        continue;
      }
      const auto& record = group.at(std::string(certname));
      if (record.is_object() && record.contains("status") && record.at("status").is_string() &&
          record.at("status").get_ref<const std::string&>() == status.value()) {
        found = true;
      }
    }
    if (!found) {
      std::abort();
    }
  }
  return 0;
}
