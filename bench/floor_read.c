/* The least a run served from the cache must do: read the whole cache file once. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0) {
    perror(argv[1]);
    return 1;
  }
  size_t size = (size_t)info.st_size;
  char* buffer = malloc(size + 1);
  size_t done = 0;
  while (buffer != NULL && done < size) {
    ssize_t n = read(fd, buffer + done, size - done);
    if (n <= 0) break;
    done += (size_t)n;
  }
  close(fd);
  if (buffer == NULL || done != size) {
    fprintf(stderr, "%s: short read\n", argv[1]);
    return 1;
  }
  /* Touch the last byte read so the read cannot be optimised away. */
  int last = size > 0 ? buffer[size - 1] : 0;
  free(buffer);
  return last == -1;
}
