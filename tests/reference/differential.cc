/*
 * Runs one JSON text along several routes to the same answer and returns the first disagreement as
 * a sentence, an empty string meaning none. Registry answers go through the reference, the whole
 * decode, the decode that writes an index and the lookup in that index, then in pieces through the
 * streaming decode; update answers go through the reference and the whole decode. Results of
 * different types are compared as the text shown makes of them, so the wording of a failure counts
 * too. Indexes go into new anonymous files and are looked up under the identity they were written
 * with.
 */
#include "tests/reference/differential.h"

#include <optional>
#include <utility>
#include <vector>

#include "check_velmora_host/base/padded_buffer.h"
#include "check_velmora_host/base/quoted_text.h"
#include "check_velmora_host/documents/answer_copies.h"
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

// The label in front of the quoted text keeps a status that happens to read like a failure message
// from comparing equal to that failure.
template <typename E>
std::string shown(const Result<std::string, E>& result) {
  return result.ok() ? "status \"" + result.value() + "\"" : shownFailure(result.error());
}

template <typename E>
std::string shown(const Result<std::optional<std::string>, E>& result) {
  if (!result.ok()) {
    return shownFailure(result.error());
  }
  // An empty timestamp shows as a quoted empty string, so it stays distinct from having none.
  return result.value() ? "timestamp \"" + *result.value() + "\"" : "no timestamp";
}

// The answer in text as a run decodes it while it arrives, cut at cuts (and, where bytewise, a
// byte at a time), writing the index into index where it is open.
IndexedStatus decodedAsItArrives(std::string_view text, const std::string& certname,
                                 std::span<const std::size_t> cuts, bool bytewise, int index,
                                 const FileIdentity& identity) {
  RegistryDecode decode(certname, index, RunClock::time_point::max());
  std::size_t at = 0;
  if (bytewise) {
    for (; at < text.size(); ++at) {
      decode.read(text.substr(at, 1));
    }
  }
  // Cuts that are zero, repeated or past the end are skipped: a text of 10 bytes with cuts 0, 4,
  // 4, 12 is read as 4 bytes and then 6. After the bytewise loop at equals the text's size, so no
  // cut applies and the last read is empty.
  for (const std::size_t cut : cuts) {
    if (cut > at && cut <= text.size()) {
      decode.read(text.substr(at, cut - at));
      at = cut;
    }
  }
  decode.read(text.substr(at));
  BufferAnswerCopy copy(text);
  return decode.finish(&copy, identity);
}

}  // namespace

std::string streamedDifference(std::string_view text, const std::string& certname,
                               std::span<const std::size_t> cuts, bool alsoBytewise) {
  const std::optional<PaddedBuffer> buffer = paddedCopyOf(text);
  if (!buffer) {
    return "cannot copy the text";
  }
  const FileIdentity identity{1, 2, text.size(), 3, 4, 5, 6};
  const std::string want = shown(resolveAgentStatus(buffer.value(), certname));
  // The pass in pieces always runs; the bytewise one follows it only on request.
  for (const bool bytewise : {false, true}) {
    if (bytewise && !alsoBytewise) {
      break;
    }
    const std::string way = bytewise ? "a byte at a time" : "in pieces";
    // The descriptor -1 leaves the index out, so a fault in plain streaming is reported before one
    // that shows only while the index is written.
    if (const std::string got =
            shown(decodedAsItArrives(text, certname, cuts, bytewise, -1, identity).status);
        got != want) {
      return "for " + certname + " the decode " + way + " says " + got + ", the whole decode " +
             want;
    }
    // A new file for each pass, so that the lookup below cannot be answered by what the previous
    // pass wrote.
    FileDescriptor file = anonymousFile();
    if (!file.valid()) {
      return "cannot make an anonymous file for the index";
    }
    const IndexedStatus indexed =
        decodedAsItArrives(text, certname, cuts, bytewise, file.get(), identity);
    if (shown(indexed.status) != want) {
      return "for " + certname + " the decode " + way + " writing the index says " +
             shown(indexed.status) + ", the whole decode " + want;
    }
    // Required even where the text failed to decode: the index must then be whole as well, and a
    // lookup that answers must give the same failure.
    if (!indexed.indexComplete) {
      return "the decode " + way + " did not write the index whole";
    }
    const std::optional<AgentStatus> looked = lookUpAgentStatus(file.get(), identity, certname);
    if (looked && shown(*looked) != want) {
      return "for " + certname + " the index written " + way + " says " + shown(*looked) +
             ", the whole decode " + want;
    }
    // No answer is accepted only for a certname with a NUL byte.
    if (!looked && certname.find('\0') == std::string::npos) {
      return "the index written " + way + " cannot be read";
    }
  }
  return {};
}

RegistryComparison compareRegistry(std::string_view text, std::span<const std::string> certnames,
                                   std::span<const std::size_t> cuts) {
  RegistryComparison comparison;
  const std::optional<PaddedBuffer> buffer = paddedCopyOf(text);
  if (!buffer) {
    comparison.difference = "cannot copy the text";
    return comparison;
  }
  const Result<reference::StatusDocument> document =
      reference::decodeStatusDocument(std::string(text));
  const FileIdentity identity{1, 2, text.size(), 3, 4, 5, 6};
  // With no certnames the loop does not run: the difference stays empty and the count 0, even for
  // a text the reference refuses.
  for (const std::string& certname : certnames) {
    std::string& difference = comparison.difference;
    const AgentStatus decoded = resolveAgentStatus(buffer.value(), certname);
    // kWrongKind means that the text decoded but a value in it had the wrong type, so it counts as
    // decoded here. The sides disagree when both operands are equal: a good document with a
    // malformed failure gives true == true, a refused one with a status gives false == false. A
    // top-level array, refused by both, gives false == true and passes.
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
    // For a refused text the decoder is compared with itself, so the reference's wording is not
    // checked, but the other ways must still repeat the decoder's failure. referenceStatus may run
    // only when the document is good, since it takes its value.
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
    // The pointers refer to locals of this iteration. The plain decoder comes first, so its
    // disagreement is the one reported when several ways differ.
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
    // By now the whole decode equals want, so comparing the streamed decode with it also ties that
    // to the reference. Without cuts the text arrives in a single read.
    difference = streamedDifference(text, certname, cuts, false);
    if (!difference.empty()) {
      return comparison;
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
    // Both sides refusing is agreement, whatever their words; a wrong kind is no refusal, as it is
    // found in a text that decoded.
    if (got.ok() || got.error().kind == DecodeFailure::Kind::kWrongKind) {
      return "decoded a text the reference refuses (" + document.error().description + ")";
    }
    return {};
  }
  const Result<std::optional<std::string>> want = reference::updateTimestampText(document.value());
  // This also catches a text that only the check refuses, since its failure then differs from the
  // reference's timestamp, absence or wrong-kind message.
  if (shown(got) != shown(want)) {
    return "the decoder says " + shown(got) + ", the reference " + shown(want);
  }
  return {};
}

// Nothing is returned only for want of a file; a failed decode or an incomplete index is left in
// resolved for the caller to examine.
std::optional<WrittenIndex> writeRegistryIndex(const PaddedBuffer& text, std::string_view certname,
                                               const FileIdentity& identity) {
  FileDescriptor file = anonymousFile();
  if (!file.valid()) {
    return std::nullopt;
  }
  IndexedStatus resolved = resolveAgentStatus(text, certname, IndexOutput{file.get(), identity});
  // The decode borrows the raw descriptor, so ownership moves to the result only after it has
  // returned.
  return WrittenIndex{std::move(file), std::move(resolved)};
}

}  // namespace velmora
