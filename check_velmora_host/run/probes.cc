#include "check_velmora_host/run/probes.h"

#include <optional>
#include <utility>

#include "absl/time/clock.h"
#include "build_settings.h"
#include "check_velmora_host/documents/update_document.h"
#include "check_velmora_host/documents/update_timestamp.h"
#include "check_velmora_host/http/url_path.h"

namespace velmora {

namespace {

constexpr char kUpdateTimeZone[] = "Europe/Copenhagen";
// The age of a certname the update service has no entry for.
constexpr std::int64_t kAgeWithoutEntries = 10;
// The largest update answer taken. An update document is one entry, some forty bytes: this is
// room for any key a service may give it ten thousand times over, and small enough that an
// answer that inflates without end costs next to nothing before it is refused.
constexpr std::size_t kMaxUpdateAnswerBytes = std::size_t{1} << 20;

}  // namespace

Result<std::int64_t, ProbeFailure> vorkClient(const std::string& certname,
                                              const DocumentSources& sources) {
  const std::string url = std::string("https://") + kUpdateServiceHost + "/velmora/" +
                          encodePathSegment(certname) + "/ping";
  Result<PaddedBuffer, FetchFailure> answer = getResult(url, kMaxUpdateAnswerBytes, sources);
  if (!answer.ok()) {
    return ProbeFailure(std::move(answer).error());
  }
  const std::optional<MemoryCharge> charge = chargeForDecoding(answer.value().size(), sources);
  if (!charge) {
    return ProbeFailure(OutOfMemory{});
  }
  Result<std::optional<std::string>, DecodeFailure> timestamp = updateTimestampText(answer.value());
  if (!timestamp.ok()) {
    return ProbeFailure(std::move(timestamp).error());
  }
  if (!timestamp.value().has_value()) {
    return kAgeWithoutEntries;
  }

  absl::TimeZone zone;
  const bool zoneLoaded = absl::LoadTimeZone(kUpdateTimeZone, &zone);
  // An unreadable timestamp is reported as such whether or not the zone loaded.
  Result<WallClockReading, TimestampFault> reading = readUpdateTimestamp(*timestamp.value());
  if (!reading.ok()) {
    return ProbeFailure(UnreadableTimestamp{std::move(reading).error()});
  }
  if (!zoneLoaded) {
    return ProbeFailure(UnknownTimeZone{kUpdateTimeZone});
  }
  return updateAgeMinutes(instantOf(reading.value(), zone), absl::Now());
}

Result<std::string, ProbeFailure> agentClient(const std::string& certname,
                                              const DocumentSources& sources) {
  const std::string url = std::string("https://") + kAgentRegistryHost + "/clients/";
  return getCachedStatus(url, certname, sources);
}

}  // namespace velmora
