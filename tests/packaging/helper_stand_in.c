// Stands in for check_velmora_hostd where the init script's tests start it: "--listen PATH" as
// the helper takes it, started by root. It refuses a directory that anyone but root may
// change and a socket that another process listens on, makes its socket root:USER with mode
// 0660, runs as USER from then on, and ends with status 0 at SIGTERM, writing each step to
// standard error as the helper logs. Built by the test: cc -o STAND_IN helper_stand_in.c
// -DCHECK_USER='"nagios"'.
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

static volatile sig_atomic_t stopping = 0;

static void onTerm(int signal_number) {
  (void)signal_number;
  stopping = 1;
}

static int refuse(const char* what, const char* path) {
  fprintf(stderr, "check_velmora_hostd: %s: %s\n", path, what);
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 3 || strcmp(argv[1], "--listen") != 0) {
    fprintf(stderr, "usage: %s --listen PATH\n", argv[0]);
    return 2;
  }
  const char* path = argv[2];
  struct passwd* user = getpwnam(CHECK_USER);
  if (user == NULL) {
    return refuse("no user " CHECK_USER, path);
  }
  char directory[sizeof(((struct sockaddr_un*)0)->sun_path)];
  if (strlen(path) >= sizeof directory) {
    return refuse("path too long", path);
  }
  strcpy(directory, path);
  *strrchr(directory, '/') = '\0';
  struct stat info;
  if (lstat(directory, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0 ||
      (info.st_mode & 022) != 0) {
    return refuse("its directory is not root's alone", path);
  }

  struct sockaddr_un address = {.sun_family = AF_UNIX};
  strcpy(address.sun_path, path);
  const int probe = socket(AF_UNIX, SOCK_STREAM, 0);
  if (connect(probe, (struct sockaddr*)&address, sizeof address) == 0) {
    return refuse("another helper listens there", path);
  }
  close(probe);
  unlink(path);
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
      listen(listener, 16) != 0 || chown(path, 0, user->pw_gid) != 0 || chmod(path, 0660) != 0) {
    return refuse(strerror(errno), path);
  }
  if (initgroups(user->pw_name, user->pw_gid) != 0 || setgid(user->pw_gid) != 0 ||
      setuid(user->pw_uid) != 0 || setuid(0) == 0) {
    return refuse("cannot become " CHECK_USER, path);
  }

  struct sigaction action = {.sa_handler = onTerm};
  sigaction(SIGTERM, &action, NULL);
  fprintf(stderr, "check_velmora_hostd: listening on %s as %s\n", path, CHECK_USER);
  while (!stopping) {
    pause();
  }
  fprintf(stderr, "check_velmora_hostd: stopping\n");
  return 0;
}
