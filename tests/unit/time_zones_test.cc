// The zone names a helper takes from its plugins: only those the check itself would read the
// same zone file for, the host's local time or a zone of the system's zone directory.

#include "check_velmora_host/served/time_zones.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora {

namespace {

TEST(ZoneFileNamedTest, TakesTheLocalTimeAndZonesOfTheZoneDirectoryOnly) {
  const struct Case {
    std::string name;
    std::optional<std::string> file;
  } kCases[] = {
      {"/etc/localtime", "/etc/localtime"},
      {"Europe/Copenhagen", "/usr/share/zoneinfo/Europe/Copenhagen"},
      {"UTC", "/usr/share/zoneinfo/UTC"},  // a link within the directory
      {"Etc/GMT+1", "/usr/share/zoneinfo/Etc/GMT+1"},
      {"America/Port-au-Prince", "/usr/share/zoneinfo/America/Port-au-Prince"},
      // Paths, climbs and names that name no zone file.
      {"/usr/share/zoneinfo/Europe/Copenhagen", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"../../../etc/passwd", std::nullopt},
      {"Europe/../../../../etc/passwd", std::nullopt},
      {"Europe/./Copenhagen", std::nullopt},
      {"Europe//Copenhagen", std::nullopt},
      {"Europe/Copenhagen/", std::nullopt},
      {"Europe", std::nullopt},  // a directory
      {"Nowhere/Zone", std::nullopt},
      {"Europe/Copen hagen", std::nullopt},
      {"", std::nullopt},
      {std::string(300, 'A'), std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zoneFileNamed(c.name), c.file);
  }
}

TEST(TimeZonesTest, LoadsWhatItTakesAndRefusesTheRest) {
  TimeZones zones;
  const std::optional<absl::TimeZone> copenhagen = zones.zoneNamed("Europe/Copenhagen");
  ASSERT_TRUE(copenhagen.has_value());
  // 2024-07-01 12:00 UTC is 14:00 in Copenhagen's summer.
  EXPECT_EQ(absl::FormatTime("%H:%M", absl::FromUnixSeconds(1719835200), *copenhagen), "14:00");
  EXPECT_TRUE(zones.zoneNamed("Europe/Copenhagen").has_value()) << "kept, and found again";
  EXPECT_FALSE(zones.zoneNamed("../../etc/passwd").has_value());
}

}  // namespace

}  // namespace velmora
