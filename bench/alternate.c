/* Times commands run by turns, one run of each in every turn, each turn starting with the next
   command, so that a shared machine's load, which drifts over seconds, falls on all of them
   alike (hyperfine runs all the runs of one command before the next). Writes the times in
   hyperfine's export format, the runs in the order they were made, so that the k-th times of
   two commands come from the same turn. USAGE below says how it is called. */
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

static const char USAGE[] =
    "usage: alternate RUNS WARMUP OUT.json [--prepare COMMAND] :: LABEL PROGRAM [ARG...]\n"
    "                 [:: LABEL PROGRAM [ARG...]]...\n"
    "Runs WARMUP untimed turns, then RUNS timed turns; every turn runs each command once, the\n"
    "turn after begins with the next command. Writes the times to OUT.json in hyperfine's\n"
    "export format, in the order they were made.\n"
    "  PROGRAM    a path, or a name looked up in PATH; run with its ARGs, no shell between\n"
    "  --prepare COMMAND\n"
    "             run /bin/sh -c COMMAND before every run (warm-up runs included), untimed,\n"
    "             and wait for it; a preparation that fails stops everything\n"
    "Each run's standard output and error go to /dev/null (the preparation's error output is\n"
    "kept); its wall-clock time is from just before it is started to the end of wait4, its\n"
    "CPU time what wait4 reports (children included).\n";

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

/* Runs the preparation through the shell before a run of c, and waits for it. One that fails
   stops everything: the run after it would time another task than the one meant. */
static void prepare(const char *preparation, const struct command *c,
                    posix_spawn_file_actions_t *quiet_output) {
  char shell[] = "/bin/sh", option[] = "-c";
  char *argv[] = {shell, option, (char *)preparation, NULL};
  pid_t pid;
  int status;
  int err = posix_spawn(&pid, shell, quiet_output, NULL, argv, environ);
  if (err != 0) {
    fprintf(stderr, "alternate: cannot start the preparation '%s': %s\n", preparation,
            strerror(err));
    exit(1);
  }
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      perror("alternate: waitpid");
      exit(1);
    }
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  if (WIFEXITED(status)) {
    fprintf(stderr, "alternate: the preparation '%s' (before a run of %s) ended with status %d\n",
            preparation, c->label, WEXITSTATUS(status));
  } else {
    fprintf(stderr, "alternate: the preparation '%s' (before a run of %s) was ended by signal %d\n",
            preparation, c->label, WTERMSIG(status));
  }
  exit(1);
}

/* Runs c once; stores its times at slot when slot >= 0. */
static void run(const struct command *c, posix_spawn_file_actions_t *quiet, int slot) {
  pid_t pid;
  int status;
  struct rusage usage;
  const double start = now();
  int err = posix_spawnp(&pid, c->argv[0], quiet, NULL, c->argv, environ);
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
  /* The options stand before the first "::"; what follows it belongs to the commands. */
  int first = 1;
  while (first < argc && strcmp(argv[first], "::") != 0) ++first;
  for (int i = 1; i < first; ++i) {
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      fputs(USAGE, stdout);
      return 0;
    }
  }
  const char *preparation = NULL;
  int options = 4;
  if (options + 1 < first && strcmp(argv[options], "--prepare") == 0) {
    preparation = argv[options + 1];
    options += 2;
  }
  if (first < 4 || first + 2 >= argc) {
    fputs(USAGE, stderr);
    return 2;
  }
  if (options != first) {
    if (strcmp(argv[options], "--prepare") == 0) {
      fprintf(stderr, "alternate: --prepare needs a COMMAND before the first ::\n");
    } else {
      fprintf(stderr, "alternate: unknown option '%s' (see alternate --help)\n", argv[options]);
    }
    return 2;
  }
  const int runs = atoi(argv[1]), warmup = atoi(argv[2]);
  if (runs < 1 || warmup < 0) {
    fprintf(stderr, "alternate: RUNS must be 1 or more, WARMUP 0 or more\n");
    return 2;
  }
  struct command commands[16];
  int n = 0;
  for (int i = first; i < argc;) {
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
  posix_spawn_file_actions_t quiet_output;
  posix_spawn_file_actions_init(&quiet_output);
  posix_spawn_file_actions_addopen(&quiet_output, 1, "/dev/null", O_WRONLY, 0);
  for (int turn = -warmup; turn < runs; ++turn) {
    for (int k = 0; k < n; ++k) {
      const struct command *c = &commands[(turn + warmup + k) % n];
      if (preparation) prepare(preparation, c, &quiet_output);
      run(c, &quiet, turn);
    }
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
