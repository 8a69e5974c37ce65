#ifndef CHECK_VELMORA_HOST_PLUGIN_LINES_H
#define CHECK_VELMORA_HOST_PLUGIN_LINES_H

/* The one line the plugin writes of its own, where it can neither hand its run to the helper
 * nor run the check itself: printf's format of the check's path and the system's words. Every
 * other line it prints is the check's, from the helper or from the check it runs. */
#define VELMORA_CANNOT_RUN_LINE "UNKNOWN: cannot run %s: %s\n"

#endif
