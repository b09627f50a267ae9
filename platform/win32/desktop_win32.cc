// Windows desktop: whether this process's window station can be seen, and the progress
// window, a modeless dialog on a thread of its own so that it answers the user while the
// launcher waits for an installer. Only user32 is needed: the dialog is laid out from a
// template in memory and its bar is painted by hand.
#include <process.h>

#include <atomic>
#include <optional>

#include "platform/platform.h"
#include "platform/win32/win32.h"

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
  std::wstring count;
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
    Push(0);  // the item count, raised by Item
    for (short value : {short{0}, short{0}, cx, cy}) Push(static_cast<WORD>(value));
    Push(0);  // no menu
    Push(0);  // the standard dialog class
    Push(0);  // no title yet
    Push(8);  // DS_SETFONT: the point size and face of the shell's dialog font
    Text(L"MS Shell Dlg");
  }

  constexpr void Item(WORD windowClass, DWORD style, short x, short y, short cx, short cy,
                      WORD id, const wchar_t* text) {
    if (size_ % 2 != 0) Push(0);
    Dword(style | WS_CHILD | WS_VISIBLE);
    Dword(0);
    for (short value : {x, y, cx, cy}) Push(static_cast<WORD>(value));
    Push(id);
    Push(0xFFFF);
    Push(windowClass);
    Text(text);
    Push(0);  // no creation data
    ++words_[kItemCountAt];
  }

  const DLGTEMPLATE* get() const { return reinterpret_cast<const DLGTEMPLATE*>(words_); }

 private:
  static constexpr std::size_t kItemCountAt = 4;  // behind the two style DWORDs

  constexpr void Push(WORD word) { words_[size_++] = word; }
  constexpr void Dword(DWORD value) {
    Push(static_cast<WORD>(value & 0xFFFF));
    Push(static_cast<WORD>(value >> 16));
  }
  constexpr void Text(const wchar_t* text) {
    while (*text != L'\0') Push(static_cast<WORD>(*text++));
    Push(0);
  }

  alignas(DWORD) WORD words_[128] = {};
  std::size_t size_ = 0;
};

// Not WS_VISIBLE: shown without being activated once its extended styles are set.
constexpr DialogTemplate ProgressDialog() {
  DialogTemplate dialog(WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | DS_MODALFRAME |
                            DS_CENTER | DS_SETFONT,
                        250, 74);
  dialog.Item(kStaticClass, SS_LEFT | SS_NOPREFIX | SS_ENDELLIPSIS, 7, 7, 236, 9, kModuleText, L"");
  dialog.Item(kStaticClass, SS_LEFT | SS_NOPREFIX, 7, 19, 236, 9, kCountText, L"");
  dialog.Item(kStaticClass, SS_OWNERDRAW, 7, 31, 236, 9, kBar, L"");
  dialog.Item(kButtonClass, BS_PUSHBUTTON | WS_TABSTOP, 95, 51, 60, 16, IDCANCEL, L"Cancel");
  return dialog;
}

constexpr DialogTemplate kProgressDialog = ProgressDialog();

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
    Update update{Widen("Installing " + module),
                  Widen(std::to_string(number) + " of " + std::to_string(count)), number - 1,
                  count};
    SendMessageW(dialog_, kUpdateMessage, 0, reinterpret_cast<LPARAM>(&update));
  }

  void Say(const std::string& text) override {
    Update update{Widen(text), L"", 0, 0};
    SendMessageW(dialog_, kUpdateMessage, 0, reinterpret_cast<LPARAM>(&update));
  }

  bool CancelRequested() override { return cancelled_.load(); }

 private:
  explicit ProgressWindow(std::wstring title) : title_(std::move(title)) {}

  static unsigned __stdcall ThreadMain(void* argument) {
    auto* self = static_cast<ProgressWindow*>(argument);
    const HWND window = CreateDialogIndirectParamW(GetModuleHandleW(nullptr),
                                                   kProgressDialog.get(), nullptr, &DialogProc,
                                                   reinterpret_cast<LPARAM>(self));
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
  void RequestCancel(HWND window) {
    if (cancelled_.exchange(true)) return;
    SetDlgItemTextW(window, kCountText, L"Stopping once this module is installed...");
    EnableWindow(GetDlgItem(window, IDCANCEL), FALSE);
  }

  void PaintBar(const DRAWITEMSTRUCT& item) const {
    RECT whole = item.rcItem;
    FillRect(item.hDC, &whole, GetSysColorBrush(COLOR_WINDOW));
    RECT done = whole;
    done.right = whole.left + static_cast<LONG>((whole.right - whole.left) * done_ / total_);
    FillRect(item.hDC, &done, GetSysColorBrush(COLOR_HIGHLIGHT));
    FrameRect(item.hDC, &whole, GetSysColorBrush(COLOR_BTNSHADOW));
  }

  static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
      SetWindowLongPtrW(window, DWLP_USER, lParam);
      // WS_EX_NOACTIVATE keeps a click on it, and the end of another window, from taking the
      // focus from the installer's windows; WS_EX_APPWINDOW gives it a taskbar button.
      SetWindowLongPtrW(window, GWL_EXSTYLE,
                        GetWindowLongPtrW(window, GWL_EXSTYLE) | WS_EX_NOACTIVATE |
                            WS_EX_APPWINDOW);
      return FALSE;  // no control gets the focus
    }
    auto* self = reinterpret_cast<ProgressWindow*>(GetWindowLongPtrW(window, DWLP_USER));
    if (self == nullptr) return FALSE;
    switch (message) {
      case kUpdateMessage: {
        const auto& update = *reinterpret_cast<const Update*>(lParam);
        SetDlgItemTextW(window, kModuleText, update.module.c_str());
        if (!self->cancelled_) SetDlgItemTextW(window, kCountText, update.count.c_str());
        self->done_ = update.done;
        self->total_ = update.total == 0 ? 1 : update.total;
        InvalidateRect(GetDlgItem(window, kBar), nullptr, FALSE);
        return TRUE;
      }
      case WM_COMMAND:
        if (LOWORD(wParam) == IDCANCEL) self->RequestCancel(window);
        return TRUE;
      case WM_CLOSE:
        self->RequestCancel(window);
        return TRUE;
      case WM_DRAWITEM:
        if (wParam != kBar) return FALSE;
        self->PaintBar(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
        return TRUE;
      case kCloseMessage:
        DestroyWindow(window);
        return TRUE;
      case WM_DESTROY:
        PostQuitMessage(0);
        return TRUE;
      default:
        return FALSE;
    }
  }

  const std::wstring title_;
  std::optional<win32::UniqueHandle> ready_;
  std::optional<win32::UniqueHandle> thread_;
  HWND dialog_ = nullptr;  // set by the window's thread before ready_ is signalled
  std::atomic<bool> cancelled_{false};
  // The bar's state, touched on the window's thread only.
  std::size_t done_ = 0;
  std::size_t total_ = 1;
};

class Win32Desktop : public Desktop {
 public:
  bool Visible() override {
    // The process's own station handle, which is not to be closed. When it cannot be asked,
    // the launcher behaves as it always has and shows its windows.
    const HWINSTA station = GetProcessWindowStation();
    USEROBJECTFLAGS flags{};
    if (station == nullptr ||
        !GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr)) {
      return true;
    }
    return (flags.dwFlags & WSF_VISIBLE) != 0;
  }

  std::unique_ptr<ProgressDisplay> OpenProgress(const std::string& title) override {
    return ProgressWindow::Open(title);
  }
};

}  // namespace

std::unique_ptr<Desktop> SystemDesktop() { return std::make_unique<Win32Desktop>(); }

}  // namespace ml
