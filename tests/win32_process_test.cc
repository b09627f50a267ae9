// The Win32 process runner against real processes under Wine.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "launcher/host_access.h"
#include "platform/command_line.h"
#include "platform/elevation.h"
#include "platform/error.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/stop_request.h"
#include "platform/win32/win32.h"
// After win32.h, which brings <windows.h>.
#include <commctrl.h>
#include "tests/test_util.h"
#include "tests/win32_test_util.h"

namespace ml {
namespace {

namespace fs = std::filesystem;

// The recording installer copied to name below dir.
std::string Installer(const test::TempDir& dir, const std::string& name) {
  const fs::path path = dir.path() / ToPath(name);
  fs::create_directories(path.parent_path());
  fs::copy_file(test::TestProgramFolder() / "recording-installer.exe", path);
  return FromPath(path);
}

test::Runs Runs(const std::string& program) {
  return test::ReadRuns(ToPath(program).parent_path() / "log");
}

TEST(Win32ProcessRunner, ExitCodesComeBack) {
  test::TempDir dir;
  const std::string program = Installer(dir, "ModuleInstall.exe");
  for (const std::int32_t code : {0, 1, 7, 255, 3000, -1}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(test::Run(program, QuoteArgument("exit:" + std::to_string(code))), code);
  }
}

TEST(Win32ProcessRunner, PathsWithSpacesAndOtherScriptsReachTheProgramWhole) {
  test::TempDir dir;
  const std::string program = Installer(dir, "Host Dir \xe6\xa8\xa1\\Module Install.exe");
  const std::string module = "C:\\Program Files\\My Mods\\caf\xc3\xa9 \xe6\xa8\xa1\xe5\x9d\x97.bbl";
  EXPECT_EQ(test::Run(program, QuoteArgument(module)), 0);
  EXPECT_EQ(Runs(program), (test::Runs{{module}}));
}

TEST(Win32ProcessRunner, ABlankInThePathNeverStartsAShorterName) {
  // Without the program named apart from the command line, Windows would try "...\Host.exe"
  // for "...\Host Dir\ModuleInstall.exe".
  test::TempDir dir;
  const std::string decoy = Installer(dir, "Host.exe");
  const std::string missing = FromPath(dir.path() / "Host Dir" / "ModuleInstall.exe");
  EXPECT_THROW(test::Run(missing, QuoteArgument("x")), Failure);
  EXPECT_EQ(Runs(decoy), test::Runs{});
}

TEST(Win32ProcessRunner, ProgramThatCannotStartIsReportedWithTheSystemsReason) {
  test::TempDir dir;
  const std::string missing = FromPath(dir.path() / "ModuleInstall.exe");
  const std::string notAProgram = FromPath(dir.path() / "notes.exe");
  test::WriteFile(ToPath(notAProgram), "just text, not a program");
  for (const std::string& program : {missing, notAProgram}) {
    SCOPED_TRACE(program);
    try {
      test::Run(program, QuoteArgument("a.bbl"));
      ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
      const std::string message = failure.what();
      const std::string prefix = "start '" + program + "': ";
      ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
      const std::string reason = message.substr(prefix.size());
      EXPECT_FALSE(reason.empty());
      EXPECT_EQ(reason.find("system error"), std::string::npos) << reason;  // FormatMessage's own
      EXPECT_NE(reason.back(), '\n');
    }
  }
}

// The way taken for a program that asks for elevation (which Wine never refuses): the same
// arguments, the exit code, and the system's reason when nothing can start.
TEST(Win32ProcessRunner, ThroughTheShellArgumentsAndExitCodeSurvive) {
  test::TempDir dir;
  const std::string program = Installer(dir, "Host Dir\\ModuleInstall.exe");
  const std::string module = "C:\\My Mods\\a \"b\" \xe6\xa8\xa1.bbl";
  EXPECT_EQ(win32::RunThroughShell(program, QuoteProgram(program) + " " + QuoteArgument(module) +
                                                " " + QuoteArgument("exit:4")),
            4);
  EXPECT_EQ(Runs(program), (test::Runs{{module, "exit:4"}}));

  const std::string missing = FromPath(dir.path() / "missing.exe");
  try {
    win32::RunThroughShell(missing, QuoteProgram(missing));
    ADD_FAILURE() << "no failure";
  } catch (const Failure& failure) {
    EXPECT_EQ(std::string(failure.what()).rfind("start '" + missing + "': ", 0), 0u)
        << failure.what();
  }
}

// An installer in a folder past MAX_PATH starts, with the arguments and exit code.
TEST(Win32ProcessRunner, AProgramPastMaxPathStarts) {
  test::TempDir dir;
  std::string folder;
  for (int level = 0; level < 5; ++level) folder += std::string(60, 'f') + "\\";
  const std::string program = Installer(dir, folder + "ModuleInstall.exe");
  ASSERT_GT(program.size(), 300u);
  EXPECT_EQ(test::Run(program, QuoteArgument("a b.bbl") + " exit:6"), 6);
  EXPECT_EQ(Runs(program), (test::Runs{{"a b.bbl", "exit:6"}}));
}

// Session 0 is silent whatever its window station says; elsewhere the station decides, and
// what cannot be asked counts as seen.
TEST(Win32Desktop, WhoCanSeeTheWindows) {
  struct Row {
    const char* what;
    std::optional<DWORD> session;
    std::optional<DWORD> stationFlags;
    bool seen;
  };
  const Row rows[] = {
      {"a user's session, visible station", 1, WSF_VISIBLE, true},
      {"a user's session, hidden station", 2, 0, false},
      {"session 0, visible WinSta0", 0, WSF_VISIBLE, false},
      {"session 0, hidden station", 0, 0, false},
      {"session 0, station not asked", 0, std::nullopt, false},
      {"session unknown, visible station", std::nullopt, WSF_VISIBLE, true},
      {"session unknown, hidden station", std::nullopt, 0, false},
      {"nothing known", std::nullopt, std::nullopt, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(win32::SeenByAnyone(row.session, row.stationFlags), row.seen);
  }
}

// The progress window as screen readers and the keyboard meet it: a standard progress bar
// that tells its position, Cancel the default button, no WS_EX_NOACTIVATE; and where the
// dialog manager does not scale dialogs itself (before Windows 10 1703), a move to a monitor
// of twice the scale doubles its controls. Making a window needs a display: run under Xvfb
// by progress_dialog_wine_test.sh.
TEST(Win32Desktop, DISABLED_TheProgressWindowIsAStandardDialogThatFollowsTheScale) {
  const std::unique_ptr<Desktop> desktop = SystemDesktop();
  std::unique_ptr<ProgressDisplay> progress = desktop->OpenProgress("Progress under test");
  ASSERT_TRUE(progress);
  progress->Show("b.bbl", 2, 5);
  const HWND window = FindWindowW(nullptr, L"Progress under test");
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_NOACTIVATE, 0);
  EXPECT_EQ(LOWORD(SendMessageW(window, DM_GETDEFID, 0, 0)), IDCANCEL);
  const HWND cancel = GetDlgItem(window, IDCANCEL);
  HWND bar = nullptr;
  for (HWND child = GetWindow(window, GW_CHILD); child != nullptr;
       child = GetWindow(child, GW_HWNDNEXT)) {
    wchar_t name[64] = {};
    GetClassNameW(child, name, 64);
    if (std::wstring(name) == L"msctls_progress32") bar = child;
  }
  ASSERT_NE(bar, nullptr) << "no standard progress bar";
  EXPECT_EQ(SendMessageW(bar, PBM_GETPOS, 0, 0), 1);  // one module of five done
  EXPECT_EQ(SendMessageW(bar, PBM_GETRANGE, FALSE, 0), 5);

  // Tab to Cancel, then Enter (the default button's command): the focus stays on Cancel, which
  // is still enabled and named for what now happens.
  PostMessageW(window, WM_NEXTDLGCTL, 0, FALSE);
  PostMessageW(window, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  for (int i = 0; i < 500 && !progress->CancelRequested(); ++i) Sleep(10);
  ASSERT_TRUE(progress->CancelRequested());
  SendMessageW(window, WM_NULL, 0, 0);  // the dialog's thread has done what was posted
  GUITHREADINFO focus{};
  focus.cbSize = sizeof focus;
  ASSERT_TRUE(GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &focus));
  EXPECT_EQ(focus.hwndFocus, cancel);
  EXPECT_TRUE(IsWindowEnabled(cancel));
  wchar_t label[32] = {};
  GetWindowTextW(cancel, label, 32);
  EXPECT_EQ(std::wstring(label), L"Stopping...");

  if (GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetDialogDpiChangeBehavior") != nullptr) {
    GTEST_SKIP() << "the dialog manager scales dialogs itself here";
  }
  RECT before;
  GetWindowRect(cancel, &before);
  RECT frame;
  GetWindowRect(window, &frame);
  RECT suggested = {frame.left, frame.top, frame.left + 2 * (frame.right - frame.left),
                    frame.top + 2 * (frame.bottom - frame.top)};
  const HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(2 * dpi, 2 * dpi),
               reinterpret_cast<LPARAM>(&suggested));
  RECT after;
  GetWindowRect(cancel, &after);
  EXPECT_NEAR(after.right - after.left, 2 * (before.right - before.left), 1);
  EXPECT_NEAR(after.bottom - after.top, 2 * (before.bottom - before.top), 1);
  GetWindowRect(window, &frame);
  EXPECT_EQ(frame.right - frame.left, suggested.right - suggested.left);
}

// The end of the session as "WM_QUERYENDSESSION" and "WM_ENDSESSION" give it, sent to the
// listening window while requests are held: the question and a session that goes on change
// nothing; an end, or Restart Manager's closing of the program, stops the run with a headline
// of its own. Making a window needs a display: run under Xvfb by progress_dialog_wine_test.sh.
TEST(Win32Desktop, DISABLED_OnlyASessionThatEndsStopsTheRun) {
  struct Row {
    LPARAM reason;
    std::string headline;
  };
  const Row rows[] = {
      {0, "Windows is ending the session, so Module Launcher stopped"},
      {static_cast<LPARAM>(ENDSESSION_LOGOFF), "Windows is ending the session, so Module Launcher"},
      {static_cast<LPARAM>(ENDSESSION_CLOSEAPP), "Windows is closing Module Launcher"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.headline);
    const HeldStopRequests held;
    const HWND listener = test::SessionEndWindowOf(GetCurrentProcessId());
    ASSERT_NE(listener, nullptr);
    DWORD_PTR answer = 0;
    ASSERT_TRUE(SendMessageTimeoutW(listener, WM_QUERYENDSESSION, 0, row.reason, SMTO_BLOCK, 5000,
                                    &answer));
    EXPECT_EQ(answer, static_cast<DWORD_PTR>(TRUE));
    ASSERT_TRUE(
        SendMessageTimeoutW(listener, WM_ENDSESSION, FALSE, row.reason, SMTO_BLOCK, 5000, &answer));
    EXPECT_NO_THROW(ThrowIfStopRequested());
    // Held by the listener until the run is undone: not waited for here.
    ASSERT_TRUE(SendNotifyMessageW(listener, WM_ENDSESSION, TRUE, row.reason));
    std::optional<StopRequested> stopped;
    for (int i = 0; i < 500 && !stopped; ++i) {
      try {
        ThrowIfStopRequested();
        Sleep(10);
      } catch (const StopRequested& request) {
        stopped = request;
      }
    }
    ASSERT_TRUE(stopped);
    EXPECT_EQ(stopped->headline().rfind(row.headline, 0), 0u) << stopped->headline();
  }
}

// Of the standard handles, only those set, inheritable and not named twice go to an installer
// (a console's one handle often stands for output and error alike).
TEST(Win32ProcessRunner, OnlyTheStandardHandlesAreInherited) {
  const auto fake = [](std::uintptr_t value) { return reinterpret_cast<HANDLE>(value); };
  const auto inheritable = [&](HANDLE handle) { return handle != fake(0x30); };
  struct Row {
    const char* what;
    HANDLE standard[3];
    std::vector<HANDLE> inherited;
  };
  const Row rows[] = {
      {"three pipes", {fake(0x10), fake(0x14), fake(0x18)}, {fake(0x10), fake(0x14), fake(0x18)}},
      {"output and error one file", {nullptr, fake(0x14), fake(0x14)}, {fake(0x14)}},
      {"none given", {nullptr, INVALID_HANDLE_VALUE, nullptr}, {}},
      {"one not inheritable", {fake(0x30), fake(0x14), nullptr}, {fake(0x14)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(win32::StandardHandlesToInherit(row.standard, inheritable), row.inherited);
  }
}

// What the user is told when the installer does not start depends on why: a policy or too
// long a path is not mended by writing the installer again.
TEST(Win32ProcessRunner, StartErrorsAreToldApartForTheirRemedy) {
  struct Row {
    DWORD error;
    bool pathTooLong;
    StartProblem problem;
  };
  const Row rows[] = {
      {ERROR_FILE_NOT_FOUND, false, StartProblem::kFile},
      {ERROR_BAD_EXE_FORMAT, false, StartProblem::kFile},
      {ERROR_EXE_MACHINE_TYPE_MISMATCH, false, StartProblem::kFile},
      {ERROR_ACCESS_DENIED, false, StartProblem::kFile},
      {ERROR_PATH_NOT_FOUND, true, StartProblem::kPathTooLong},
      {ERROR_FILENAME_EXCED_RANGE, false, StartProblem::kPathTooLong},
      {ERROR_ACCESS_DISABLED_BY_POLICY, false, StartProblem::kBlockedByPolicy},
      {ERROR_APPHELP_BLOCK, false, StartProblem::kBlockedByPolicy},
      {577, false, StartProblem::kBlockedByPolicy},   // an image hash the policy refuses
      {4551, false, StartProblem::kBlockedByPolicy},  // an Application Control policy
      {4580, false, StartProblem::kBlockedByPolicy},  // a reputation check
      {4583, false, StartProblem::kBlockedByPolicy},
      {4584, false, StartProblem::kFile},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    EXPECT_EQ(win32::StartProblemOf(row.error, row.pathTooLong), row.problem);
  }
}

// The real Win32 elevation with a host folder said to be denied to a filtered token, which
// Wine cannot make: the runas restart itself runs (Wine starts it without a prompt), with
// the arguments and the marker, is waited for, and its exit status comes back.
class DeniedToAFilteredToken : public Elevation {
 public:
  FolderProbe ProbeFolder(const std::string& folder,
                          FunctionRef<std::vector<std::string>()>) override {
    return {FolderAccess::kDenied, "create a file in '" + folder + "': Access is denied."};
  }
  bool CanElevate() override { return true; }
  std::string PathForElevated(const std::string& path) override {
    return real_->PathForElevated(path);
  }
  std::optional<std::string> SessionOnlyDrive(const std::string& path) override {
    return real_->SessionOnlyDrive(path);
  }
  std::optional<int> RunElevated(const std::string& program,
                                 const std::vector<std::string>& arguments,
                                 const std::string& workingFolder) override {
    return real_->RunElevated(program, arguments, workingFolder);
  }

 private:
  std::unique_ptr<Elevation> real_ = SystemElevation();
};

TEST(Win32Elevation, TheRunasRestartCarriesTheMarkerIsWaitedForAndPassesItsStatusOn) {
  test::TempDir dir;
  const std::string self = Installer(dir, "Launcher Dir\\ModuleLauncher.exe");
  const std::vector<std::string> arguments = {"/S", "a \"b\" \xe6\xa8\xa1", "exit:5"};
  DeniedToAFilteredToken elevation;
  EXPECT_EQ(SecureHostFolder(FromPath(dir.path()), [] { return std::vector<std::string>(); },
                             elevation, {.program = self, .arguments = arguments}),
            5);
  EXPECT_EQ(Runs(self), (test::Runs{{"/S", "a \"b\" \xe6\xa8\xa1", "exit:5", kElevatedMarker}}));
  // The copy had ended: its mark of a run going on was gone when the status came back.
  EXPECT_FALSE(fs::exists(ToPath(self).parent_path() / "running"));
}

TEST(Win32Elevation, ProbeOfARealFolder) {
  test::TempDir dir;
  test::WriteFile(dir.path() / "file", "x");
  struct Row {
    std::string folder;
    FolderAccess access;
  };
  const Row rows[] = {
      {FromPath(dir.path()), FolderAccess::kWritable},
      {FromPath(dir.path()) + "\\", FolderAccess::kWritable},
      {FromPath(dir.path() / "missing"), FolderAccess::kMissing},
      {FromPath(dir.path() / "missing" / "deeper"), FolderAccess::kMissing},
      {FromPath(dir.path() / "file"), FolderAccess::kMissing},
  };
  const std::unique_ptr<Elevation> elevation = SystemElevation();
  // A file the run would replace that is there, one that is not, and one held by another
  // program without sharing its removal (which the extraction waits for): none is refused.
  const std::vector<std::string> replaced = {FromPath(dir.path() / "file"),
                                             FromPath(dir.path() / "absent")};
  const win32::UniqueHandle held(CreateFileW((dir.path() / "file").c_str(), GENERIC_READ,
                                             FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(held.valid());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.folder);
    const FolderProbe probe = elevation->ProbeFolder(row.folder, [&] { return replaced; });
    EXPECT_EQ(probe.access, row.access) << probe.details;
    if (row.access != FolderAccess::kWritable) {
      EXPECT_EQ(probe.details.rfind("create a file in '" + row.folder + "': ", 0), 0u)
          << probe.details;
    }
  }
  EXPECT_EQ(test::Listing(dir.path()), std::set<std::string>{"file"});  // no probe file left
}

// The elevated copy is handed full paths; Wine maps no network drive, so a local or UNC path
// comes back full and otherwise as it is.
TEST(Win32Elevation, PathsForTheElevatedCopyAreFull) {
  const std::unique_ptr<Elevation> elevation = SystemElevation();
  wchar_t folder[MAX_PATH];
  const std::string current =
      win32::Narrow(std::wstring(folder, GetCurrentDirectoryW(MAX_PATH, folder)));
  struct Row {
    std::string path;
    std::string expected;
  };
  const Row rows[] = {
      {"C:\\Downloads\\ModuleLauncher.exe", "C:\\Downloads\\ModuleLauncher.exe"},
      {"C:\\Downloads\\.\\sub\\..\\run.log", "C:\\Downloads\\run.log"},
      {"run.log", current + "\\run.log"},
      {"\\\\server\\share\\run.log", "\\\\server\\share\\run.log"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(elevation->PathForElevated(row.path), row.expected);
  }

  // A drive letter defined in this session only (as SUBST does) is found for what it is; the
  // folder it stands for is not. (Which letter Wine then names the file by, through a handle,
  // is its own choice among the letters that reach the folder: not Windows' answer.)
  test::TempDir dir;
  test::WriteFile(dir / "ModuleLauncher.exe", "MZ");
  const std::wstring target = dir.path().wstring();
  wchar_t letter[] = L"?:";
  for (wchar_t drive = L'R'; drive <= L'Y' && letter[0] == L'?'; ++drive) {
    const wchar_t root[] = {drive, L':', L'\\', L'\0'};
    if (GetDriveTypeW(root) == DRIVE_NO_ROOT_DIR) letter[0] = drive;
  }
  if (letter[0] == L'?' || !DefineDosDeviceW(0, letter, target.c_str())) {
    GTEST_SKIP() << "no drive letter can be defined here";
  }
  const std::string viaLetter = win32::Narrow(letter) + "\\ModuleLauncher.exe";
  const std::optional<std::string> sessionOnly = elevation->SessionOnlyDrive(viaLetter);
  DefineDosDeviceW(DDD_REMOVE_DEFINITION, letter, nullptr);
  ASSERT_TRUE(sessionOnly);
  EXPECT_NE(sessionOnly->find("(SUBST)"), std::string::npos) << *sessionOnly;
  EXPECT_FALSE(elevation->SessionOnlyDrive(FromPath(dir / "ModuleLauncher.exe")));
}

}  // namespace
}  // namespace ml
