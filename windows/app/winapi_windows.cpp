/*
 * Wraps the Win32 calls that the program's windows share: text conversion, window and font
 * creation, drawing and the message loop. Text comes in as UTF-8 and is widened on its way to the
 * system. Most sizes and positions come in unscaled and go through the shared scale, so it must be
 * set before fonts or windows are made. The fonts, window handles and accelerators are shared too:
 * pump reads the handles to decide who gets a key, and refreshFonts to decide whether old fonts
 * may be deleted.
 */
#include "windows/app/winapi_windows.h"

#include <algorithm>
#include <vector>

#include "core/base/system_error.h"
#include "windows/app/tray_windows.h"

namespace vardel::app {

// Asks for the length first, then converts into a buffer of that size. The input length is passed,
// so no closing NUL is counted and an inner NUL is kept. A failed conversion gives an empty
// string.
std::wstring wide(std::string_view text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                        nullptr);
  }
  return out;
}

namespace {

// Text for the window system: a text holding NUL goes as no text at all.
struct WindowText {
  // wide keeps inner NULs, and the system would take only the part before the first, hence the
  // test.
  explicit WindowText(std::string_view text) : nul(text.find('\0') != std::string_view::npos), value(wide(text)) {}
  // Points into value, so it holds only while the object lives; a temporary lasts to the end of
  // the call it is passed to.
  const wchar_t* get() const { return nul ? nullptr : value.c_str(); }
  bool nul;
  std::wstring value;
};

template <class F>
F lookup(HMODULE module, const char* name) {
  return module ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

}  // namespace

const NewerUser32& newerUser32() {
  // Filled once, on first use. An entry is null where user32 lacks the function, so callers test
  // it before the call, as adjustFrame does.
  static const NewerUser32 table = [] {
    const HMODULE user32 = GetModuleHandleW(L"user32.dll");
    NewerUser32 t;
    t.setDpiAwarenessContext =
        lookup<decltype(t.setDpiAwarenessContext)>(user32, "SetProcessDpiAwarenessContext");
    t.dpiForSystem = lookup<decltype(t.dpiForSystem)>(user32, "GetDpiForSystem");
    t.adjustForDpi = lookup<decltype(t.adjustForDpi)>(user32, "AdjustWindowRectExForDpi");
    t.dpiForWindow = lookup<decltype(t.dpiForWindow)>(user32, "GetDpiForWindow");
    return t;
  }();
  return table;
}

void adjustFrame(RECT& rect, DWORD style) {
  if (auto adjust = newerUser32().adjustForDpi) {
    adjust(&rect, style, FALSE, 0, dpiOf(scale));
  } else {
    AdjustWindowRectEx(&rect, style, FALSE, 0);
  }
}

HFONT makeFont(int size, int weight, const wchar_t* face) {
  return CreateFontW(fontHeight(size, scale), 0, 0, 0, weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                     OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH | FF_DONTCARE,
                     face);
}

DWORD registerClass(const wchar_t* name, WNDPROC proc) {
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = proc;
  wc.hInstance = instance;
  wc.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(101));
  wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.lpszClassName = name;
  wc.hIconSm = wc.hIcon;
  return RegisterClassExW(&wc) ? 0 : GetLastError();
}

HWND create(const wchar_t* cls, std::string_view text, DWORD style, int x, int y, int w, int h, HWND parent,
            UINT_PTR id) {
  const WindowText title(text);
  return CreateWindowExW(0, cls, title.get(), style, S(x), S(y), S(w), S(h), parent,
                         reinterpret_cast<HMENU>(id), instance, nullptr);
}

HWND control(HWND parent, const wchar_t* cls, std::string_view text, DWORD style, int x, int y, int w, int h,
             UINT_PTR id) {
  HWND window = create(cls, text, style | WS_CHILD | WS_VISIBLE, x, y, w, h, parent, id);
  // A new control starts with the system font. bodyFont must exist by now, so refreshFonts has to
  // run before controls are made.
  SendMessageW(window, WM_SETFONT, reinterpret_cast<WPARAM>(bodyFont), TRUE);
  return window;
}

void setText(HWND window, std::string_view text) { SetWindowTextW(window, WindowText(text).get()); }

std::string textOf(HWND window) {
  // At most 32768 characters are read: a text of 40000 gets a buffer of 32769, which leaves room
  // for the NUL.
  const int n = std::min(GetWindowTextLengthW(window), 32768);
  std::vector<wchar_t> buffer(static_cast<std::size_t>(std::max(n, 0)) + 1, L'\0');
  GetWindowTextW(window, buffer.data(), static_cast<int>(buffer.size()));
  return utf8(std::wstring_view(buffer.data()));
}

void alert(HWND owner, std::string_view message) {
  MessageBoxW(owner, WindowText(message).get(), L"Vardel", MB_OK | MB_ICONERROR);
}

// The font, text colour and background mode stay set in dc, while ellipse and line put back what
// they replace.
void drawText(HDC dc, std::string_view text, int x, int y, int w, int h, HFONT font, COLORREF colour,
              UINT flags) {
  SelectObject(dc, font);
  SetTextColor(dc, colour);
  SetBkMode(dc, TRANSPARENT);
  const Rect r = scaledRect(x, y, w, h, scale);
  RECT box{r.left, r.top, r.right, r.bottom};
  DrawTextW(dc, WindowText(text).get(), -1, &box, flags);
}

// Takes device pixels as they are, unlike the drawing calls around it, which scale.
void fill(HDC dc, int left, int top, int right, int bottom, COLORREF colour) {
  HBRUSH brush = CreateSolidBrush(colour);
  RECT box{left, top, right, bottom};
  FillRect(dc, &box, brush);
  DeleteObject(brush);
}

void ellipse(HDC dc, int x, int y, int w, int h, COLORREF colour) {
  HBRUSH brush = CreateSolidBrush(colour);
  HGDIOBJ oldBrush = SelectObject(dc, brush);
  HGDIOBJ oldPen = SelectObject(dc, GetStockObject(NULL_PEN));
  const Rect r = scaledRect(x, y, w, h, scale);
  Ellipse(dc, r.left, r.top, r.right, r.bottom);
  // GDI does not delete a brush that is still selected, so the old objects go back first.
  SelectObject(dc, oldPen);
  SelectObject(dc, oldBrush);
  DeleteObject(brush);
}

void line(HDC dc, int x1, int y1, int x2, int y2, int width, COLORREF colour) {
  HPEN pen = CreatePen(PS_SOLID, S(width), colour);
  HGDIOBJ oldPen = SelectObject(dc, pen);
  MoveToEx(dc, S(x1), S(y1), nullptr);
  LineTo(dc, S(x2), S(y2));
  SelectObject(dc, oldPen);
  DeleteObject(pen);
}

namespace {

bool within(HWND window, HWND target) { return window && (target == window || IsChild(window, target)); }

}  // namespace

// Each message is offered in turn to the accelerators, the add-profile window, the settings window
// and the log window's Esc, and is dispatched normally only when none took it. The accelerators
// rest while the add-profile window is open.
void pump() {
  MSG message;
  // GetMessageW gives 0 for WM_QUIT and -1 for an error; the signed test ends the loop on both.
  while (static_cast<int>(GetMessageW(&message, nullptr, 0, 0)) > 0) {
    // The keys of the main window act only where they were pressed in it:
    // F5 or Esc in the log window must not connect or disconnect.
    if (!addWindow && accelerators && within(mainWindow, message.hwnd) &&
        TranslateAcceleratorW(mainWindow, accelerators, &message)) {
      continue;
    }
    if (addWindow && IsDialogMessageW(addWindow, &message)) continue;
    if (settingsWindow && IsDialogMessageW(settingsWindow, &message)) continue;
    // Esc closes the log window it was pressed in, as in any dialog.
    if (message.message == WM_KEYDOWN && message.wParam == VK_ESCAPE && within(logWindow, message.hwnd)) {
      SendMessageW(logWindow, WM_CLOSE, 0, 0);
      continue;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

void refreshFonts() {
  // The open add-profile and log windows still draw with the old fonts;
  // those are then left to process exit rather than deleted under them.
  const bool inUse = addWindow || logWindow || settingsWindow;
  for (HFONT font : {bodyFont, smallFont, titleFont, monoFont}) {
    if (font && !inUse) DeleteObject(font);
  }
  bodyFont = makeFont(16, 400, L"Segoe UI");
  smallFont = makeFont(13, 400, L"Segoe UI");
  titleFont = makeFont(30, 600, L"Segoe UI");
  monoFont = makeFont(13, 400, L"Consolas");
  // The box may still hold the handle deleted above.
  if (profileBox) SendMessageW(profileBox, WM_SETFONT, reinterpret_cast<WPARAM>(bodyFont), TRUE);
}

// width and height are the inside size. The frame grows outwards: with an 8 pixel border, 0 to 400
// becomes -8 to 408, so the outer width is right minus left, 416.
HWND framedWindow(const wchar_t* cls, std::string_view title, int width, int height, HWND owner) {
  RECT frame{0, 0, S(width), S(height)};
  adjustFrame(frame, kFramedStyle);
  RECT outer{};
  GetWindowRect(owner, &outer);
  const WindowText text(title);
  return CreateWindowExW(0, cls, text.get(), kFramedStyle, outer.left + S(15), outer.top + S(40),
                         frame.right - frame.left, frame.bottom - frame.top, owner, nullptr, instance, nullptr);
}

std::string errorText(DWORD code) { return systemError(code).message(); }

}  // namespace vardel::app
