#ifndef CHECK_VELMORA_HOST_PLUGIN_REQUEST_H
#define CHECK_VELMORA_HOST_PLUGIN_REQUEST_H

/* The plugin's side of the wire format (served/wire_format.h): the bytes of a run's request, as
 * the plugin sends them to the helper. C, for the plugin; the helper's tests read what it
 * makes with the helper's own reader. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bytes that grow as they are appended; data is the caller's to free. */
struct VelmoraBuffer {
  char *data;
  size_t size;
  size_t capacity;
};

/* Appends length bytes; 0 where memory runs out or the buffer would pass the answer limit. */
int velmoraAppend(struct VelmoraBuffer *buffer, const void *bytes, size_t length);

/* Appends the request of a run (the argument vector argv of argc elements, the program's name
 * first; the plugin's start in nanoseconds of CLOCK_MONOTONIC; the name of its time zone); 0
 * where it would pass the request limit or memory runs out. */
int velmoraBuildRequest(struct VelmoraBuffer *request, int argc, char **argv, uint64_t started,
                        const char *zone);

#ifdef __cplusplus
}
#endif

#endif
