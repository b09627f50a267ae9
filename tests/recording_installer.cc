// A stand-in module installer for the end-to-end tests, on every platform. Each run appends
// its arguments to "log" beside the program, byte for byte ("<count>\n", then
// "<length>:<bytes>\n" per argument), leaves "overlap" there when another run is still
// going, and exits N for an argument "exit:N", 9 when an argument holds "fail", else 0.
// It leaves "silent" there when MODULE_LAUNCHER_SILENT is 1, and for an argument holding
// "wait" it waits, before ending, until a file "release" appears there.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/error.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/program_main.h"
#include "tests/path_conversion.h"

int ProgramMain(const std::vector<std::string>& args) {
  const std::string here = ml::CurrentIdentity().folder;
  const std::string running = ml::JoinPath(here, "running");
  std::optional<ml::OutputFile> marker;
  try {
    marker.emplace(ml::OutputFile::CreateNew(running));
  } catch (const ml::Failure&) {
    std::ofstream(ml::ToPath(ml::JoinPath(here, "overlap")));
  }

  std::string record = std::to_string(args.size() - 1) + "\n";
  int status = 0;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    record += std::to_string(arg.size()) + ":" + arg + "\n";
    if (arg.rfind("exit:", 0) == 0) {
      status = std::stoi(arg.substr(5));
    } else if (arg.find("fail") != std::string::npos) {
      status = 9;
    }
  }
  std::ofstream log(ml::ToPath(ml::JoinPath(here, "log")), std::ios::app | std::ios::binary);
  if (!(log << record << std::flush)) return 8;

  if (ml::SystemEnvironment()->Variable("MODULE_LAUNCHER_SILENT") == "1") {
    std::ofstream(ml::ToPath(ml::JoinPath(here, "silent")));
  }
  const bool wait = args.size() > 1 && args[1].find("wait") != std::string::npos;
  const std::filesystem::path release = ml::ToPath(ml::JoinPath(here, "release"));
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (wait && !std::filesystem::exists(release));
  if (marker) {
    marker->Close();
    std::filesystem::remove(ml::ToPath(running));
  }
  return status;
}
