// The end of the session, which Windows tells the top-level windows of a GUI program: a hidden
// window on a thread of its own notes it, and holds the session's end back until the work under
// way is undone.
#include <atomic>

#include "platform/error.h"
#include "platform/stop_request.h"
#include "platform/win32/win32.h"

namespace ml {

namespace {

constexpr wchar_t kWindowClass[] = L"ModuleLauncherSessionEnd";
// How long the end of the session is held back for the undoing; Windows itself lets a program
// hold it a few seconds before it offers the user to end it.
constexpr DWORD kLongestHold = 20000;

std::atomic<bool> requested{false};
int holders = 0;
HANDLE undone = nullptr;  // set once the held work is undone or done
HANDLE thread = nullptr;
DWORD threadId = 0;

LRESULT CALLBACK Listen(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_QUERYENDSESSION:
      requested = true;
      return TRUE;  // the session may end: the run is undone meanwhile
    case WM_ENDSESSION:
      if (wParam) {
        requested = true;
        WaitForSingleObject(undone, kLongestHold);
      }
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

DWORD WINAPI Pump(void* ready) {
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = Listen;
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = kWindowClass;
  RegisterClassW(&windowClass);
  // Top-level, never shown: a window that only receives messages is not told of the session.
  const HWND window = CreateWindowExW(0, kWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr,
                                      nullptr, windowClass.hInstance, nullptr);
  SetEvent(static_cast<HANDLE>(ready));
  MSG message;
  while (window && GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  if (window) DestroyWindow(window);
  return 0;
}

}  // namespace

HeldStopRequests::HeldStopRequests() {
  if (holders++ > 0) return;
  requested = false;
  undone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  const win32::UniqueHandle ready(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  thread = CreateThread(nullptr, 0, Pump, ready.get(), 0, &threadId);
  // Without the window the end of the session is not held back, and the journal lets the
  // next start finish the run.
  if (thread) WaitForSingleObject(ready.get(), INFINITE);
}

HeldStopRequests::~HeldStopRequests() {
  if (--holders > 0) return;
  if (undone) SetEvent(undone);
  if (thread) {
    PostThreadMessageW(threadId, WM_QUIT, 0, 0);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    thread = nullptr;
  }
  if (undone) CloseHandle(undone);
  undone = nullptr;
}

void ThrowIfStopRequested() {
  if (holders > 0 && requested) {
    throw Failure("stopped by a request to end the program (the session ends)");
  }
}

}  // namespace ml
