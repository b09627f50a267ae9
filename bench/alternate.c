/* Times commands run by turns, one run of each in every turn, each turn starting with the next
   command, so that a shared machine's load, which drifts over seconds, falls on all of them
   alike (hyperfine runs all the runs of one command before the next). Writes the times in
   hyperfine's export format, the runs in the order they were made, so that the k-th times of
   two commands come from the same turn.

   Usage: alternate RUNS WARMUP OUT.json :: LABEL PROGRAM [ARG...] [:: LABEL PROGRAM [ARG...]]...
   Each run's standard output and error go to /dev/null; its wall-clock time is from just before
   posix_spawn to the end of wait4, its CPU time what wait4 reports (children included). */
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

extern char **environ;

struct command {
  const char *label;
  char **argv;
  double *wall, *user, *system;
  int *status;
};

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static double seconds(struct timeval t) { return (double)t.tv_sec + (double)t.tv_usec / 1e6; }

/* Runs c once; stores its times at slot when slot >= 0. */
static void run(const struct command *c, posix_spawn_file_actions_t *quiet, int slot) {
  pid_t pid;
  int status;
  struct rusage usage;
  const double start = now();
  int err = posix_spawn(&pid, c->argv[0], quiet, NULL, c->argv, environ);
  if (err != 0) {
    fprintf(stderr, "alternate: cannot start %s: %s\n", c->argv[0], strerror(err));
    exit(1);
  }
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      perror("alternate: wait4");
      exit(1);
    }
  }
  const double end = now();
  if (slot < 0) return;
  c->wall[slot] = end - start;
  c->user[slot] = seconds(usage.ru_utime);
  c->system[slot] = seconds(usage.ru_stime);
  c->status[slot] = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

static double mean(const double *values, int n) {
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += values[i];
  return sum / n;
}

static void write_json_string(FILE *out, const char *text) {
  fputc('"', out);
  for (const char *p = text; *p; ++p) {
    if (*p == '"' || *p == '\\') fputc('\\', out);
    fputc(*p, out);
  }
  fputc('"', out);
}

int main(int argc, char **argv) {
  if (argc < 7 || strcmp(argv[4], "::") != 0) {
    fprintf(stderr,
            "usage: alternate RUNS WARMUP OUT.json :: LABEL PROGRAM [ARG...] [:: LABEL PROGRAM "
            "[ARG...]]...\n");
    return 2;
  }
  const int runs = atoi(argv[1]), warmup = atoi(argv[2]);
  if (runs < 1 || warmup < 0) {
    fprintf(stderr, "alternate: RUNS must be 1 or more, WARMUP 0 or more\n");
    return 2;
  }
  struct command commands[16];
  int n = 0;
  for (int i = 4; i < argc;) {
    /* argv[i] is "::": the label and the program follow. */
    if (i + 2 >= argc || n == 16) {
      fprintf(stderr, "alternate: every :: needs a label and a program (16 commands at most)\n");
      return 2;
    }
    struct command *c = &commands[n++];
    c->label = argv[i + 1];
    c->argv = &argv[i + 2];
    int end = i + 2;
    while (end < argc && strcmp(argv[end], "::") != 0) ++end;
    argv[end < argc ? end : argc] = NULL; /* ends this command's arguments */
    c->wall = calloc(runs, sizeof(double));
    c->user = calloc(runs, sizeof(double));
    c->system = calloc(runs, sizeof(double));
    c->status = calloc(runs, sizeof(int));
    if (!c->wall || !c->user || !c->system || !c->status) {
      perror("alternate");
      return 1;
    }
    i = end;
  }
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  for (int turn = -warmup; turn < runs; ++turn) {
    for (int k = 0; k < n; ++k) run(&commands[(turn + warmup + k) % n], &quiet, turn);
  }
  FILE *out = fopen(argv[3], "w");
  if (!out) {
    perror(argv[3]);
    return 1;
  }
  fputs("{\"results\": [", out);
  for (int k = 0; k < n; ++k) {
    const struct command *c = &commands[k];
    fputs(k ? ", {\"command\": " : "{\"command\": ", out);
    write_json_string(out, c->label);
    fprintf(out, ", \"mean\": %.9f, \"user\": %.9f, \"system\": %.9f, \"times\": [",
            mean(c->wall, runs), mean(c->user, runs), mean(c->system, runs));
    for (int i = 0; i < runs; ++i) fprintf(out, "%s%.9f", i ? ", " : "", c->wall[i]);
    fputs("], \"exit_codes\": [", out);
    for (int i = 0; i < runs; ++i) fprintf(out, "%s%d", i ? ", " : "", c->status[i]);
    fputs("]}", out);
  }
  fputs("]}\n", out);
  return fclose(out) == 0 ? 0 : 1;
}
