// Every program defines ProgramMain; the platform's entry point hands it the arguments
// as UTF-8 (argument 0 included) after the process has been set up safely.
#pragma once

#include <string>
#include <vector>

int ProgramMain(const std::vector<std::string>& args);
