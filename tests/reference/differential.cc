#include "tests/reference/differential.h"

#include <optional>
#include <utility>
#include <vector>

#include "check_velmora_host/base/padded_buffer.h"
#include "check_velmora_host/base/quoted_text.h"
#include "check_velmora_host/documents/update_document.h"
#include "check_velmora_host/run/wording.h"
#include "tests/reference/reference_walk.h"
#include "tests/support/anonymous_file.h"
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

RegistryComparison compareRegistry(std::string_view text, std::span<const std::string> certnames) {
  RegistryComparison comparison;
  const std::optional<PaddedBuffer> buffer = paddedCopyOf(text);
  if (!buffer) {
    comparison.difference = "cannot copy the text";
    return comparison;
  }
  const Result<reference::StatusDocument> document =
      reference::decodeStatusDocument(std::string(text));
  const FileIdentity identity{1, 2, text.size(), 3, 4, 5, 6};
  for (const std::string& certname : certnames) {
    std::string& difference = comparison.difference;
    const AgentStatus decoded = resolveAgentStatus(buffer.value(), certname);
    if (document.ok() ==
        (!decoded.ok() && decoded.error().kind != DecodeFailure::Kind::kWrongKind)) {
      difference = document.ok() ? "refused a text the reference decodes: " + shown(decoded)
                                 : "decoded a text the reference refuses (" +
                                       document.error().description + ")";
      return comparison;
    }
    // A text that does not decode gives every certname the decoder's failure. Of a status the
    // check keeps as much as a line quotes.
    const auto referenceStatus = [&] {
      Result<std::string> status = reference::agentStatusOf(document.value(), certname);
      if (status.ok()) {
        status = std::string(keptForQuoting(status.value()));
      }
      return status;
    };
    const std::string want = document.ok() ? shown(referenceStatus()) : shown(decoded);
    const std::optional<WrittenIndex> index =
        writeRegistryIndex(buffer.value(), certname, identity);
    if (!index) {
      difference = "cannot make an anonymous file for the index";
      return comparison;
    }
    if (!index->resolved.indexComplete) {
      difference = "the index was not written whole";
      return comparison;
    }
    const std::optional<AgentStatus> looked =
        lookUpAgentStatus(index->file.get(), identity, certname);
    // Certnames with NUL bytes cannot come from a command line and are left out of the index.
    const bool indexed = certname.find('\0') == std::string::npos;
    if (looked.has_value() != indexed) {
      difference = indexed ? "the index just written cannot be read"
                           : "the index answers for a certname with a NUL byte";
      return comparison;
    }
    std::vector<std::pair<std::string_view, const AgentStatus*>> ways = {
        {"the decoder", &decoded}, {"the decoder writing the index", &index->resolved.status}};
    if (looked) {
      ways.emplace_back("the index", &*looked);
    }
    for (const auto& [way, got] : ways) {
      if (shown(*got) != want) {
        difference = "for " + certname + " " + std::string(way) + " says " + shown(*got) +
                     ", the reference " + want;
        return comparison;
      }
    }
    ++comparison.certnamesCompared;
  }
  return comparison;
}

std::string updateDifference(std::string_view text) {
  const std::optional<PaddedBuffer> buffer = paddedCopyOf(text);
  if (!buffer) {
    return "cannot copy the text";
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

std::optional<WrittenIndex> writeRegistryIndex(const PaddedBuffer& text, std::string_view certname,
                                               const FileIdentity& identity) {
  FileDescriptor file = anonymousFile();
  if (!file.valid()) {
    return std::nullopt;
  }
  IndexedStatus resolved = resolveAgentStatus(text, certname, IndexOutput{file.get(), identity});
  return WrittenIndex{std::move(file), std::move(resolved)};
}

}  // namespace velmora
