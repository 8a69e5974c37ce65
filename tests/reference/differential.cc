#include "tests/reference/differential.h"

#include <cstdlib>
#include <optional>
#include <vector>

#include "check_velmora_host/base/padded_buffer.h"
#include "check_velmora_host/documents/registry_document.h"
#include "check_velmora_host/documents/registry_index.h"
#include "check_velmora_host/documents/update_document.h"
#include "tests/reference/reference_walk.h"
#include "tests/support/decode_failure_text.h"
#include "tests/support/padded_text.h"

namespace velmora {

namespace {

std::string shownFailure(const Error& failure) { return "failure \"" + failure.description + "\""; }

std::string shownFailure(const DecodeFailure& failure) {
  return "failure \"" + describe(failure) + "\"";
}

template <typename E>
std::string shown(const Result<std::string, E>& result) {
  return result.ok() ? "status \"" + result.value() + "\"" : shownFailure(result.error());
}

template <typename E>
std::string shown(const Result<std::optional<std::string>, E>& result) {
  if (!result.ok()) {
    return shownFailure(result.error());
  }
  return result.value() ? "timestamp \"" + *result.value() + "\"" : "no timestamp";
}

}  // namespace

std::string registryDifference(std::string_view text, std::span<const std::string> certnames,
                               const std::string& indexPath) {
  const Result<PaddedBuffer> buffer = paddedCopyOf(text);
  if (!buffer.ok()) {
    return "cannot copy the text: " + buffer.error().description;
  }
  const FileIdentity identity{1, 2, text.size(), 3, 4};
  const std::optional<StatusOf<DecodeFailure>> indexed =
      writeRegistryIndex(buffer.value(), indexPath, identity);
  if (!indexed) {
    return "cannot write an index at " + indexPath;
  }
  const StatusOf<DecodeFailure>& scanned = *indexed;
  const Result<reference::StatusDocument> document =
      reference::decodeStatusDocument(std::string(text));
  if (document.ok() != scanned.ok()) {
    return document.ok()
               ? "refused a text the reference decodes: " + describe(scanned.error())
               : "decoded a text the reference refuses (" + document.error().description + ")";
  }

  for (const std::string& certname : certnames) {
    const AgentStatus decoded = agentStatusOf(buffer.value(), certname);
    const std::optional<AgentStatus> looked = lookUpRegistryIndex(indexPath, identity, certname);
    if (!looked) {
      return "the index just written cannot be read";
    }
    // A text that does not decode gives every certname the decoder's failure.
    const Result<std::string> want = document.ok()
                                         ? reference::agentStatusOf(document.value(), certname)
                                         : Result<std::string>(Error{describe(scanned.error())});
    if (shown(decoded) != shown(want)) {
      return "for " + certname + " the decoder says " + shown(decoded) + ", the reference " +
             shown(want);
    }
    // Certnames with NUL bytes cannot come from a command line and are left out of the index.
    if (certname.find('\0') == std::string::npos && shown(*looked) != shown(want)) {
      return "for " + certname + " the index says " + shown(*looked) + ", the reference " +
             shown(want);
    }
  }
  return {};
}

std::string updateDifference(std::string_view text) {
  const Result<PaddedBuffer> buffer = paddedCopyOf(text);
  if (!buffer.ok()) {
    return "cannot copy the text: " + buffer.error().description;
  }
  const Result<std::optional<std::string>, DecodeFailure> got = updateTimestampText(buffer.value());
  const Result<reference::StatusDocument> document =
      reference::decodeStatusDocument(std::string(text));
  if (!document.ok()) {
    if (got.ok() || got.error().kind == DecodeFailure::Kind::kWrongKind) {
      return "decoded a text the reference refuses (" + document.error().description + ")";
    }
    return {};
  }
  const Result<std::optional<std::string>> want = reference::updateTimestampText(document.value());
  if (shown(got) != shown(want)) {
    return "the decoder says " + shown(got) + ", the reference " + shown(want);
  }
  return {};
}

std::optional<StatusOf<DecodeFailure>> writeRegistryIndex(const PaddedBuffer& text,
                                                          const std::string& indexPath,
                                                          const FileIdentity& identity) {
  std::unique_ptr<RegistryIndexWriter> index = RegistryIndexWriter::begin(indexPath, identity);
  if (index == nullptr) {
    return std::nullopt;
  }
  std::vector<std::uint32_t> overridden;
  StatusOf<DecodeFailure> scanned = scanRegistry(
      text, [&](std::string_view key, const AgentRecord& record) { index->add(key, record); },
      overridden);
  index->commit(scanned, overridden);
  return scanned;
}

const std::string& scratchIndexPath() {
  static const std::string path = [] {
    char pattern[] = "/tmp/velmora_scratch_index.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      std::abort();
    }
    return std::string(pattern) + "/daemon.json.index";
  }();
  return path;
}

}  // namespace velmora
