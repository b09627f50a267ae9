// Fakes of the platform services: state, a log of the calls made, and an injectable failure.
#pragma once

#include <cctype>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/elevation.h"
#include "platform/error.h"
#include "platform/platform.h"

namespace ml::test {

class FakeRegistry : public Registry {
 public:
  void Set(const std::string& subKey, const std::string& name, std::uint32_t type, std::string data,
           std::int32_t root = kHkeyLocalMachine) {
    keys_[{root, subKey}][name] = RegistryValue{type, std::move(data)};
  }
  void SetText(const std::string& subKey, const std::string& name, const std::string& text) {
    Set(subKey, name, kRegSz, text + std::string(1, '\0'));
  }
  void AddKey(const std::string& subKey) { keys_[{kHkeyLocalMachine, subKey}]; }

  std::optional<RegistryValue> Read(std::int32_t rootKey, const std::string& subKey,
                                    const std::string& name) override {
    ++reads;
    const auto key = keys_.find({rootKey, subKey});
    if (key == keys_.end()) return std::nullopt;
    const auto value = key->second.find(name);
    if (value == key->second.end()) return std::nullopt;
    return value->second;
  }

  int reads = 0;

 private:
  std::map<std::pair<std::int32_t, std::string>, std::map<std::string, RegistryValue>> keys_;
};

class FakeEnvironment : public Environment {
 public:
  std::string Variable(const std::string& name) override {
    auto found = variables.find(name);
    return found == variables.end() ? "" : found->second;
  }
  std::string SystemTempFolder() override { return systemTemp; }
  void Set(const std::string& name, const std::string& value) override { variables[name] = value; }

  std::map<std::string, std::string> variables;
  std::string systemTemp = "/system-tmp";
};

// Records each command line; answers with the exit code given for its module, or throws
// when the command line is listed as unstartable.
class FakeProcessRunner : public ProcessRunner {
 public:
  std::int32_t RunAndWait(const std::string& commandLine) override {
    commandLines.push_back(commandLine);
    if (commandLine == unstartable) {
      if (problem) throw StartFailure(*problem, "start: cannot start");
      throw Failure("start: cannot start");
    }
    auto found = exitCodes.find(commandLine);
    return found == exitCodes.end() ? 0 : found->second;
  }

  std::vector<std::string> commandLines;
  std::map<std::string, std::int32_t> exitCodes;
  std::string unstartable;
  std::optional<StartProblem> problem;  // why it cannot start, when known
};

class FakeMessageDialog : public MessageDialog {
 public:
  struct Shown {
    std::string text;
    std::string title;
    MessageStyle style;
  };
  void Show(const std::string& text, const std::string& title, MessageStyle style) override {
    shown.push_back({text, title, style});
  }
  std::vector<Shown> shown;
};

// A folder's access and the token's kind as set; each elevated run recorded and answered
// with elevatedStatus (nothing: the prompt was declined).
class FakeElevation : public Elevation {
 public:
  struct Run {
    std::string program;
    std::vector<std::string> arguments;
    std::string workingFolder;
    bool operator==(const Run&) const = default;
  };
  FolderProbe ProbeFolder(const std::string& folder,
                          FunctionRef<std::vector<std::string>()> replacedFiles) override {
    probed.push_back(folder);
    replaced = replacedFiles();
    if (access == FolderAccess::kWritable) return {access, ""};
    return {access, step + " '" + folder + "': " + reason};
  }
  bool CanElevate() override { return canElevate; }
  // Drive Z: is mapped to //server/share in this process's logon session alone.
  std::string PathForElevated(const std::string& path) override {
    if (path.size() >= 2 && (path[0] == 'Z' || path[0] == 'z') && path[1] == ':') {
      return "//server/share" + path.substr(2);
    }
    return path;
  }
  // Drive S: is a SUBST letter of this process's logon session.
  std::optional<std::string> SessionOnlyDrive(const std::string& path) override {
    const char letter = path.empty() ? '\0' : static_cast<char>(std::toupper(path[0]));
    if (path.size() < 2 || path[1] != ':' || (letter != 'Z' && letter != 'S')) return std::nullopt;
    return letter == 'Z' ? "drive Z: is a network share mapped for this user's session"
                         : "drive S: stands for a folder in this user's session alone (SUBST)";
  }
  std::optional<int> RunElevated(const std::string& program,
                                 const std::vector<std::string>& arguments,
                                 const std::string& workingFolder) override {
    runs.push_back({program, arguments, workingFolder});
    return elevatedStatus;
  }

  FolderAccess access = FolderAccess::kWritable;
  std::string step = "create a file in";  // what the probe found refused
  std::string reason = "Access is denied.";
  bool canElevate = false;
  std::optional<int> elevatedStatus = 0;
  std::vector<std::string> probed;
  std::vector<std::string> replaced;  // as the last probe was given them
  std::vector<Run> runs;
};

// A progress display that records what it was shown and asks to cancel once it has shown
// cancelAfter modules (never when 0).
class FakeProgress : public ProgressDisplay {
 public:
  struct State {
    std::vector<std::string> shown;  // "name number/count"
    std::size_t cancelAfter = 0;
    bool closed = false;
  };
  explicit FakeProgress(State& state) : state_(state) {}
  ~FakeProgress() override { state_.closed = true; }
  void Show(const std::string& module, std::size_t number, std::size_t count) override {
    state_.shown.push_back(module + " " + std::to_string(number) + "/" + std::to_string(count));
  }
  void Say(const std::string& text) override { state_.shown.push_back(text); }
  bool CancelRequested() override {
    return state_.cancelAfter != 0 && state_.shown.size() >= state_.cancelAfter;
  }

 private:
  State& state_;
};

class FakeDesktop : public Desktop {
 public:
  bool Visible() override { return visible; }
  std::unique_ptr<ProgressDisplay> OpenProgress(const std::string& title) override {
    progressTitles.push_back(title);
    return std::make_unique<FakeProgress>(progress);
  }

  bool visible = true;
  std::vector<std::string> progressTitles;
  FakeProgress::State progress;
};

}  // namespace ml::test
