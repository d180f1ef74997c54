/*
 * Moves profile links between the store and the clipboard. Copying takes the profile selected in
 * the list, turns it into a link and writes that out; pasting reads the clipboard, trims and
 * parses the text, and only then fills the add-profile fields. The two clipboard functions know
 * nothing of profiles, and each closes the clipboard on every path after opening it.
 */
#include "windows/app/links_windows.h"

#include <cstring>

#include "profile/link.h"
#include "windows/app/main_windows.h"
#include "windows/app/winapi_windows.h"

namespace vardel::app {

namespace {

// Beside "Удалить" (160..300, centred on the window), on the same row, wide
// enough for the text at any scale.
constexpr int kCopyX = 290, kCopyY = 556, kCopyWidth = 165, kCopyHeight = 28;

constexpr std::string_view kNoLinkOnClipboard = "В буфере обмена нет ссылки на профиль.";
constexpr std::string_view kBadLink = "Не удалось прочитать ссылку: ";
constexpr std::string_view kCopyFailed = "Не удалось скопировать ссылку: ";

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// CB_GETCURSEL gives -1 when nothing is selected; an index beyond the store also becomes -1, so
// callers need only one test.
int selectedProfile() {
  const auto index = static_cast<int>(SendMessageW(profileBox, CB_GETCURSEL, 0, 0));
  return index >= 0 && index < static_cast<int>(store.Profiles.size()) ? index : -1;
}

}  // namespace

bool putOnClipboard(HWND owner, std::string_view text) {
  const std::wstring w = wide(text);
  // CF_UNICODETEXT must end with a zero character, hence the + 1: "abc" takes 4 × 2 = 8 bytes.
  const std::size_t bytes = (w.size() + 1) * sizeof(wchar_t);
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (!memory) return false;
  void* target = GlobalLock(memory);
  if (!target) {
    GlobalFree(memory);
    return false;
  }
  std::memcpy(target, w.c_str(), bytes);
  GlobalUnlock(memory);
  if (!OpenClipboard(owner)) {
    // Saved before the clean-up, which may overwrite it; copyProfileLink reads the last error for
    // its message.
    const DWORD err = GetLastError();
    GlobalFree(memory);
    SetLastError(err);
    return false;
  }
  EmptyClipboard();
  // Once this succeeds the block belongs to the system and must not be freed here.
  const bool put = SetClipboardData(CF_UNICODETEXT, memory) != nullptr;
  const DWORD err = GetLastError();
  CloseClipboard();
  if (!put) {
    GlobalFree(memory);  // still ours when the clipboard did not take it
    SetLastError(err);
  }
  return put;
}

std::optional<std::string> clipboardText(HWND owner) {
  if (!OpenClipboard(owner)) return std::nullopt;
  std::optional<std::string> text;
  if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* chars = static_cast<const wchar_t*>(GlobalLock(data))) {
      // Never past the block, whatever its writer left in it.
      const std::size_t limit = GlobalSize(data) / sizeof(wchar_t);
      text = utf8(std::wstring_view(chars, wcsnlen(chars, limit)));
      GlobalUnlock(data);
    }
  }
  CloseClipboard();
  return text;
}

void paintCopyLink(HDC dc) {
  if (store.Profiles.empty()) return;
  drawText(dc, kCopyLink, kCopyX, kCopyY, kCopyWidth, kCopyHeight, smallFont, mutedColor, kDrawFlags);
}

// The zone is x 295 to 450 and y 552 to 590, edges excluded. pressTarget's delete zone has the
// same height but ends at x 275, so the two never overlap.
bool onCopyLink(double x, double y) {
  return !store.Profiles.empty() && x > kCopyX + 5 && x < kCopyX + kCopyWidth - 5 && y > kCopyY - 4 &&
         y < kCopyY + kCopyHeight + 6;
}

void copyProfileLink() {
  const int index = selectedProfile();
  if (index < 0) return;
  const profile::Profile& chosen = store.Profiles[static_cast<std::size_t>(index)];
  if (!putOnClipboard(mainWindow, profile::Link(chosen))) {
    alert(mainWindow, std::string(kCopyFailed) + errorText(GetLastError()));
    return;
  }
  record("Ссылка на профиль «" + chosen.Name + "» скопирована");
}

void addPasteButton(HWND addWindow) {
  control(addWindow, L"BUTTON", kPasteLink, WS_TABSTOP | BS_PUSHBUTTON, 272, 20, 160, 32, kPasteLinkId);
}

// The fields are written only after the link has been read in full, so an empty clipboard or a bad
// link leaves what the user typed.
void pasteProfileLink(HWND addWindow, HWND name, HWND host, HWND port, HWND peers) {
  const auto text = clipboardText(addWindow);
  // A view into text, which therefore has to outlive it.
  const std::string_view link = text ? trimmed(*text) : std::string_view();
  if (link.empty()) {
    alert(addWindow, kNoLinkOnClipboard);
    return;
  }
  auto read = profile::FromLink(link);
  if (!read) {
    alert(addWindow, std::string(kBadLink) + read.error().message());
    return;
  }
  std::string lines;
  // The multiline field needs CR LF between peers; two peers give "a\r\nb", with no break at the
  // end.
  for (const auto& peer : read->Peers) lines += (lines.empty() ? "" : "\r\n") + peer;
  setText(name, read->Name);
  setText(host, read->Host);
  setText(port, std::to_string(read->Port));
  setText(peers, lines);
  SetFocus(name);
}

}  // namespace vardel::app
