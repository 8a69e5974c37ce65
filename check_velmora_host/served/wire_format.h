#ifndef CHECK_VELMORA_HOST_SERVED_WIRE_FORMAT_H
#define CHECK_VELMORA_HOST_SERVED_WIRE_FORMAT_H

/* What the plugin and the resident helper say to each other over the helper's Unix socket.
 * Both ends run on one host, so numbers go in the host's own byte order. Read by the plugin,
 * which is C so that it starts without the C++ runtime, and by the helper.
 *
 * The plugin sends one request:
 *   "VMH1"  u32 length of what follows (at most VELMORA_MAX_REQUEST_BYTES)
 *   u64 the plugin's start, in nanoseconds of CLOCK_MONOTONIC
 *   u32 + bytes  the name of the time zone in effect for the plugin
 *   u32 count, then count times u32 + bytes  the argument vector, the program's name first
 * The helper answers with any number of VELMORA_WORKING bytes while the check runs, then one of
 *   VELMORA_ANSWER  u32 exit status, u32 + bytes standard output, u32 + bytes standard error
 *   VELMORA_REFUSAL u32 + bytes  why it will not serve this run: the plugin runs it itself
 * and closes the connection.
 *
 * An admin's tool asks for the helper's counters instead with "VMS1" and a u32 0; the helper
 * answers VELMORA_STATUS u32 + bytes, lines of "name=number". */

#define VELMORA_REQUEST_MAGIC "VMH1"
#define VELMORA_STATUS_MAGIC "VMS1"
#define VELMORA_STATUS 'S'
#define VELMORA_MAX_REQUEST_BYTES 65536u
#define VELMORA_MAX_ANSWER_BYTES (64u * 1024u * 1024u)
#define VELMORA_WORKING '.'
#define VELMORA_ANSWER 'A'
#define VELMORA_REFUSAL 'R'

/* The helper sends VELMORA_WORKING this often while a check runs; a plugin that hears nothing
 * for VELMORA_SILENCE_MS takes the helper for hung and runs the check itself. */
#define VELMORA_WORKING_INTERVAL_MS 1000
#define VELMORA_SILENCE_MS 3000

/* Set by the plugin for the check it runs itself: its own start, in nanoseconds of
 * CLOCK_MONOTONIC, so that the run's time limit counts from it. */
#define VELMORA_STARTED_VARIABLE "CHECK_VELMORA_HOST_STARTED"

#endif
