/* What writing many small files costs without any archive format: reads BLOB in pieces of
   4 KiB and writes them as DEST/dNN/fNNN.dat, PER-FOLDER files in each of FOLDERS folders,
   the layout of the benchmark's many-entries payload. "in-place" writes each file under its
   name, as tar does; "renamed" writes it beside under a temporary name and renames it into
   place, the step that keeps a failed extraction from leaving a partial file. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char **argv) {
  if (argc != 6 || (strcmp(argv[1], "in-place") != 0 && strcmp(argv[1], "renamed") != 0)) {
    fprintf(stderr, "usage: write-files in-place|renamed BLOB DEST FOLDERS PER-FOLDER\n");
    return 2;
  }
  const int renamed = strcmp(argv[1], "renamed") == 0;
  const int folders = atoi(argv[4]), perFolder = atoi(argv[5]);
  int blob = open(argv[2], O_RDONLY);
  if (blob < 0) {
    perror(argv[2]);
    return 1;
  }
  char data[4096], path[4096], temporary[4200];
  for (int d = 1; d <= folders; d++) {
    snprintf(path, sizeof path, "%s/d%02d", argv[3], d);
    if (mkdir(path, 0755) != 0) {
      perror(path);
      return 1;
    }
    for (int f = 0; f < perFolder; f++) {
      if (read(blob, data, sizeof data) != (ssize_t)sizeof data) {
        fprintf(stderr, "%s: too short\n", argv[2]);
        return 1;
      }
      snprintf(path, sizeof path, "%s/d%02d/f%03d.dat", argv[3], d, f);
      snprintf(temporary, sizeof temporary, "%s.%08x.tmp", path, (unsigned)rand());
      const char *name = renamed ? temporary : path;
      int out = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (out < 0 || write(out, data, sizeof data) != (ssize_t)sizeof data || close(out) != 0 ||
          (renamed && rename(temporary, path) != 0)) {
        perror(name);
        return 1;
      }
    }
  }
  return 0;
}
