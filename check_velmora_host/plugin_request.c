/*
 * Builds a run's request in growing buffers: the body is put together in one of its own, because
 * its length has to go ahead of it. Each append returns 0 on failure, which stops the && chains.
 */
#include "check_velmora_host/plugin_request.h"

#include <stdlib.h>
#include <string.h>

#include "check_velmora_host/served/wire_format.h"

int velmoraAppend(struct VelmoraBuffer *buffer, const void *bytes, size_t length) {
  /* Subtracting instead of adding keeps a huge length from wrapping round; size never exceeds the
     limit here. */
  if (length > VELMORA_MAX_ANSWER_BYTES - buffer->size) {
    return 0;
  }
  if (buffer->size + length > buffer->capacity) {
    /* Doubling from 4096 gives 5000 bytes in an empty buffer a capacity of 8192. */
    size_t capacity = buffer->capacity ? buffer->capacity * 2 : 4096;
    while (capacity < buffer->size + length) {
      capacity *= 2;
    }
    char *grown = realloc(buffer->data, capacity);
    /* The old block is still valid and stays in buffer->data for the caller to free. */
    if (!grown) {
      return 0;
    }
    buffer->data = grown;
    buffer->capacity = capacity;
  }
  memcpy(buffer->data + buffer->size, bytes, length);
  buffer->size += length;
  return 1;
}

static int appendNumber(struct VelmoraBuffer *buffer, uint32_t value) {
  return velmoraAppend(buffer, &value, sizeof value);
}

static int appendText(struct VelmoraBuffer *buffer, const char *text) {
  const size_t length = strlen(text);
  return length <= UINT32_MAX && appendNumber(buffer, (uint32_t)length) &&
         velmoraAppend(buffer, text, length);
}

int velmoraBuildRequest(struct VelmoraBuffer *request, int argc, char **argv, uint64_t started,
                        const char *zone) {
  struct VelmoraBuffer body = {0};
  int built = velmoraAppend(&body, &started, sizeof started) && appendText(&body, zone) &&
              appendNumber(&body, (uint32_t)argc);
  for (int i = 0; built && i < argc; ++i) {
    built = appendText(&body, argv[i]);
  }
  /* A failure past this check can leave request holding part of the message. */
  built = built && body.size <= VELMORA_MAX_REQUEST_BYTES &&
          velmoraAppend(request, VELMORA_REQUEST_MAGIC, 4) &&
          appendNumber(request, (uint32_t)body.size) &&
          velmoraAppend(request, body.data, body.size);
  free(body.data);
  return built;
}
