/*
 * Readies the JSON reader, then the HTTP client, whose outcome alone decides the result.
 */
#include "check_velmora_host/run/process_setup.h"

#include "check_velmora_host/documents/json_reading.h"
#include "check_velmora_host/http/http_fetch.h"

namespace velmora {

bool prepareProcess() {
  prepareJsonReader();
  return prepareHttpClient();
}

}  // namespace velmora
