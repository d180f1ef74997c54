// The window-system layer of the desktop program and the interface state
// that every window shares. Sizes are design units (pixels at 96 DPI),
// scaled once here by `scale`. Everything runs on the interface thread.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "windows/app/layout.h"

namespace vardel::app {

// Shared interface state (interface thread only).
inline HINSTANCE instance = nullptr;
inline HWND mainWindow = nullptr;
inline HWND profileBox = nullptr;
inline HACCEL accelerators = nullptr;
inline HWND addWindow = nullptr;
inline HWND logWindow = nullptr;  // the connection-log window, 0 while closed
inline bool busy = false;
inline double scale = 1.0;

inline constexpr COLORREF backgroundColor = RGB(11, 24, 31);
inline constexpr COLORREF panelColor = RGB(20, 43, 50);
inline constexpr COLORREF accentColor = RGB(39, 210, 190);
inline constexpr COLORREF mutedColor = RGB(139, 172, 180);
inline constexpr COLORREF textColor = RGB(236, 249, 250);
inline constexpr COLORREF ringColor = RGB(16, 58, 63);

inline HBRUSH backgroundBrush = nullptr;
inline HBRUSH panelBrush = nullptr;
inline HFONT bodyFont = nullptr;
inline HFONT smallFont = nullptr;
inline HFONT titleFont = nullptr;
inline HFONT monoFont = nullptr;

inline constexpr UINT kDrawFlags = DT_CENTER | DT_VCENTER | DT_SINGLELINE;
inline constexpr DWORD kFramedStyle = WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;  // 0x02C80000

// S(v) at the current scale.
inline int S(double v) { return scaled(v, scale); }

std::wstring wide(std::string_view text);
std::string utf8(std::wstring_view text);

void adjustFrame(RECT& rect, DWORD style);
HFONT makeFont(int size, int weight, const wchar_t* face);
// No error, or the thread's last OS error code.
DWORD registerClass(const wchar_t* name, WNDPROC proc);
HWND create(const wchar_t* cls, std::string_view text, DWORD style, int x, int y, int w, int h, HWND parent,
            UINT_PTR id);
HWND control(HWND parent, const wchar_t* cls, std::string_view text, DWORD style, int x, int y, int w, int h,
             UINT_PTR id);
void setText(HWND window, std::string_view text);
std::string textOf(HWND window);
void alert(HWND owner, std::string_view message);
void drawText(HDC dc, std::string_view text, int x, int y, int w, int h, HFONT font, COLORREF colour,
              UINT flags);
void fill(HDC dc, int left, int top, int right, int bottom, COLORREF colour);
void ellipse(HDC dc, int x, int y, int w, int h, COLORREF colour);
void line(HDC dc, int x1, int y1, int x2, int y2, int width, COLORREF colour);
void pump();
void refreshFonts();
HWND framedWindow(const wchar_t* cls, std::string_view title, int width, int height, HWND owner);

// The system's message for an error number.
std::string errorText(DWORD code);

// The functions older systems lack, looked up once by name.
struct NewerUser32 {
  BOOL(WINAPI* setDpiAwarenessContext)(DPI_AWARENESS_CONTEXT) = nullptr;
  UINT(WINAPI* dpiForSystem)() = nullptr;
  BOOL(WINAPI* adjustForDpi)(LPRECT, DWORD, BOOL, DWORD, UINT) = nullptr;
  UINT(WINAPI* dpiForWindow)(HWND) = nullptr;
};
const NewerUser32& newerUser32();

}  // namespace vardel::app
