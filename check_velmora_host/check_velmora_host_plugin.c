/* The plugin that schedulers run: it hands its run to the resident helper and prints what the
 * helper answers, byte for byte what the check itself would print. Only the check user's runs
 * go to the helper, which is that user's. Where no helper answers (another user's run, no
 * socket, one owned by a stranger, a refusal, a helper that fails or falls silent), it runs the
 * check itself, by exec, so that each run is answered exactly once.
 *
 * Written in C and linked statically with the C library alone: it starts in a fraction of the
 * time the check takes to load libcurl and the C++ runtime, which is the whole point of the
 * helper (measured: a served run took half the time once the dynamic loader was gone). */

#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "check_velmora_host/plugin_lines.h"
#include "check_velmora_host/plugin_request.h"
#include "check_velmora_host/served/wire_format.h"
#include "plugin_settings.h"

#define NANOSECONDS_PER_MILLISECOND 1000000ull
#define RUN_TIME_LIMIT_NS (VELMORA_RUN_TIME_LIMIT_SECONDS * 1000ull * NANOSECONDS_PER_MILLISECOND)

static uint64_t monotonicNow(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (uint64_t)now.tv_sec * 1000000000ull + (uint64_t)now.tv_nsec;
}

/* Runs the check itself, with this run's arguments and its start; never returns. */
static void runStandalone(char **argv, uint64_t started) __attribute__((noreturn));
static void runStandalone(char **argv, uint64_t started) {
  char value[32];
  snprintf(value, sizeof value, "%llu", (unsigned long long)started);
  setenv(VELMORA_STARTED_VARIABLE, value, 1);
  execv(VELMORA_STANDALONE_CHECK, argv);
  const int error = errno;
  dprintf(STDOUT_FILENO, VELMORA_CANNOT_RUN_LINE, VELMORA_STANDALONE_CHECK, strerror(error));
  _exit(VELMORA_UNKNOWN_EXIT_STATUS);
}

/* The name of the time zone in effect, as the check itself finds it: $TZ without a leading
 * colon, where "localtime" (also the default) names $LOCALTIME or /etc/localtime. */
static const char *zoneName(void) {
  const char *zone = getenv("TZ");
  if (!zone) {
    zone = ":localtime";
  }
  if (*zone == ':') {
    ++zone;
  }
  if (strcmp(zone, "localtime") == 0) {
    const char *named = getenv("LOCALTIME");
    zone = named ? named : "/etc/localtime";
  }
  return zone;
}

static int trusted(uid_t user, uid_t checkUser) { return user == 0 || user == checkUser; }

/* The check user's id from /etc/passwd, where the user is there: the schedulers' packages make
 * it a local system user. Read by hand, since the C library's lookup cannot be linked
 * statically; a check user found elsewhere only costs a run the check itself. */
static int checkUserId(uid_t *user) {
  FILE *passwd = fopen("/etc/passwd", "re");
  if (!passwd) {
    return 0;
  }
  const size_t nameLength = strlen(VELMORA_CHECK_USER);
  char line[1024];
  int atLineStart = 1;
  int found = 0;
  while (!found && fgets(line, sizeof line, passwd)) {
    const int lineStart = atLineStart;
    atLineStart = strchr(line, '\n') != NULL;
    if (!lineStart || strncmp(line, VELMORA_CHECK_USER, nameLength) != 0 ||
        line[nameLength] != ':') {
      continue;
    }
    /* name:password:uid:... */
    const char *password = line + nameLength + 1;
    const char *uid = strchr(password, ':');
    if (!uid || uid[1] < '0' || uid[1] > '9') {
      break;
    }
    char *end = NULL;
    errno = 0;
    const unsigned long value = strtoul(uid + 1, &end, 10);
    if (errno == 0 && *end == ':' && value < (uid_t)-1) {
      *user = (uid_t)value;
      found = 1;
    }
    break;
  }
  fclose(passwd);
  return found;
}

/* A connection to the helper, for a run of the check user's own, where the socket is there,
 * belongs to root or the check user and is served by a process of one of them; -1 otherwise.
 * The helper is the check user's: a run of any other user, root's above all, never connects,
 * since a process of the check user could be the one answering. */
static int connectToHelper(void) {
  uid_t checkUser = 0;
  if (!checkUserId(&checkUser) || getuid() != checkUser || geteuid() != checkUser) {
    return -1;
  }
  struct stat info;
  if (lstat(VELMORA_HELPER_SOCKET, &info) != 0 || !S_ISSOCK(info.st_mode) ||
      !trusted(info.st_uid, checkUser)) {
    return -1;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return -1;
  }
  struct sockaddr_un address = {.sun_family = AF_UNIX};
  _Static_assert(sizeof VELMORA_HELPER_SOCKET <= sizeof address.sun_path, "socket path too long");
  memcpy(address.sun_path, VELMORA_HELPER_SOCKET, sizeof VELMORA_HELPER_SOCKET);
  struct ucred peer;
  socklen_t length = sizeof peer;
  /* A full queue fails at once (EAGAIN) on a socket that does not block. */
  if (connect(fd, (const struct sockaddr *)&address, sizeof address) != 0 ||
      getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      !trusted(peer.uid, checkUser)) {
    close(fd);
    return -1;
  }
  return fd;
}

/* Milliseconds from now until the earlier of two instants, 0 when one has passed. */
static int millisecondsUntil(uint64_t first, uint64_t second) {
  const uint64_t now = monotonicNow();
  const uint64_t until = first < second ? first : second;
  return until <= now
             ? 0
             : (int)((until - now + NANOSECONDS_PER_MILLISECOND - 1) / NANOSECONDS_PER_MILLISECOND);
}

static int sendAll(int fd, const struct VelmoraBuffer *request, uint64_t deadline) {
  size_t sent = 0;
  while (sent < request->size) {
    const ssize_t done =
        send(fd, request->data + sent, request->size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (done >= 0) {
      sent += (size_t)done;
    } else if (errno == EAGAIN) {
      struct pollfd waiting = {.fd = fd, .events = POLLOUT};
      const int timeout = millisecondsUntil(
          deadline, monotonicNow() + VELMORA_SILENCE_MS * NANOSECONDS_PER_MILLISECOND);
      if (timeout == 0 || poll(&waiting, 1, timeout) <= 0) {
        return 0;
      }
    } else if (errno != EINTR) {
      return 0;
    }
  }
  return 1;
}

static uint32_t numberAt(const char *bytes) {
  uint32_t value;
  memcpy(&value, bytes, sizeof value);
  return value;
}

/* Whether answer, from its type byte on, is a whole answer; fills the parts where it is. */
static int wholeAnswer(const char *answer, size_t size, uint32_t *status, const char **out,
                       uint32_t *outLength, const char **err, uint32_t *errLength) {
  if (size < 9) {
    return 0;
  }
  *status = numberAt(answer + 1);
  *outLength = numberAt(answer + 5);
  if (size - 9 < (size_t)*outLength + 4) {
    return 0;
  }
  *out = answer + 9;
  *errLength = numberAt(*out + *outLength);
  *err = *out + *outLength + 4;
  return size - 13 - *outLength >= *errLength;
}

static void writeAll(int fd, const char *data, size_t size) {
  while (size > 0) {
    const ssize_t done = write(fd, data, size);
    if (done < 0 && errno == EINTR) {
      continue;
    }
    if (done <= 0) {
      return;
    }
    data += done;
    size -= (size_t)done;
  }
}

/* Has the helper carry out the run; returns only where it did not answer. */
static void runServed(int argc, char **argv, uint64_t started) {
  if (getenv("TZDIR")) {
    return; /* zone names would be looked up where the helper cannot see */
  }
  struct VelmoraBuffer request = {0};
  if (!velmoraBuildRequest(&request, argc, argv, started, zoneName())) {
    free(request.data);
    return;
  }
  const int fd = connectToHelper();
  if (fd < 0) {
    free(request.data);
    return;
  }
  const uint64_t deadline = started + RUN_TIME_LIMIT_NS;
  const int sent = sendAll(fd, &request, deadline);
  free(request.data);
  struct VelmoraBuffer answer = {0};
  size_t typeAt = 0; /* where the answer's type byte is, past the helper's working bytes */
  uint64_t silentFrom = monotonicNow();
  while (sent) {
    char chunk[65536];
    const ssize_t got = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got < 0 && errno == EAGAIN) {
      struct pollfd waiting = {.fd = fd, .events = POLLIN};
      const int timeout = millisecondsUntil(
          deadline, silentFrom + VELMORA_SILENCE_MS * NANOSECONDS_PER_MILLISECOND);
      if (timeout == 0 || poll(&waiting, 1, timeout) <= 0) {
        break;
      }
      continue;
    }
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0 || !velmoraAppend(&answer, chunk, (size_t)got)) {
      break;
    }
    silentFrom = monotonicNow();
    while (typeAt < answer.size && answer.data[typeAt] == VELMORA_WORKING) {
      ++typeAt;
    }
    if (typeAt == answer.size) {
      continue;
    }
    if (answer.data[typeAt] != VELMORA_ANSWER) {
      break; /* a refusal, or bytes that are no answer */
    }
    uint32_t status = 0;
    uint32_t outLength = 0;
    uint32_t errLength = 0;
    const char *out = NULL;
    const char *err = NULL;
    if (wholeAnswer(answer.data + typeAt, answer.size - typeAt, &status, &out, &outLength, &err,
                    &errLength)) {
      close(fd);
      writeAll(STDERR_FILENO, err, errLength);
      writeAll(STDOUT_FILENO, out, outLength);
      exit((int)status);
    }
  }
  free(answer.data);
  close(fd);
}

/* Gives each of standard input, output and error that the plugin was started without a
 * descriptor on /dev/null: otherwise the helper's socket would take its number, and the
 * answer would be written back into it. */
static void openMissingStandardDescriptors(void) {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    }
  }
}

int main(int argc, char **argv) {
  const uint64_t started = monotonicNow();
  openMissingStandardDescriptors();
  runServed(argc, argv, started);
  runStandalone(argv, started);
}
