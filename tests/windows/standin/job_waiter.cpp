// Waits for a program as a deployment tool does that starts the installer in
// a job object and waits until nothing of the job runs any more (as
// PowerShell's Start-Process -Wait does):
//
//   job_waiter.exe ok|forbid PROGRAM [ARGUMENT...]
//
// "ok" lets processes of the job break away (JOB_OBJECT_LIMIT_BREAKAWAY_OK),
// "forbid" does not. Prints "exit N" when the program has ended, then
// "job empty" once the job has no process left, or "job still has N
// processes" after 30 s. Exits 0, or 1 when the program cannot be started.
// Built by the rollout test.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

static std::wstring quote(const std::wstring& a) {
    std::wstring q = L"\"";
    for (wchar_t c : a) {
        if (c == L'"') q += L'\\';
        q += c;
    }
    return q + L"\"";
}

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc < 3) return 2;
    // Under Wine the desktop's process (explorer.exe) starts with the first
    // program that asks for the desktop and ends a while after the last
    // one: asked for here, it does not start inside the job. (On Windows
    // it always runs.)
    GetDesktopWindow();
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job) return 1;
    if (lstrcmpW(argv[1], L"ok") == 0) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_BREAKAWAY_OK;
        if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) return 1;
    }
    std::wstring cmd;
    for (int i = 2; i < argc; ++i) cmd += (i > 2 ? L" " : L"") + quote(argv[i]);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(argv[2], cmd.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si,
                        &pi)) {
        std::printf("cannot start: %lu\n", GetLastError());
        return 1;
    }
    if (!AssignProcessToJobObject(job, pi.hProcess)) {
        std::printf("cannot assign: %lu\n", GetLastError());
        TerminateProcess(pi.hProcess, 1);
        return 1;
    }
    ResumeThread(pi.hThread);
    WaitForSingleObject(pi.hProcess, 180000);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    std::printf("exit %lu\n", code);
    std::fflush(stdout);
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION acct{};
    for (int i = 0; i < 300; ++i) {
        if (!QueryInformationJobObject(job, JobObjectBasicAccountingInformation, &acct, sizeof acct, nullptr)) {
            std::printf("cannot query: %lu\n", GetLastError());
            return 1;
        }
        if (acct.ActiveProcesses == 0) {
            std::printf("job empty\n");
            return 0;
        }
        Sleep(100);
    }
    std::printf("job still has %lu processes:", acct.ActiveProcesses);
    struct {
        JOBOBJECT_BASIC_PROCESS_ID_LIST list;
        ULONG_PTR more[63];
    } ids{};
    ids.list.NumberOfAssignedProcesses = 64;
    if (QueryInformationJobObject(job, JobObjectBasicProcessIdList, &ids, sizeof ids, nullptr)) {
        for (DWORD i = 0; i < ids.list.NumberOfProcessIdsInList; ++i) {
            wchar_t image[MAX_PATH] = L"?";
            DWORD n = MAX_PATH;
            if (HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                       static_cast<DWORD>(ids.list.ProcessIdList[i]))) {
                QueryFullProcessImageNameW(h, 0, image, &n);
                CloseHandle(h);
            }
            std::printf(" %ls", image);
        }
    }
    std::printf("\n");
    return 0;
}
