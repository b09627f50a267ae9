// The POSIX entry point: arguments are already bytes, taken as UTF-8.
#include <csignal>
#include <string>
#include <vector>

#include "platform/memory.h"
#include "platform/program_main.h"

int main(int argc, char** argv) {
  // Past the file-size limit a write then fails (EFBIG) and is reported like a full disk,
  // instead of the signal ending the process part-way with a temporary file left behind.
  // The processes it starts get the default back (see SpawnAndWait).
  std::signal(SIGXFSZ, SIG_IGN);
  // An ignored SIGCHLD, which a program that starts this one may pass on, has the system reap
  // the children unseen: neither an installer run nor the extraction's flush could be waited for.
  std::signal(SIGCHLD, SIG_DFL);
  ml::KeepFreedMemory();
  return ProgramMain(std::vector<std::string>(argv, argv + argc));
}
