// Before the run writes or starts anything: may it make files in the host folder? When it
// may not and Windows can raise its rights, the whole run is handed to one elevated copy.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/elevation.h"
#include "platform/function_ref.h"

namespace ml {

// Added to the arguments of the elevated copy, which then never asks again.
inline constexpr char kElevatedMarker[] = "/ML-ELEVATED";

// The run that asks for the host folder: what its elevated copy is started with, and whether
// it may ask for rights at all.
struct ThisRun {
  std::string program;                   // its own path
  std::vector<std::string> arguments{};  // after the program's own name
  bool silent = false;                   // nobody is at the screen: no prompt
  bool elevated = false;                 // the elevated copy already, which never asks again
};

// Nothing when this process can do in hostFolder what the run does there, replaced (the
// files the run will replace, asked only where the system needs them) included, and the run goes on
// here. When it cannot, its rights can be raised, and this is neither a silent run nor the elevated
// copy already, the elevated copy of run.program runs with run.arguments and the marker, and its
// exit status is returned: its own path, its folder (the copy's working folder) and the file of a
// /LOG=FILE argument handed over in the form the copy can use (a mapped drive's is not, in
// the elevated logon session). Otherwise throws Failure whose headline says in plain words
// what is wrong with the folder and what to do; a declined prompt is reported as such.
std::optional<int> SecureHostFolder(const std::string& hostFolder,
                                    FunctionRef<std::vector<std::string>()> replaced,
                                    Elevation& elevation, const ThisRun& run);

}  // namespace ml
