/* The least a run served from the cache must do: get every byte of the cache file from the
 * kernel. It reads through one small buffer, so it pays for no fresh memory of the file's size
 * (in a virtual machine the page faults of such a buffer can cost more than the read). */
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    perror(argv[1]);
    return 1;
  }
  static char buffer[1 << 20];
  unsigned long total = 0;
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) {
    total += (unsigned long)n;
  }
  close(fd);
  if (n < 0) {
    perror(argv[1]);
    return 1;
  }
  return total == 0 && buffer[0] == 1; /* uses what was read, so the reads stay */
}
