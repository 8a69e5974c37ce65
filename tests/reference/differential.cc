#include "tests/reference/differential.h"

#include <cstdlib>
#include <optional>
#include <vector>

#include "check_velmora_host/base/padded_buffer.h"
#include "check_velmora_host/cache/agent_cache.h"
#include "check_velmora_host/cache/real_cache_directory.h"
#include "check_velmora_host/documents/registry_document.h"
#include "check_velmora_host/documents/registry_index.h"
#include "check_velmora_host/documents/update_document.h"
#include "tests/reference/reference_walk.h"

namespace velmora {

namespace {

std::string shown(const Result<std::string>& result) {
  return result.ok() ? "status \"" + result.value() + "\""
                     : "failure \"" + result.error().description + "\"";
}

std::string shown(const Result<std::optional<std::string>>& result) {
  if (!result.ok()) {
    return "failure \"" + result.error().description + "\"";
  }
  return result.value() ? "timestamp \"" + *result.value() + "\"" : "no timestamp";
}

// The cache directory of indexPath, where that is an index file's path there.
std::optional<RealCacheDirectory> directoryOfIndex(const std::string& indexPath) {
  const std::string name = kAgentIndexFileName;
  if (!indexPath.ends_with("/" + name)) {
    return std::nullopt;
  }
  Result<RealCacheDirectory, FileFailure> directory =
      RealCacheDirectory::open(indexPath.substr(0, indexPath.size() - name.size()), "");
  if (!directory.ok()) {
    return std::nullopt;
  }
  return std::move(directory).value();
}

}  // namespace

std::string registryDifference(std::string_view text, std::span<const std::string> certnames,
                               const std::string& indexPath) {
  const Result<PaddedBuffer> buffer = PaddedBuffer::copyOf(text);
  if (!buffer.ok()) {
    return "cannot copy the text: " + buffer.error().description;
  }
  const FileIdentity identity{1, 2, text.size(), 3, 4, 5, 6};
  const std::optional<Status> indexed = writeRegistryIndex(buffer.value(), indexPath, identity);
  if (!indexed) {
    return "cannot write an index at " + indexPath;
  }
  const Status& scanned = *indexed;
  const Result<reference::StatusDocument> document =
      reference::decodeStatusDocument(std::string(text));
  if (document.ok() != scanned.ok()) {
    return document.ok()
               ? "refused a text the reference decodes: " + scanned.error().description
               : "decoded a text the reference refuses (" + document.error().description + ")";
  }

  for (const std::string& certname : certnames) {
    const Result<std::string> decoded = agentStatusOf(buffer.value(), certname);
    const std::optional<Result<std::string>> looked =
        lookUpRegistryIndexAt(indexPath, identity, certname);
    if (!looked) {
      return "the index just written cannot be read";
    }
    // A text that does not decode gives every certname the decoder's failure.
    const Result<std::string> want = document.ok()
                                         ? reference::agentStatusOf(document.value(), certname)
                                         : Result<std::string>(scanned.error());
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
  const Result<PaddedBuffer> buffer = PaddedBuffer::copyOf(text);
  if (!buffer.ok()) {
    return "cannot copy the text: " + buffer.error().description;
  }
  const Result<std::optional<std::string>> got = updateTimestampText(buffer.value());
  const Result<reference::StatusDocument> document =
      reference::decodeStatusDocument(std::string(text));
  if (!document.ok()) {
    if (got.ok() || got.error().description.starts_with("update timestamp is ")) {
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

std::optional<Status> writeRegistryIndex(const PaddedBuffer& text, const std::string& indexPath,
                                         const FileIdentity& identity) {
  std::optional<RealCacheDirectory> directory = directoryOfIndex(indexPath);
  std::optional<FileReplacement> file;
  if (directory) {
    file = directory->newIndexFile();
  }
  if (!file) {
    return std::nullopt;
  }
  std::unique_ptr<RegistryIndexWriter> index =
      RegistryIndexWriter::begin(std::move(*file), identity);
  if (index == nullptr) {
    return std::nullopt;
  }
  std::vector<std::uint32_t> overridden;
  Status scanned = scanRegistry(
      text, [&](std::string_view key, const AgentRecord& record) { index->add(key, record); },
      overridden);
  index->commit(scanned, overridden);
  return scanned;
}

std::optional<Result<std::string>> lookUpRegistryIndexAt(const std::string& indexPath,
                                                         const FileIdentity& identity,
                                                         std::string_view certname) {
  std::optional<RealCacheDirectory> directory = directoryOfIndex(indexPath);
  std::optional<FileDescriptor> file;
  if (directory) {
    file = directory->openIndexFile();
  }
  if (!file) {
    return std::nullopt;
  }
  return lookUpRegistryIndex(std::move(*file), identity, certname);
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
