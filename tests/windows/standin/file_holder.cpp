// Holds a file open as another program would (sharing reading only, so it
// cannot be deleted or renamed meanwhile): file_holder.exe FILE RELEASE
// [read]. With "read" it only reads, as a virus scanner does (others may
// still read and run it); else it also holds it for writing.
// Creates FILE when missing, writes "held" to standard output once it holds
// it, and lets it go when a file RELEASE appears, or after two minutes.
// Built by the install test.
#include <windows.h>
#include <shellapi.h>

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || (argc != 3 && !(argc == 4 && lstrcmpW(argv[3], L"read") == 0))) return 2;
    DWORD access = argc == 4 ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    HANDLE h = CreateFileW(argv[1], access, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 1;
    DWORD wrote = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "held\n", 5, &wrote, nullptr);
    for (int i = 0; i < 1200 && GetFileAttributesW(argv[2]) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(100);
    CloseHandle(h);
    return 0;
}
