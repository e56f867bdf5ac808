/* The floor for the audit plug-in: THREADS threads each append COUNT records of LENGTH
 * bytes to FILE, one open(O_APPEND), whole-file OFD lock, write(2) and close per record.
 * Prints "floor records=N records/s=R". usage: audit_floor FILE THREADS COUNT LENGTH */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static const char* path;
static long count;
static char* record;
static size_t length;

static void* writer(void* unused) {
  (void)unused;
  for (long i = 0; i < count; ++i) {
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) exit(1);
    struct flock lock = {0};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLKW, &lock) != 0) exit(1);
    if (write(fd, record, length) != (ssize_t)length) exit(1);
    lock.l_type = F_UNLCK;
    fcntl(fd, F_OFD_SETLK, &lock);
    close(fd);
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  path = argv[1];
  int threads = atoi(argv[2]);
  count = atol(argv[3]);
  length = (size_t)atol(argv[4]);
  record = malloc(length);
  memset(record, 'x', length);
  record[length - 1] = '\n';
  pthread_t ids[256];
  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (int t = 0; t < threads; ++t) pthread_create(&ids[t], NULL, writer, NULL);
  for (int t = 0; t < threads; ++t) pthread_join(ids[t], NULL);
  clock_gettime(CLOCK_MONOTONIC, &end);
  double seconds = (end.tv_sec - start.tv_sec) + (end.tv_nsec - start.tv_nsec) / 1e9;
  printf("floor records=%ld records/s=%.0f\n", threads * count, threads * count / seconds);
  return 0;
}
