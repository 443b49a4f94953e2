// A stand-in for powershell.exe in the install test (Wine has no real
// PowerShell). It writes the command line and each argument, one per line in
// UTF-8, to "powershell-args.txt" beside itself, and writes a placeholder
// file where the shortcut script would save the shell link, so that the
// uninstall's removal of the shortcut can be seen. Built by the test script.
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

std::string utf8(const std::wstring& w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

bool writeAll(const std::wstring& path, const std::string& text) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD wrote = 0;
    bool ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr) && wrote == text.size();
    return CloseHandle(h) && ok;
}

// The text inside CreateShortcut('...'), with doubled apostrophes undone.
std::wstring shortcutTarget(const std::wstring& script) {
    const std::wstring open = L"CreateShortcut('";
    std::size_t at = script.find(open);
    if (at == std::wstring::npos) return {};
    std::wstring out;
    for (std::size_t i = at + open.size(); i < script.size(); ++i) {
        if (script[i] == L'\'') {
            if (i + 1 < script.size() && script[i + 1] == L'\'') {
                out.push_back(L'\'');
                ++i;
                continue;
            }
            return out;
        }
        out.push_back(script[i]);
    }
    return {};
}

}  // namespace

int main() {
    wchar_t self[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring dir(self, n);
    dir = dir.substr(0, dir.find_last_of(L'\\') + 1);

    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::string record = "cmdline:" + utf8(GetCommandLineW()) + "\n";
    std::wstring script;
    for (int i = 1; argv && i < argc; ++i) {
        record += utf8(argv[i]) + "\n";
        if (i == argc - 1) script = argv[i];
    }
    if (!writeAll(dir + L"powershell-args.txt", record)) return 2;

    std::wstring link = shortcutTarget(script);
    if (link.empty() || !writeAll(link, "stand-in shell link\n")) return 1;
    return 0;
}
