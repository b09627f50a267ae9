// The POSIX entry point: arguments are already bytes, taken as UTF-8.
#include <string>
#include <vector>

#include "platform/main.h"

int main(int argc, char** argv) { return ProgramMain(std::vector<std::string>(argv, argv + argc)); }
