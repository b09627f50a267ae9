// The POSIX entry point: arguments are already bytes, taken as UTF-8.
#include <csignal>
#include <string>
#include <vector>

#include "platform/main.h"

int main(int argc, char** argv) {
  // Past the file-size limit a write then fails (EFBIG) and is reported like a full disk,
  // instead of the signal ending the process part-way with a temporary file left behind.
  // The processes it starts get the default back (see SpawnAndWait).
  std::signal(SIGXFSZ, SIG_IGN);
  return ProgramMain(std::vector<std::string>(argv, argv + argc));
}
