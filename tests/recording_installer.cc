// A stand-in module installer for the end-to-end tests. Each run appends its arguments to
// "log" beside the program, byte for byte ("<count>\n", then "<length>:<bytes>\n" per
// argument), leaves "overlap" there when another run is still going, and exits 9 when an
// argument holds "fail".
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  const std::filesystem::path here = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  const std::string running = (here / "running").string();
  const int marker = open(running.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
  if (marker < 0) std::fclose(std::fopen((here / "overlap").c_str(), "w"));

  std::string record = std::to_string(argc - 1) + "\n";
  bool fail = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    record += std::to_string(arg.size()) + ":" + arg + "\n";
    fail = fail || arg.find("fail") != std::string::npos;
  }
  std::FILE* log = std::fopen((here / "log").c_str(), "ab");
  if (!log || std::fwrite(record.data(), 1, record.size(), log) != record.size()) return 8;
  std::fclose(log);

  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (marker >= 0) {
    close(marker);
    unlink(running.c_str());
  }
  return fail ? 9 : 0;
}
