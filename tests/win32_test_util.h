// What the tests that run under Wine share: paths of this build, and the registry written
// by reg.exe, independently of the adapter under test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/command_line.h"
#include "platform/platform.h"
#include "platform/win32/win32.h"
#include "tests/path_conversion.h"
// Need <windows.h> first.
#include <aclapi.h>
#include <sddl.h>

namespace ml::test {

// Folders of this build, seen from Windows (Wine maps Z: to the root of the build machine).
inline std::filesystem::path DistFolder() { return ToPath(std::string("Z:") + ML_DIST_DIR); }
inline std::filesystem::path TestProgramFolder() {
  return ToPath(std::string("Z:") + ML_TEST_PROGRAM_DIR);
}

// Runs a command line, giving the program's full path; its exit code.
inline int Run(const std::string& program, const std::string& arguments) {
  return SystemProcessRunner()->RunAndWait(QuoteProgram(program) + " " + arguments);
}

inline std::string RegExe() {
  return SystemEnvironment()->Variable("SystemRoot") + "\\system32\\reg.exe";
}

enum class RegistryView { k32, k64 };

inline const char* ViewSwitch(RegistryView view) {
  return view == RegistryView::k32 ? "/reg:32" : "/reg:64";
}

// reg add KEY /v NAME /t TYPE /d DATA /f in one view of HKLM; key is below HKLM.
inline void RegAdd(const std::string& key, const std::string& name, const std::string& type,
                   const std::string& data, RegistryView view = RegistryView::k32) {
  ASSERT_EQ(
      Run(RegExe(), "add " + QuoteArgument("HKLM\\" + key) + " /v " + QuoteArgument(name) + " /t " +
                        type + " /d " + QuoteArgument(data) + " /f " + ViewSwitch(view)),
      0)
      << key << " " << name;
}

// reg delete KEY /f in both views; a missing key is fine.
inline void RegDeleteKey(const std::string& key) {
  for (RegistryView view : {RegistryView::k32, RegistryView::k64}) {
    Run(RegExe(), "delete " + QuoteArgument("HKLM\\" + key) + " /f " + ViewSwitch(view));
  }
}

// Gives the file the access list of sddl ("D:..."); with PROTECTED_DACL_SECURITY_INFORMATION
// in extra, one that inherits nothing from the folder.
inline void SetAccessList(const std::filesystem::path& file, const wchar_t* sddl,
                          SECURITY_INFORMATION extra = 0) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1,
                                                                   &descriptor, nullptr));
  const win32::LocalMemory owned(descriptor);
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
  std::wstring path = file.wstring();
  const DWORD status =
      SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | extra, nullptr,
                            nullptr, dacl, nullptr);
  ASSERT_EQ(status, static_cast<DWORD>(ERROR_SUCCESS));
}

// Gives Everyone the right to write the file, as a careless installation might.
inline void LetEveryoneWrite(const std::filesystem::path& file) {
  SetAccessList(file, L"D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFWFX;;;WD)");
}

// The launcher's window that listens for the end of the session, of the process processId;
// nullptr while it has none.
inline HWND SessionEndWindowOf(DWORD processId) {
  struct Search {
    DWORD processId;
    HWND found;
  } search{processId, nullptr};
  // EnumWindows' callback must be CALLBACK (stdcall on x86), which a lambda is not.
  struct Callback {
    static BOOL CALLBACK Visit(HWND window, LPARAM data) {
      auto* wanted = reinterpret_cast<Search*>(data);
      DWORD owner = 0;
      GetWindowThreadProcessId(window, &owner);
      wchar_t name[64] = {};
      GetClassNameW(window, name, 64);
      if (owner != wanted->processId || std::wstring(name) != L"ModuleLauncherSessionEnd") {
        return TRUE;
      }
      wanted->found = window;
      return FALSE;
    }
  };
  EnumWindows(Callback::Visit, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

}  // namespace ml::test
