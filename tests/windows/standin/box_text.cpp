// Prints the text of each visible message box captioned "Dorvel printer
// helper" on the display, one box per line in UTF-8 (a line break inside a
// text written as \n), for the tests that check what the helper told the
// user. Reads the texts without sending the boxes any message. Built by the
// test scripts and run in the helper's Wine prefix.
#include <windows.h>

#include <string>

namespace {

std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring textOf(HWND w) {
    wchar_t buf[4096];
    int n = InternalGetWindowText(w, buf, 4096);
    return std::wstring(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

BOOL CALLBACK staticText(HWND w, LPARAM out) {
    wchar_t cls[32];
    if (GetClassNameW(w, cls, 32) && lstrcmpiW(cls, L"Static") == 0) {
        std::wstring t = textOf(w);
        if (!t.empty()) *reinterpret_cast<std::wstring*>(out) += t;
    }
    return TRUE;
}

BOOL CALLBACK box(HWND w, LPARAM out) {
    if (!IsWindowVisible(w) || textOf(w) != L"Dorvel printer helper") return TRUE;
    std::wstring text;
    EnumChildWindows(w, staticText, reinterpret_cast<LPARAM>(&text));
    std::string line;
    for (char c : utf8(text)) {
        if (c == '\r') continue;
        if (c == '\n') line += "\\n";
        else line += c;
    }
    *reinterpret_cast<std::string*>(out) += line + "\n";
    return TRUE;
}

}  // namespace

int main() {
    std::string out;
    EnumWindows(box, reinterpret_cast<LPARAM>(&out));
    DWORD wrote = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &wrote, nullptr);
    return 0;
}
