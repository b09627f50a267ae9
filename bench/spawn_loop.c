/* The limit for dispatch: starts INSTALLER once per line of LIST (one module path a line)
   with posix_spawn and waits for each run before the next, doing nothing else. */
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>

extern char **environ;

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: spawn-loop INSTALLER LIST\n");
    return 2;
  }
  FILE *list = fopen(argv[2], "r");
  if (!list) {
    perror(argv[2]);
    return 2;
  }
  char line[4096];
  int failed = 0;
  while (fgets(line, sizeof line, list)) {
    line[strcspn(line, "\n")] = '\0';
    char *args[] = {argv[1], line, NULL};
    pid_t pid;
    int status;
    if (posix_spawn(&pid, argv[1], NULL, NULL, args, environ) != 0 ||
        waitpid(pid, &status, 0) < 0 || status != 0) {
      failed = 1;
    }
  }
  fclose(list);
  return failed;
}
