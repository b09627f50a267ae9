/* The limit for dispatch: starts INSTALLER once per line of LIST (one module path a line)
   with posix_spawn and waits for each run before the next, doing nothing else. Built with
   START_WITH_VFORK, it starts each with vfork and execve instead, setting no signal in the
   child: the least any program can do to start another and wait for it. */
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

static pid_t start(char **args) {
#ifdef START_WITH_VFORK
  pid_t pid = vfork();
  if (pid == 0) {
    execve(args[0], args, environ);
    _exit(127);
  }
  return pid;
#else
  pid_t pid;
  return posix_spawn(&pid, args[0], NULL, NULL, args, environ) == 0 ? pid : -1;
#endif
}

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
    pid_t pid = start(args);
    int status;
    if (pid < 0 || waitpid(pid, &status, 0) < 0 || status != 0) failed = 1;
  }
  fclose(list);
  return failed;
}
