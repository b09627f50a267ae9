// Win32 adapters: registry, environment, processes, message box and the program's own
// identity, all through the W functions.
#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "platform/command_line.h"
#include "platform/error.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "platform/standard_streams.h"
#include "platform/text.h"
#include "platform/version_info.h"
#include "platform/win32/win32.h"

namespace ml {

using win32::Narrow;
using win32::SystemErrorText;
using win32::UniqueHandle;
using win32::Widen;

namespace {

// CreateProcessW's answer for a program whose manifest asks for elevation; MinGW's headers
// lack the name.
constexpr DWORD kErrorElevationRequired = 740;

bool IsText(DWORD type) { return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ; }

class Win32Registry : public Registry {
 public:
  std::optional<RegistryValue> Read(std::int32_t rootKey, const std::string& subKey,
                                    const std::string& name) override {
    // Predefined keys are sign-extended 32-bit values on 64-bit Windows.
    const HKEY root = reinterpret_cast<HKEY>(static_cast<LONG_PTR>(rootKey));
    HKEY opened = nullptr;
    // The host application is a 32-bit program: read its view of the registry in every
    // build (the flag changes nothing for a 32-bit build).
    if (RegOpenKeyExW(root, Widen(subKey).c_str(), 0, KEY_READ | KEY_WOW64_32KEY, &opened) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    const std::unique_ptr<std::remove_pointer_t<HKEY>, decltype(&RegCloseKey)> key(opened,
                                                                                   RegCloseKey);
    const std::wstring wideName = Widen(name);
    DWORD type = REG_NONE;
    std::vector<BYTE> stored;
    LSTATUS status;
    // Read the whole value; it may grow between asking for its size and reading it.
    do {
      DWORD size = 0;
      status = RegQueryValueExW(opened, wideName.c_str(), nullptr, &type, nullptr, &size);
      if (status != ERROR_SUCCESS) return std::nullopt;
      stored.resize(size);
      status = RegQueryValueExW(opened, wideName.c_str(), nullptr, &type, stored.data(), &size);
      stored.resize(size);
    } while (status == ERROR_MORE_DATA);
    if (status != ERROR_SUCCESS) return std::nullopt;

    // Text is handed on as UTF-8, its terminator (when stored) as one byte.
    return RegistryValue{type, IsText(type) ? Utf16LeToUtf8(stored.data(), stored.size())
                                            : std::string(stored.begin(), stored.end())};
  }
};

class Win32Environment : public Environment {
 public:
  std::string Variable(const std::string& name) override {
    const std::wstring wideName = Widen(name);
    std::wstring value(64, L'\0');
    while (true) {
      const DWORD needed =
          GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
      if (needed == 0) return "";
      if (needed < value.size()) {
        value.resize(needed);
        return Narrow(value);
      }
      value.resize(needed);
    }
  }

  std::string SystemTempFolder() override {
    std::wstring folder(MAX_PATH + 1, L'\0');
    while (true) {
      const DWORD needed = GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
      if (needed == 0) win32::ThrowLastError("find", "the temporary folder");
      if (needed < folder.size()) {
        folder.resize(needed);
        return Narrow(folder);
      }
      folder.resize(needed);
    }
  }

  void Set(const std::string& name, const std::string& value) override {
    if (!SetEnvironmentVariableW(Widen(name).c_str(), Widen(value).c_str())) {
      win32::ThrowLastError("set the variable", name);
    }
  }
};

// COM initialised on this thread for as long as it lives, as the shell's functions need it.
// ole32 is loaded only here, from the system folder, so that a run that never starts a
// program through the shell does not pay for it.
class ComScope {
 public:
  ComScope() {
    ole32_ = win32::LoadSystemLibrary(L"ole32.dll");
    if (!ole32_) return;
    using Initialize = HRESULT(WINAPI*)(void*, DWORD);
    const auto initialize = reinterpret_cast<Initialize>(
        reinterpret_cast<void*>(GetProcAddress(ole32_.get(), "CoInitializeEx")));
    uninitialize_ = reinterpret_cast<Uninitialize>(
        reinterpret_cast<void*>(GetProcAddress(ole32_.get(), "CoUninitialize")));
    // S_FALSE: already initialised on this thread, and counted: it is undone all the same.
    // Any failure (another apartment type chosen before) leaves COM as it was.
    initialised_ =
        initialize != nullptr && uninitialize_ != nullptr &&
        SUCCEEDED(initialize(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE));
  }
  ~ComScope() {
    // Before the library goes, as the members go after this.
    if (initialised_) uninitialize_();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  using Uninitialize = void(WINAPI*)();
  win32::Library ole32_;
  Uninitialize uninitialize_ = nullptr;
  bool initialised_ = false;
};

std::int32_t WaitForExit(HANDLE process, const std::string& program) {
  if (WaitForSingleObject(process, INFINITE) == WAIT_FAILED) {
    win32::ThrowLastError("wait for", program);
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) win32::ThrowLastError("wait for", program);
  return static_cast<std::int32_t>(code);
}

// CreateProcessW takes no program path past MAX_PATH, in either form, without
// LongPathsEnabled: such a path is started by its short (8.3) form where the volume has one.
std::wstring StartablePath(const std::string& program) {
  std::wstring path = Widen(program);
  if (path.size() < MAX_PATH) return path;
  const std::wstring extended = win32::WidenPath(program);
  std::wstring shortPath(extended.size() + 1, L'\0');
  const DWORD length =
      GetShortPathNameW(extended.c_str(), shortPath.data(), static_cast<DWORD>(shortPath.size()));
  if (length == 0 || length >= shortPath.size()) return path;
  shortPath.resize(length);
  if (shortPath.starts_with(L"\\\\?\\UNC\\")) {
    shortPath.replace(0, 8, L"\\\\");
  } else if (shortPath.starts_with(L"\\\\?\\")) {
    shortPath.erase(0, 4);
  }
  return shortPath.size() < MAX_PATH ? shortPath : path;
}

class Win32ProcessRunner : public ProcessRunner {
 public:
  explicit Win32ProcessRunner(Presentation presentation) : presentation_(presentation) {}

  std::int32_t RunAndWait(const std::string& commandLine) override {
    // Naming the program as well keeps Windows from trying shorter paths that end at a
    // blank (C:\Program.exe for C:\Program Files\...).
    const std::string program = SplitCommandLine(commandLine).front();
    const std::wstring application = StartablePath(program);
    // A program cannot start in a current folder longer than MAX_PATH (one this process was
    // given where long paths are enabled): then it starts in the system folder.
    wchar_t current[MAX_PATH];
    wchar_t system[MAX_PATH];
    const DWORD currentLength = GetCurrentDirectoryW(MAX_PATH, current);
    const DWORD systemLength = GetSystemDirectoryW(system, MAX_PATH);
    const wchar_t* folder =
        currentLength < MAX_PATH || systemLength == 0 || systemLength >= MAX_PATH ? nullptr
                                                                                  : system;
    // Only the standard handles pass to the installer, named in a handle list: with
    // bInheritHandles alone every inheritable handle this process was given would.
    const HANDLE standard[3] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                                GetStdHandle(STD_ERROR_HANDLE)};
    const std::vector<HANDLE> inherited =
        win32::StandardHandlesToInherit(standard, [](HANDLE handle) {
          DWORD flags = 0;
          return GetHandleInformation(handle, &flags) && (flags & HANDLE_FLAG_INHERIT) != 0;
        });
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    std::vector<char> attributes;
    DWORD creation = NORMAL_PRIORITY_CLASS;
    if (!inherited.empty()) {
      SIZE_T size = 0;
      InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
      attributes.resize(size);
      startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
      if (!InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &size)) {
        win32::ThrowLastError("prepare the start of", program);
      }
      if (!UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                     const_cast<HANDLE*>(inherited.data()),
                                     inherited.size() * sizeof(HANDLE), nullptr, nullptr)) {
        DeleteProcThreadAttributeList(startup.lpAttributeList);
        win32::ThrowLastError("prepare the start of", program);
      }
      creation |= EXTENDED_STARTUPINFO_PRESENT;
      const auto given = [&](HANDLE handle) {
        return std::find(inherited.begin(), inherited.end(), handle) != inherited.end() ? handle
                                                                                        : nullptr;
      };
      startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
      startup.StartupInfo.hStdInput = given(standard[0]);
      startup.StartupInfo.hStdOutput = given(standard[1]);
      startup.StartupInfo.hStdError = given(standard[2]);
    }
    PROCESS_INFORMATION started{};
    // An installer just written may be held for a moment by a scanner reading it.
    const bool startedOk = win32::RetryWhileHeld([&] {
      std::wstring line = Widen(commandLine);  // CreateProcessW may write into it
      return CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, !inherited.empty(),
                            creation, nullptr, folder, &startup.StartupInfo, &started) != 0;
    });
    const DWORD startError = GetLastError();
    if (startup.lpAttributeList) DeleteProcThreadAttributeList(startup.lpAttributeList);
    SetLastError(startError);
    if (!startedOk) {
      const DWORD error = GetLastError();
      if (error == kErrorElevationRequired) {
        // Through the shell the system asks for the rights, and waits for an answer.
        if (presentation_ == Presentation::kWindows) {
          return win32::RunThroughShell(program, commandLine);
        }
        // Its own headline: deleting the installer, the usual advice, would not help.
        throw Failure(
            "The module installer asks for administrator rights, which a silent run "
            "never requests. Start the launcher as an administrator (or as SYSTEM).",
            Describe("start", program, SystemErrorText(error)));
      }
      throw StartFailure(win32::StartProblemOf(error, application.size() >= MAX_PATH),
                         Describe("start", program, SystemErrorText(error)));
    }
    // Declared in this order so that the thread handle is closed first.
    const UniqueHandle process(started.hProcess);
    const UniqueHandle thread(started.hThread);
    return WaitForExit(process.get(), program);
  }

 private:
  Presentation presentation_;
};

class Win32MessageDialog : public MessageDialog {
 public:
  void Show(const std::string& text, const std::string& title, MessageStyle style) override {
    // No window of this program is left to own it (the progress window is closed first),
    // so it asks for the foreground: after an installer ran, the system may otherwise only
    // flash its taskbar button while the run waits for the click. Where the foreground
    // rules refuse, that flash is all there is.
    // Whatever a caller inserted unescaped, nothing may reorder the text a user reads.
    MessageBoxW(nullptr, Widen(Escaped(text, LineBreaks::kKept)).c_str(),
                Widen(Escaped(title)).c_str(), static_cast<UINT>(style) | MB_SETFOREGROUND);
  }
};

// Where nobody can click a message box: standard error, when the program was given one.
class StandardErrorMessages : public MessageDialog {
 public:
  void Show(const std::string& text, const std::string& title, MessageStyle) override {
    std::string shown = Escaped(text, LineBreaks::kKept);
    for (char& c : shown) {
      if (c == '\r') c = '\n';
    }
    WriteStandardError(Concat({Escaped(title), ": ", shown, "\n"}));
  }
};

std::wstring ModuleFileName() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) win32::ThrowLastError("find", "the running program");
    // A name that fills the buffer may have been cut short.
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// ProductName from the program's own version resource, read through kernel32 alone.
std::string ProductNameFromResource() {
  const HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16));
  if (found == nullptr) return "";
  const HGLOBAL loaded = LoadResource(nullptr, found);
  const void* block = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (block == nullptr) return "";
  return VersionInfoString(static_cast<const std::uint8_t*>(block), SizeofResource(nullptr, found),
                           u"ProductName");
}

}  // namespace

std::optional<std::int32_t> win32::ShellRunAndWait(const std::string& program,
                                                   const std::string& parameters,
                                                   const wchar_t* verb,
                                                   const std::string& workingFolder) {
  const std::wstring file = Widen(program);
  const std::wstring wideParameters = Widen(parameters);
  const std::wstring folder = Widen(workingFolder);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = verb;
  info.lpFile = file.c_str();
  info.lpParameters = wideParameters.c_str();
  info.lpDirectory = folder.empty() ? nullptr : folder.c_str();
  info.nShow = SW_SHOWNORMAL;
  {
    // The shell may hand the start to extensions that need COM in a single-threaded
    // apartment, so it is initialised around the call as ShellExecuteExW asks; and released
    // before the wait, as a single-threaded apartment must pump messages while it lives and
    // the wait does not. SEE_MASK_NOASYNC makes the call finish its work before it returns.
    const ComScope com;
    if (!ShellExecuteExW(&info)) {
      const DWORD error = GetLastError();
      if (error == ERROR_CANCELLED) return std::nullopt;  // the user said no to the prompt
      throw Failure(Describe("start", program, SystemErrorText(error)));
    }
  }
  if (info.hProcess == nullptr) {
    throw Failure(Describe("start", program, "the shell gave no process to wait for"));
  }
  const UniqueHandle process(info.hProcess);
  return WaitForExit(process.get(), program);
}

std::int32_t win32::RunThroughShell(const std::string& program, const std::string& commandLine) {
  if (const std::optional<std::int32_t> code =
          ShellRunAndWait(program, ArgumentsPart(commandLine), nullptr)) {
    return *code;
  }
  throw Failure(Describe("start", program, "the request for administrator rights was declined"));
}

std::unique_ptr<Registry> OpenSystemRegistry() { return std::make_unique<Win32Registry>(); }

std::unique_ptr<Environment> SystemEnvironment() { return std::make_unique<Win32Environment>(); }

std::unique_ptr<ProcessRunner> SystemProcessRunner(Presentation presentation) {
  return std::make_unique<Win32ProcessRunner>(presentation);
}

std::unique_ptr<MessageDialog> SystemMessageDialog(Presentation presentation) {
  if (presentation == Presentation::kTextOnly) return std::make_unique<StandardErrorMessages>();
  return std::make_unique<Win32MessageDialog>();
}

SelfIdentity CurrentIdentity() {
  std::string self = Narrow(ModuleFileName());
  const std::string::size_type nameStart = FileNameStart(self);
  // A folder at the root of a drive keeps its separator: C:\ for C:\Setup.exe.
  const bool root = nameStart < 2 || self[nameStart - 2] == ':';
  std::string folder = self.substr(0, root ? nameStart : nameStart - 1);
  std::string baseName = FileNameStem(self.substr(nameStart));
  std::string productName = ProductNameFromResource();
  // A copy stripped of its resources still titles its messages.
  if (productName.empty()) productName = baseName;
  return SelfIdentity{.executablePath = std::move(self),
                      .folder = std::move(folder),
                      .baseName = std::move(baseName),
                      .productName = std::move(productName)};
}

}  // namespace ml
