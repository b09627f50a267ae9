// The built ModuleLauncher.exe under Wine, as a user starts it: a program folder with module
// files, the host folder from the registry's 32-bit view.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "platform/command_line.h"
#include "platform/paths.h"
#include "platform/win32/win32.h"
#include "tests/test_util.h"
#include "tests/win32_test_util.h"

namespace ml {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::WriteFile;

constexpr char kKey[] = "SOFTWARE\\Lantrel";

class Win32Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(program());
    fs::create_directory(host());
    fs::copy_file(test::DistFolder() / "ModuleLauncher.exe", program() / "ModuleLauncher.exe");
    test::RegDeleteKey(kKey);
    test::RegAdd(kKey, "INSTALLDIR", "REG_SZ", FromPath(host()) + "\\");
  }
  void TearDown() override { test::RegDeleteKey(kKey); }

  int Launch() { return test::Run(FromPath(program() / "ModuleLauncher.exe"), ""); }
  void UseRecordingInstaller() {
    fs::copy_file(test::TestProgramFolder() / "recording-installer.exe",
                  host() / "ModuleInstall.exe");
  }

  // Both folders hold a blank and a character outside every ANSI code page.
  fs::path program() const { return outer_.path() / ToPath("program \xe6\xa8\xa1"); }
  fs::path host() const { return outer_.path() / ToPath("host dir \xe6\xa8\xa1"); }

  test::TempDir outer_;
};

TEST_F(Win32Launcher, FirstStartExtractsTheInstallerAndInstallsEachModule) {
  const std::vector<std::string> modules = {"a.bbl", "b c.dct", "\xe6\xa8\xa1\xe5\x9d\x97.brp"};
  for (const std::string& name : modules) WriteFile(program() / ToPath(name), name);
  WriteFile(program() / "notes.txt", "not a module");

  EXPECT_EQ(Launch(), 0);
  EXPECT_EQ(ReadFile(host() / "ModuleInstall.exe"),
            ReadFile(test::DistFolder() / "ModuleInstall.exe"));
  for (const std::string& name : modules) {
    EXPECT_EQ(ReadFile(host() / "Modules" / ToPath(name)), name);
  }
  EXPECT_FALSE(fs::exists(host() / "Modules" / "notes.txt"));
}

// A launcher started suspended, so that several can be let go at one moment; ended if the
// test leaves before it has finished.
class SuspendedLauncher {
 public:
  explicit SuspendedLauncher(const fs::path& image) {
    std::wstring line = win32::Widen(QuoteProgram(FromPath(image)));  // CreateProcessW writes in it
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(image.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                        nullptr, nullptr, &startup, &started)) {
      win32::ThrowLastError("start", FromPath(image));
    }
    process_.emplace(started.hProcess);
    thread_.emplace(started.hThread);
  }
  ~SuspendedLauncher() {
    if (WaitForSingleObject(process_->get(), 0) == WAIT_TIMEOUT) {
      TerminateProcess(process_->get(), 1);
    }
  }
  SuspendedLauncher(const SuspendedLauncher&) = delete;
  SuspendedLauncher& operator=(const SuspendedLauncher&) = delete;

  void Resume() const { ResumeThread(thread_->get()); }
  // Its exit code once it has ended.
  DWORD Finish() const {
    DWORD status = 0;
    if (WaitForSingleObject(process_->get(), INFINITE) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(process_->get(), &status)) {
      win32::ThrowLastError("wait for", "a launcher");
    }
    return status;
  }

 private:
  std::optional<win32::UniqueHandle> process_;
  std::optional<win32::UniqueHandle> thread_;
};

// First starts at one moment against one empty host folder, each launcher beside its own
// module. A launcher that finishes extracting once another one's installer is running cannot
// replace it (Wine refuses, as Windows does) and must take the identical copy in place. That
// overlap comes in some rounds only, hence several, each from an empty host folder.
TEST_F(Win32Launcher, LaunchersStartedAtOnceShareOneEmptyHostFolder) {
  constexpr int kLaunchers = 8;
  const std::string shipped = ReadFile(test::DistFolder() / "ModuleInstall.exe");
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(host());
    fs::create_directory(host());
    std::vector<std::unique_ptr<SuspendedLauncher>> launchers;
    std::set<std::string> expected = {"ModuleInstall.exe", "Modules/"};
    for (int i = 0; i < kLaunchers; ++i) {
      const fs::path folder =
          outer_.path() / ("program " + std::to_string(round) + "-" + std::to_string(i));
      fs::create_directory(folder);
      fs::copy_file(test::DistFolder() / "ModuleLauncher.exe", folder / "ModuleLauncher.exe");
      const std::string module = "module-" + std::to_string(i) + ".bbl";
      WriteFile(folder / module, std::to_string(i));
      expected.insert("Modules/" + module);
      launchers.push_back(std::make_unique<SuspendedLauncher>(folder / "ModuleLauncher.exe"));
    }
    for (const auto& launcher : launchers) launcher->Resume();
    for (int i = 0; i < kLaunchers; ++i) {
      EXPECT_EQ(launchers[i]->Finish(), 0u) << "launcher " << i;
      EXPECT_EQ(ReadFile(host() / "Modules" / ("module-" + std::to_string(i) + ".bbl")),
                std::to_string(i));
    }
    EXPECT_TRUE(ReadFile(host() / "ModuleInstall.exe") == shipped);
    EXPECT_EQ(test::Listing(host()), expected);  // no temporary file left
  }
}

TEST_F(Win32Launcher, RunsTheInstallerOncePerModuleOneAtATime) {
  UseRecordingInstaller();
  const std::vector<std::string> modules = {"a.bbl", "b c.dct", "fail.cmt", "-d.dev"};
  for (const std::string& name : modules) WriteFile(program() / ToPath(name), "m");

  EXPECT_EQ(Launch(), 1);  // fail.cmt ended with 9; the others still ran
  EXPECT_FALSE(fs::exists(host() / "overlap"));
  test::Runs runs = test::ReadRuns(host() / "log");
  test::Runs expected;
  for (const std::string& name : modules) expected.push_back({FromPath(program()) + "\\" + name});
  std::sort(runs.begin(), runs.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(runs, expected);
}

TEST_F(Win32Launcher, HostFolderStoredWithoutItsBackslashStillHoldsTheInstaller) {
  test::RegAdd(kKey, "INSTALLDIR", "REG_SZ", FromPath(host()));
  WriteFile(program() / "a.bbl", "m");
  EXPECT_EQ(Launch(), 0);
  EXPECT_TRUE(fs::exists(host() / "ModuleInstall.exe"));
  EXPECT_EQ(ReadFile(host() / "Modules" / "a.bbl"), "m");
}

TEST_F(Win32Launcher, NoModulesEndsWithStatus2AfterProvisioning) {
  // Without a display the message box cannot open and returns at once.
  EXPECT_EQ(Launch(), 2);
  EXPECT_TRUE(fs::exists(host() / "ModuleInstall.exe"));
}

TEST_F(Win32Launcher, InstallerThatCannotStartEndsWithStatus3) {
  WriteFile(host() / "ModuleInstall.exe", "not a program");
  WriteFile(program() / "a.bbl", "m");
  EXPECT_EQ(Launch(), 3);
}

TEST_F(Win32Launcher, InstallerEveryoneMayWriteIsNotStarted) {
  UseRecordingInstaller();
  test::LetEveryoneWrite(host() / "ModuleInstall.exe");
  WriteFile(program() / "a.bbl", "m");
  EXPECT_EQ(Launch(), 3);
  EXPECT_FALSE(fs::exists(host() / "log"));
}

TEST_F(Win32Launcher, WithoutInstallDirTheHostFolderIsTemp) {
  test::RegDeleteKey(kKey);
  const fs::path temp = outer_.path() / "temp";
  fs::create_directory(temp);
  const std::wstring savedTemp = win32::Widen(SystemEnvironment()->Variable("TEMP"));
  ASSERT_TRUE(SetEnvironmentVariableW(L"TEMP", temp.c_str()));  // the launcher inherits it
  WriteFile(program() / "a.bbl", "m");
  const int status = Launch();
  SetEnvironmentVariableW(L"TEMP", savedTemp.c_str());
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFile(temp / "Modules" / "a.bbl"), "m");
  EXPECT_FALSE(fs::exists(host() / "ModuleInstall.exe"));
}

TEST_F(Win32Launcher, InstallerAloneCopiesOneModuleOrExits1) {
  const std::string installer = FromPath(test::DistFolder() / "ModuleInstall.exe");
  WriteFile(program() / "my mod.bbl", "contents");
  EXPECT_EQ(test::Run(installer, QuoteArgument(FromPath(program() / "my mod.bbl"))), 0);
  EXPECT_EQ(ReadFile(host() / "Modules" / "my mod.bbl"), "contents");
  // Failures go to a message box, which cannot open without a display.
  EXPECT_EQ(test::Run(installer, QuoteArgument(FromPath(program() / "missing.bbl"))), 1);
  EXPECT_EQ(test::Run(installer, ""), 1);
}

// An older copy that another account may change is neither replaced nor lends its access list
// to the copy: the installer refuses, naming it, and leaves it and nothing else behind.
TEST_F(Win32Launcher, InstallerRefusesAnOlderCopyAnotherAccountMayChange) {
  const std::string installer = FromPath(test::DistFolder() / "ModuleInstall.exe");
  WriteFile(program() / "my mod.bbl", "contents");
  fs::create_directory(host() / "Modules");
  WriteFile(host() / "Modules" / "my mod.bbl", "planted");
  test::LetEveryoneWrite(host() / "Modules" / "my mod.bbl");
  EXPECT_EQ(test::Run(installer, QuoteArgument(FromPath(program() / "my mod.bbl"))), 1);
  EXPECT_EQ(ReadFile(host() / "Modules" / "my mod.bbl"), "planted");
  EXPECT_EQ(test::Listing(host() / "Modules"), std::set<std::string>{"my mod.bbl"});
}

// A window station nobody sees, as a service has: the launcher started on a desktop of its
// own such station runs silently by itself, as its log says, and needs no click to end.
class HiddenWindowStation {
 public:
  HiddenWindowStation() {
    station_ = CreateWindowStationW(L"ml-test-hidden", 0, WINSTA_ALL_ACCESS, nullptr);
    if (station_ == nullptr) win32::ThrowLastError("create the window station", "ml-test-hidden");
    // A desktop is made in the calling process's own station: switch there for a moment.
    const HWINSTA own = GetProcessWindowStation();
    SetProcessWindowStation(station_);
    desktop_ = CreateDesktopW(L"Default", nullptr, nullptr, 0, GENERIC_ALL, nullptr);
    const DWORD error = GetLastError();
    SetProcessWindowStation(own);
    if (desktop_ == nullptr) {
      SetLastError(error);
      win32::ThrowLastError("create the desktop", "ml-test-hidden\\Default");
    }
  }
  ~HiddenWindowStation() {
    CloseDesktop(desktop_);
    CloseWindowStation(station_);
  }
  HiddenWindowStation(const HiddenWindowStation&) = delete;
  HiddenWindowStation& operator=(const HiddenWindowStation&) = delete;

  // The exit status of commandLine run on this station's desktop.
  DWORD Run(const std::wstring& program, std::wstring commandLine) const {
    std::wstring desktop = L"ml-test-hidden\\Default";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.lpDesktop = desktop.data();
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &started)) {
      win32::ThrowLastError("start", win32::Narrow(program));
    }
    const win32::UniqueHandle process(started.hProcess);
    const win32::UniqueHandle thread(started.hThread);
    DWORD status = 0;
    WaitForSingleObject(process.get(), INFINITE);
    GetExitCodeProcess(process.get(), &status);
    return status;
  }

 private:
  HWINSTA station_ = nullptr;
  HDESK desktop_ = nullptr;
};

TEST_F(Win32Launcher, OnAWindowStationNobodySeesTheRunIsSilentByItself) {
  const fs::path log = program() / ToPath("run \xe6\xa8\xa1.log");
  const fs::path image = program() / "ModuleLauncher.exe";
  const std::string commandLine =
      QuoteProgram(FromPath(image)) + " " + QuoteArgument("/LOG=" + FromPath(log));
  HiddenWindowStation station;
  EXPECT_EQ(station.Run(image.wstring(), win32::Widen(commandLine)), 2u);
  const std::string text = ReadFile(log);
  EXPECT_NE(text.find("silent, no window of any kind: nobody can see this program's windows"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("finished: no module file was found: exit status 2"), std::string::npos)
      << text;
}

// A silent run's messages go to the standard error it was given, never to a window; without
// a display a window would fail at once, so the text is what tells the two apart.
TEST_F(Win32Launcher, SilentRunWritesItsMessageToStandardError) {
  const fs::path errors = outer_.path() / "errors.txt";
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const win32::UniqueHandle file(CreateFileW(errors.c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                             &inherit, CREATE_ALWAYS, 0, nullptr));
  ASSERT_TRUE(file.valid());
  const fs::path image = program() / "ModuleLauncher.exe";
  std::wstring commandLine = win32::Widen(QuoteProgram(FromPath(image)) + " /s");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdError = file.get();
  PROCESS_INFORMATION started{};
  ASSERT_TRUE(CreateProcessW(image.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                             nullptr, &startup, &started));
  const win32::UniqueHandle process(started.hProcess);
  const win32::UniqueHandle thread(started.hThread);
  DWORD status = 0;
  WaitForSingleObject(process.get(), INFINITE);
  GetExitCodeProcess(process.get(), &status);
  EXPECT_EQ(status, 2u);
  EXPECT_EQ(ReadFile(errors), "Module Launcher: Unable to find modules to install in: \n\n" +
                                  FromPath(program()) +
                                  "\\\n\nPlease put ModuleLauncher in the "
                                  "same folder as your modules.\n");
}

// The end of the session as Windows tells it, sent to the launcher while it writes a large
// payload: a question answered at once and a session that goes on change nothing, and the run
// goes to its end; a session that ends stops the run, puts the host folder back and says so in
// the log and on standard error under its own headline. The listening window needs a display:
// run under Xvfb by progress_dialog_wine_test.sh.
TEST_F(Win32Launcher, DISABLED_OnlyASessionThatEndsStopsTheRun) {
  const fs::path big = outer_.path() / "big.bin";
  { std::ofstream{big}; }
  fs::resize_file(big, 400 << 20);
  const fs::path image = program() / "BigLauncher.exe";
  ASSERT_EQ(test::Run(FromPath(test::DistFolder() / "payload-tool.exe"),
                      "add " + QuoteArgument(FromPath(program() / "ModuleLauncher.exe")) + " " +
                          QuoteArgument(FromPath(big)) + " -o " + QuoteArgument(FromPath(image))),
            0);
  fs::remove(big);
  fs::remove(program() / "ModuleLauncher.exe");
  WriteFile(program() / "a.bbl", "module");
  for (const bool ends : {false, true}) {
    SCOPED_TRACE(ends ? "the session ends" : "the session goes on");
    fs::remove_all(host());
    fs::create_directory(host());
    const fs::path log = outer_.path() / "run.log";
    const fs::path errors = outer_.path() / "errors.txt";
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const win32::UniqueHandle file(CreateFileW(errors.c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                               &inherit, CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(file.valid());
    std::wstring commandLine = win32::Widen(QuoteProgram(FromPath(image)) + " /s " +
                                            QuoteArgument("/LOG=" + FromPath(log)));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdError = file.get();
    PROCESS_INFORMATION started{};
    ASSERT_TRUE(CreateProcessW(image.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0,
                               nullptr, nullptr, &startup, &started));
    const win32::UniqueHandle process(started.hProcess);
    const win32::UniqueHandle thread(started.hThread);
    // The listening window is there while the run writes.
    HWND listener = nullptr;
    while (!listener && WaitForSingleObject(process.get(), 2) == WAIT_TIMEOUT) {
      listener = test::SessionEndWindowOf(started.dwProcessId);
    }
    ASSERT_TRUE(listener) << "the run ended before its window was found:\n"
                          << (fs::exists(log) ? ReadFile(log) : "no log");
    DWORD_PTR answer = 0;
    ASSERT_TRUE(SendMessageTimeoutW(listener, WM_QUERYENDSESSION, 0, 0, SMTO_BLOCK, 5000, &answer));
    EXPECT_EQ(answer, static_cast<DWORD_PTR>(TRUE));
    SendMessageTimeoutW(listener, WM_ENDSESSION, ends ? TRUE : FALSE, 0, SMTO_BLOCK, 30000,
                        &answer);
    DWORD status = 0;
    WaitForSingleObject(process.get(), INFINITE);
    GetExitCodeProcess(process.get(), &status);
    const std::string text = ReadFile(log);
    if (!ends) {
      EXPECT_EQ(status, 0u) << text;
      EXPECT_EQ(fs::file_size(host() / "big.bin"), std::uintmax_t{400} << 20);
      continue;
    }
    EXPECT_EQ(status, 3u) << text;
    EXPECT_EQ(test::Listing(host()), std::set<std::string>{});
    const std::string headline =
        "Windows is ending the session, so Module Launcher stopped and "
        "changed nothing";
    EXPECT_EQ(ReadFile(errors).rfind("Module Launcher: " + headline, 0), 0u) << ReadFile(errors);
    EXPECT_NE(text.find("stopped: " + headline), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace ml
