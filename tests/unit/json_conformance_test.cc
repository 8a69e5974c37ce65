#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "check_velmora_host/documents/registry.h"
#include "check_velmora_host/documents/update_document.h"
#include "check_velmora_host/run/wording.h"
#include "tests/support/padded_text.h"

namespace velmora {

namespace {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream contents;
  contents << file.rdbuf();
  return contents.str();
}

// Whether a valid JSON text is an object or null, the two values a status document takes.
bool topLevelIsObjectOrNull(const std::string& text) {
  const std::size_t start = text.find_first_not_of(" \t\r\n");
  return start != std::string::npos && (text[start] == '{' || text.compare(start, 4, "null") == 0);
}

// y_ files are valid JSON, n_ files invalid; i_ files may go either way but must not crash.
TEST(JsonConformance, DecodesTheTestSuiteAsExpected) {
  std::vector<std::string> wrong;
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(TESTDATA_DIR "/json_parsing")) {
    const std::string name = entry.path().filename().string();
    if (entry.path().extension() != ".json") {
      continue;
    }
    ++files;
    const std::string text = readFile(entry.path());
    const PaddedBuffer buffer = paddedCopyOf(text).value();
    // Both readers decode alike; each also refuses values of the wrong kind where it looks.
    const AgentStatus status = resolveAgentStatus(buffer, "a");
    const StatusOf<DecodeFailure> decoded =
        status.ok() || status.error().kind == DecodeFailure::Kind::kWrongKind
            ? StatusOf<DecodeFailure>(okStatus())
            : StatusOf<DecodeFailure>(status.error());
    const Result<std::optional<std::string>, DecodeFailure> timestamp = updateTimestampText(buffer);
    if (decoded.ok() !=
        (timestamp.ok() || timestamp.error().kind == DecodeFailure::Kind::kWrongKind)) {
      wrong.push_back(name + ": the two readers disagree");
    }
    const bool wantDecoded = name.starts_with("y_") && topLevelIsObjectOrNull(text);
    if ((name.starts_with("y_") || name.starts_with("n_")) && decoded.ok() != wantDecoded) {
      wrong.push_back(name + (decoded.ok() ? ": decoded" : ": " + describe(decoded.error())));
    }
  }
  EXPECT_GT(files, 0) << "no test files found";
  std::string list;
  for (const auto& line : wrong) {
    list += "\n  " + line;
  }
  EXPECT_TRUE(wrong.empty()) << "unexpected outcome:" << list;
}

}  // namespace

}  // namespace velmora
