// The end of the session, which Windows tells the top-level windows of a GUI program: a hidden
// window on a thread of its own answers the question at once, and when the session does end
// (or Restart Manager closes the program) holds that end back until the work under way is
// undone.
#include <atomic>

#include "platform/error.h"
#include "platform/stop_request.h"
#include "platform/text.h"
#include "platform/win32/win32.h"

namespace ml {

namespace {

constexpr wchar_t kWindowClass[] = L"ModuleLauncherSessionEnd";
// How long the end of the session is held back for the undoing; Windows itself lets a program
// hold it a few seconds before it offers the user to end it.
constexpr DWORD kLongestHold = 20000;

enum Request : int { kNone, kSessionEnds, kProgramCloses };

std::atomic<int> requested{kNone};
int holders = 0;
win32::UniqueHandle undone;  // set once the held work is undone or done
win32::UniqueHandle thread;
DWORD threadId = 0;

LRESULT CALLBACK Listen(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_QUERYENDSESSION:
      // Answered at once, changing nothing: the session may still go on (another program
      // refuses, the user cancels), and WM_ENDSESSION says which.
      return TRUE;
    case WM_ENDSESSION:
      if (wParam) {
        requested = (lParam & ENDSESSION_CLOSEAPP) != 0 ? kProgramCloses : kSessionEnds;
        WaitForSingleObject(undone.get(), kLongestHold);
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
  const HWND window = CreateWindowExW(0, kWindowClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                      windowClass.hInstance, nullptr);
  // What Windows shows beside the program when the user ends the session meanwhile.
  if (window) {
    ShutdownBlockReasonCreate(window, win32::Widen(std::string(ML_PRODUCT_NAME) +
                                                   " is putting the host folder back as it was")
                                          .c_str());
  }
  SetEvent(static_cast<HANDLE>(ready));
  MSG message;
  while (window && GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  if (window) {
    ShutdownBlockReasonDestroy(window);
    DestroyWindow(window);
  }
  return 0;
}

}  // namespace

HeldStopRequests::HeldStopRequests() {
  if (holders++ > 0) return;
  requested = kNone;
  undone = win32::UniqueHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const win32::UniqueHandle ready(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  thread = win32::UniqueHandle(CreateThread(nullptr, 0, Pump, ready.get(), 0, &threadId));
  // Without the window the end of the session is not held back, and the journal lets the
  // next start finish the run.
  if (thread.valid()) WaitForSingleObject(ready.get(), INFINITE);
}

HeldStopRequests::~HeldStopRequests() {
  if (--holders > 0) return;
  if (undone.valid()) SetEvent(undone.get());
  if (thread.valid()) {
    PostThreadMessageW(threadId, WM_QUIT, 0, 0);
    WaitForSingleObject(thread.get(), INFINITE);
    thread.Close();
  }
  undone.Close();
}

void ThrowIfStopRequested() {
  if (holders == 0) return;
  const std::string product = ML_PRODUCT_NAME;
  switch (requested) {
    case kSessionEnds:
      throw StopRequested(Concat({"Windows is ending the session, so ", product,
                                  " stopped and changed nothing: what it had begun was put back "
                                  "as it was. Start it again later."}),
                          "stopped by a request to end the program (the session ends)");
    case kProgramCloses:
      throw StopRequested(Concat({"Windows is closing ", product,
                                  " (to update or restart it), so it "
                                  "stopped and changed nothing: what it had begun was put back as "
                                  "it was. Start it again later."}),
                          "stopped by a request to end the program (Windows closes it while "
                          "the session goes on)");
    default:
      break;
  }
}

}  // namespace ml
