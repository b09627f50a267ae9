// The Windows entry point: DLLs only from the system folder, then the arguments as UTF-8.
#include <exception>
#include <string>
#include <vector>

#include "platform/program_main.h"
#include "platform/win32/win32.h"

namespace {

// Before anything else can load a DLL: a program started from a downloads folder must not
// load one planted beside it. Looked up rather than imported, so that a system without
// the function still starts, with the current folder at least taken off the search.
void LoadDllsFromSystemFolderOnly() {
  using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD);
  const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  const auto setDefault = reinterpret_cast<SetDefaultDllDirectoriesFunction>(
      reinterpret_cast<void*>(GetProcAddress(kernel32, "SetDefaultDllDirectories")));
  if (setDefault == nullptr || !setDefault(LOAD_LIBRARY_SEARCH_SYSTEM32)) SetDllDirectoryW(L"");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  LoadDllsFromSystemFolderOnly();
  try {
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) args.push_back(ml::win32::Narrow(argv[i]));
    return ProgramMain(args);
  } catch (const std::exception& e) {
    MessageBoxW(nullptr, ml::win32::Widen(e.what()).c_str(),
                ml::win32::Widen(ML_PRODUCT_NAME).c_str(), MB_ICONERROR | MB_SETFOREGROUND);
    return 3;
  }
}
