// Windows desktop: whether anyone can see this process's windows, and the progress window,
// a modeless dialog on a thread of its own so that it answers the user while the launcher
// waits for an installer. The dialog is laid out from a template in memory; its bar is the
// standard progress bar of the common controls (version 6 through the manifest), which
// screen readers know.
#include <process.h>

#include <atomic>
#include <optional>

#include "platform/platform.h"
#include "platform/text.h"
#include "platform/win32/win32.h"
// After win32.h, which brings <windows.h>.
#include <commctrl.h>

namespace ml {

using win32::Widen;

namespace {

constexpr int kModuleText = 101;
constexpr int kCountText = 102;
constexpr int kBar = 103;
constexpr WORD kButtonClass = 0x0080;
constexpr WORD kStaticClass = 0x0082;
// Both are sent, not posted: the sender waits until they are handled, so an Update (lParam)
// lives long enough, and no full message queue can lose the close.
constexpr UINT kUpdateMessage = WM_APP + 1;
constexpr UINT kCloseMessage = WM_APP + 2;

struct Update {
  std::wstring module;
  std::wstring count{};
  std::size_t done;
  std::size_t total;
};

// A DLGTEMPLATE and its items, built at compile time into static data: each item starts on
// a DWORD boundary. The title is set once the window exists, and so are extended styles: the
// system does not create a dialog with those of its template.
class DialogTemplate {
 public:
  constexpr DialogTemplate(DWORD style, short cx, short cy) {
    Dword(style);
    Dword(0);  // extended styles
    Push(0);   // the item count, raised by Item
    for (short value : {short{0}, short{0}, cx, cy}) Push(static_cast<WORD>(value));
    Push(0);  // no menu
    Push(0);  // the standard dialog class
    Push(0);  // no title yet
    Push(8);  // DS_SETFONT: the point size and face of the shell's dialog font
    Text(L"MS Shell Dlg");
  }

  // An item of a predefined class, named by its ordinal.
  constexpr void Item(WORD windowClass, DWORD style, short x, short y, short cx, short cy, WORD id,
                      const wchar_t* text) {
    Head(style, x, y, cx, cy, id);
    Push(0xFFFF);
    Push(windowClass);
    Tail(text);
  }

  // An item of a class named by its name.
  constexpr void Item(const wchar_t* windowClass, DWORD style, short x, short y, short cx, short cy,
                      WORD id, const wchar_t* text) {
    Head(style, x, y, cx, cy, id);
    Text(windowClass);
    Tail(text);
  }

  const DLGTEMPLATE* get() const { return reinterpret_cast<const DLGTEMPLATE*>(words_); }

 private:
  static constexpr std::size_t kItemCountAt = 4;  // behind the two style DWORDs

  constexpr void Head(DWORD style, short x, short y, short cx, short cy, WORD id) {
    if (size_ % 2 != 0) Push(0);
    Dword(style | WS_CHILD | WS_VISIBLE);
    Dword(0);
    for (short value : {x, y, cx, cy}) Push(static_cast<WORD>(value));
    Push(id);
  }
  constexpr void Tail(const wchar_t* text) {
    Text(text);
    Push(0);  // no creation data
    ++words_[kItemCountAt];
  }

  constexpr void Push(WORD word) { words_[size_++] = word; }
  constexpr void Dword(DWORD value) {
    Push(static_cast<WORD>(value & 0xFFFF));
    Push(static_cast<WORD>(value >> 16));
  }
  constexpr void Text(const wchar_t* text) {
    while (*text != L'\0') Push(static_cast<WORD>(*text++));
    Push(0);
  }

  alignas(DWORD) WORD words_[160] = {};
  std::size_t size_ = 0;
};

// Not WS_VISIBLE: shown without being activated once its extended styles are set. Cancel is
// the one place the keyboard goes (Tab) and the default button (Enter); Escape is Cancel too.
// The bar's name for screen readers is its text, and the label before it.
constexpr DialogTemplate ProgressDialog() {
  DialogTemplate dialog(
      WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | DS_MODALFRAME | DS_CENTER | DS_SETFONT,
      250, 74);
  dialog.Item(kStaticClass, SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS, 7, 7, 236, 9, kModuleText, L"");
  dialog.Item(kStaticClass, SS_LEFT | SS_NOPREFIX, 7, 19, 236, 9, kCountText, L"");
  dialog.Item(L"msctls_progress32", 0, 7, 31, 236, 9, kBar, L"Installation progress");
  dialog.Item(kButtonClass, BS_DEFPUSHBUTTON | WS_TABSTOP, 95, 51, 60, 16, IDCANCEL, L"Cancel");
  return dialog;
}

constexpr DialogTemplate kProgressDialog = ProgressDialog();

// The scale the window is shown at, in dots per inch: GetDpiForWindow where the system has it
// (Windows 10 1607 on), else the screen's.
UINT WindowDpi(HWND window) {
  using DpiForWindowFunction = UINT(WINAPI*)(HWND);
  const auto dpiForWindow = reinterpret_cast<DpiForWindowFunction>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  if (dpiForWindow != nullptr) {
    if (const UINT dpi = dpiForWindow(window); dpi != 0) return dpi;
  }
  const HDC screen = GetDC(nullptr);
  const int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSY) : 0;
  if (screen != nullptr) ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : USER_DEFAULT_SCREEN_DPI;
}

// Whether the dialog manager scales dialogs itself when they move to a monitor of another
// scale: from Windows 10 1703 on, which brought per-monitor v2 and the function that tunes it.
bool SystemScalesDialogs() {
  return GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetDialogDpiChangeBehavior") != nullptr;
}

class ProgressWindow : public ProgressDisplay {
 public:
  // Null when the window cannot be made; the run then goes on without it.
  static std::unique_ptr<ProgressWindow> Open(const std::string& title) {
    std::unique_ptr<ProgressWindow> window(new ProgressWindow(Widen(title)));
    const HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (ready == nullptr) return nullptr;
    window->ready_.emplace(ready);
    const std::uintptr_t thread = _beginthreadex(nullptr, 0, &ThreadMain, window.get(), 0, nullptr);
    if (thread == 0) return nullptr;
    window->thread_.emplace(reinterpret_cast<HANDLE>(thread));
    WaitForSingleObject(ready, INFINITE);
    if (window->dialog_ == nullptr) return nullptr;
    return window;
  }

  ~ProgressWindow() override {
    // Once the window is gone its thread has its quit message and ends (a window gone some
    // other way has posted that already), so the wait ends too.
    if (dialog_ != nullptr) SendMessageW(dialog_, kCloseMessage, 0, 0);
    if (thread_) WaitForSingleObject(thread_->get(), INFINITE);
  }

  void Show(const std::string& module, std::size_t number, std::size_t count) override {
    Update update{.module = Widen("Installing " + module),
                  .count = Widen(Concat({std::to_string(number), " of ", std::to_string(count)})),
                  .done = number - 1,
                  .total = count};
    SendMessageW(dialog_, kUpdateMessage, 0, reinterpret_cast<LPARAM>(&update));
  }

  void Say(const std::string& text) override {
    Update update{.module = Widen(text), .done = 0, .total = 0};
    SendMessageW(dialog_, kUpdateMessage, 0, reinterpret_cast<LPARAM>(&update));
  }

  bool CancelRequested() override { return cancelled_.load(); }

 private:
  explicit ProgressWindow(std::wstring title) : title_(std::move(title)) {}

  static unsigned __stdcall ThreadMain(void* argument) {
    auto* self = static_cast<ProgressWindow*>(argument);
    const INITCOMMONCONTROLSEX classes{sizeof(INITCOMMONCONTROLSEX), ICC_PROGRESS_CLASS};
    InitCommonControlsEx(&classes);  // without the class, the dialog is not made
    const HWND window =
        CreateDialogIndirectParamW(GetModuleHandleW(nullptr), kProgressDialog.get(), nullptr,
                                   &DialogProc, reinterpret_cast<LPARAM>(self));
    self->dialog_ = window;
    if (window != nullptr) {
      SetWindowTextW(window, self->title_.c_str());
      // Not ShowWindow: the first call of a process may be given the show command of the
      // program that started it instead of its own, and that one may activate. This call
      // also makes the extended styles set at WM_INITDIALOG take effect.
      SetWindowPos(window, nullptr, 0, 0, 0, 0,
                   SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE | SWP_FRAMECHANGED |
                       SWP_SHOWWINDOW);
    }
    SetEvent(self->ready_->get());
    if (window == nullptr) return 1;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      if (!IsDialogMessageW(window, &message)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
    }
    return 0;
  }

  // Cancel, Escape and the close box: stop before the next module, never during one.
  // Cancel stays enabled, as the dialog's one tab stop: disabled, it would keep the keyboard
  // focus on a dead control that a screen reader says nothing of. Its new name says what is
  // happening, and further presses do nothing.
  void RequestCancel(HWND window) {
    if (cancelled_.exchange(true)) return;
    SetDlgItemTextW(window, kCountText, L"Stopping once this module is installed...");
    SetDlgItemTextW(window, IDCANCEL, L"Stopping...");
  }

  // Where the system scales a dialog itself on a move to a monitor of another scale (per
  // monitor v2, Windows 10 1703 on), the dialog manager answers WM_DPICHANGED; before, the
  // window takes the rectangle the system suggests and its controls and font are scaled here.
  void Rescale(HWND window, UINT dpi, const RECT& suggested) {
    const UINT old = dpi_;
    dpi_ = dpi;
    HFONT font = reinterpret_cast<HFONT>(SendMessageW(window, WM_GETFONT, 0, 0));
    LOGFONTW description{};
    if (font != nullptr && GetObjectW(font, sizeof description, &description) != 0) {
      description.lfHeight =
          MulDiv(description.lfHeight, static_cast<int>(dpi), static_cast<int>(old));
      font = CreateFontIndirectW(&description);
    } else {
      font = nullptr;
    }
    for (const int id : {kModuleText, kCountText, kBar, IDCANCEL}) {
      const HWND item = GetDlgItem(window, id);
      RECT place;
      GetWindowRect(item, &place);
      MapWindowPoints(nullptr, window, reinterpret_cast<POINT*>(&place), 2);
      const auto scaled = [&](LONG value) {
        return MulDiv(value, static_cast<int>(dpi), static_cast<int>(old));
      };
      SetWindowPos(item, nullptr, scaled(place.left), scaled(place.top),
                   scaled(place.right - place.left), scaled(place.bottom - place.top),
                   SWP_NOZORDER | SWP_NOACTIVATE);
      if (font != nullptr) SendMessageW(item, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    }
    if (font != nullptr) {
      if (font_ != nullptr) DeleteObject(font_);
      font_ = font;
    }
    SetWindowPos(window, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
                 suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
  }

  static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
      SetWindowLongPtrW(window, DWLP_USER, lParam);
      auto* self = reinterpret_cast<ProgressWindow*>(lParam);
      // A taskbar button. Not WS_EX_NOACTIVATE: the keyboard and screen readers could not
      // reach a window that is never activated; it is shown without taking the focus instead.
      SetWindowLongPtrW(window, GWL_EXSTYLE,
                        GetWindowLongPtrW(window, GWL_EXSTYLE) | WS_EX_APPWINDOW);
      SendMessageW(window, DM_SETDEFID, IDCANCEL, 0);
      self->dpi_ = WindowDpi(window);
      self->systemScales_ = SystemScalesDialogs();
      return FALSE;  // no control takes the focus now; the first one does once activated
    }
    auto* self = reinterpret_cast<ProgressWindow*>(GetWindowLongPtrW(window, DWLP_USER));
    if (self == nullptr) return FALSE;
    switch (message) {
      case kUpdateMessage: {
        const auto& update = *reinterpret_cast<const Update*>(lParam);
        SetDlgItemTextW(window, kModuleText, update.module.c_str());
        if (!self->cancelled_) SetDlgItemTextW(window, kCountText, update.count.c_str());
        const HWND bar = GetDlgItem(window, kBar);
        SendMessageW(bar, PBM_SETRANGE32, 0, static_cast<LPARAM>(update.total));
        SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(update.done), 0);
        return TRUE;
      }
      case WM_COMMAND:
        // Enter sends the default button's command; Escape and Cancel itself IDCANCEL.
        if (LOWORD(wParam) == IDCANCEL || LOWORD(wParam) == IDOK) self->RequestCancel(window);
        return TRUE;
      case WM_CLOSE:
        self->RequestCancel(window);
        return TRUE;
      case WM_DPICHANGED:
        if (self->systemScales_) return FALSE;
        self->Rescale(window, HIWORD(wParam), *reinterpret_cast<const RECT*>(lParam));
        return TRUE;
      case kCloseMessage:
        DestroyWindow(window);
        return TRUE;
      case WM_DESTROY:
        PostQuitMessage(0);
        return TRUE;
      case WM_NCDESTROY:
        if (self->font_ != nullptr) DeleteObject(self->font_);
        self->font_ = nullptr;
        return FALSE;
      default:
        return FALSE;
    }
  }

  const std::wstring title_;
  std::optional<win32::UniqueHandle> ready_;
  std::optional<win32::UniqueHandle> thread_;
  HWND dialog_ = nullptr;  // set by the window's thread before ready_ is signalled
  std::atomic<bool> cancelled_{false};
  // Touched on the window's thread only.
  UINT dpi_ = USER_DEFAULT_SCREEN_DPI;
  bool systemScales_ = false;
  HFONT font_ = nullptr;  // made for a later scale, deleted with the window
};

class Win32Desktop : public Desktop {
 public:
  bool Visible() override {
    DWORD session = 0;
    std::optional<DWORD> sessionId;
    if (ProcessIdToSessionId(GetCurrentProcessId(), &session)) sessionId = session;
    // The process's own station handle, which is not to be closed.
    const HWINSTA station = GetProcessWindowStation();
    USEROBJECTFLAGS flags{};
    std::optional<DWORD> stationFlags;
    if (station != nullptr &&
        GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr)) {
      stationFlags = flags.dwFlags;
    }
    return win32::SeenByAnyone(sessionId, stationFlags);
  }

  std::unique_ptr<ProgressDisplay> OpenProgress(const std::string& title) override {
    return ProgressWindow::Open(title);
  }
};

}  // namespace

std::unique_ptr<Desktop> SystemDesktop() { return std::make_unique<Win32Desktop>(); }

}  // namespace ml
