// Profile links in the desktop program: "Скопировать ссылку" beside the
// profile list puts the selected profile's link on the clipboard; the
// add-profile window's "Вставить ссылку" fills its fields from the
// clipboard for the user to check and save. Nothing is saved from a link by
// itself.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

namespace vardel::app {

inline constexpr std::string_view kCopyLink = "Скопировать ссылку";
inline constexpr std::string_view kPasteLink = "Вставить ссылку";
inline constexpr UINT_PTR kPasteLinkId = 205;

// The clipboard as Unicode text (CF_UNICODETEXT); false with the thread's
// last error set when it could not be written.
bool putOnClipboard(HWND owner, std::string_view text);
// Its text, or nothing when it holds none.
std::optional<std::string> clipboardText(HWND owner);

// The main window's "Скопировать ссылку" (drawn while there are profiles)
// and its click zone, in design units.
void paintCopyLink(HDC dc);
bool onCopyLink(double x, double y);
void copyProfileLink();

// The add-profile window's button, and what it does to the fields.
void addPasteButton(HWND addWindow);
void pasteProfileLink(HWND addWindow, HWND name, HWND host, HWND port, HWND peers);

}  // namespace vardel::app
