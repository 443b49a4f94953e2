// Installed printers through the Windows print spooler: EnumPrintersW (level
// 2, with the ports and the driver of each printer) kept to printers on real
// device ports, their state from PRINTER_INFO_2's Status bits, and raw jobs
// with OpenPrinterW, StartDocPrinterW (datatype "RAW"), WritePrinter and
// EndDocPrinter.
#include <windows.h>
#include <winspool.h>

#include <algorithm>
#include <chrono>
#include <type_traits>

#include <string>
#include <vector>

#include "common.hpp"
#include "spooler.hpp"

namespace dorvel::spooler {

namespace {

// winspool.drv is no KnownDLL: linked as an import it would be looked for
// beside the executable first (a Downloads folder, say). It is loaded from
// System32 by name on first use instead, and kept for the life of the
// process; without it every call fails as "the print spooler is not
// available".
struct spoolerApi {
    // Each pointer has the type of the winspool function it names, so calls through api() are
    // checked against the real signatures; all stay null until api() resolves them.
    decltype(&::ClosePrinter) ClosePrinter = nullptr;
    decltype(&::EndDocPrinter) EndDocPrinter = nullptr;
    decltype(&::EndPagePrinter) EndPagePrinter = nullptr;
    decltype(&::EnumPrintersW) EnumPrintersW = nullptr;
    decltype(&::GetDefaultPrinterW) GetDefaultPrinterW = nullptr;
    decltype(&::OpenPrinterW) OpenPrinterW = nullptr;
    decltype(&::ReadPrinter) ReadPrinter = nullptr;
    decltype(&::StartDocPrinterW) StartDocPrinterW = nullptr;
    decltype(&::StartPagePrinter) StartPagePrinter = nullptr;
    decltype(&::WritePrinter) WritePrinter = nullptr;
    // True only when the library loaded and all ten functions were found; every caller tests it
    // before using a pointer, so a partial load counts as no spooler at all.
    bool ok = false;
};

const spoolerApi& api() {
    // A function-local static: the library is loaded on the first call only, C++ makes that first
    // initialisation thread-safe, and the module handle is never freed.
    static const spoolerApi loaded = [] {
        spoolerApi a;
        HMODULE lib = LoadLibraryExW(L"winspool.drv", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (!lib) return a;
        // Stores the looked-up address into the pointer passed by reference, cast to that
        // pointer's own type, and reports whether the name was found.
        auto get = [lib](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
            return fn != nullptr;
        };
        // The && chain stops at the first missing name, leaving the later pointers null and ok
        // false.
        a.ok = get(a.ClosePrinter, "ClosePrinter") &&
               get(a.EndDocPrinter, "EndDocPrinter") &&
               get(a.EndPagePrinter, "EndPagePrinter") &&
               get(a.EnumPrintersW, "EnumPrintersW") &&
               get(a.GetDefaultPrinterW, "GetDefaultPrinterW") &&
               get(a.OpenPrinterW, "OpenPrinterW") &&
               get(a.ReadPrinter, "ReadPrinter") &&
               get(a.StartDocPrinterW, "StartDocPrinterW") &&
               get(a.StartPagePrinter, "StartPagePrinter") &&
               get(a.WritePrinter, "WritePrinter");
        return a;
    }();
    return loaded;
}

constexpr const char* noSpooler = "the print spooler is not available";

std::wstring wide(const std::string& s) {
    if (s.empty()) return {};
    // The first call only measures the UTF-16 length; MB_ERR_INVALID_CHARS makes invalid UTF-8
    // fail, so such a string comes back empty rather than with replacement characters.
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

std::string narrow(const wchar_t* s) {
    if (!s || !*s) return {};
    // With length -1 the count includes the terminating null, so n of 1 is an empty string and the
    // result is sized n - 1; the null lands in std::string's own terminator slot.
    int n = WideCharToMultiByte(CP_UTF8, 0, s, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string out(static_cast<std::size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s, -1, out.data(), n, nullptr, nullptr);
    return out;
}

std::string systemError(DWORD code) {
    wchar_t* text = nullptr;
    // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the text and store its address
    // through &text, hence the cast; that memory is given back with LocalFree.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (n && text) {
        out = narrow(text);
        LocalFree(text);
    }
    // Trims the trailing period and line break so the text fits inside longer messages, e.g. "The
    // printer name is invalid.\r\n" becomes "The printer name is invalid".
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    // Also covers a code the system has no text for, giving e.g. "spooler error 1234".
    if (out.empty()) out = "spooler error " + std::to_string(code);
    return out;
}

std::string defaultPrinter() {
    if (!api().ok) return {};
    DWORD n = 0;
    // This size query sets n to the length in characters, terminator included; n stays 0 when
    // there is no default printer.
    api().GetDefaultPrinterW(nullptr, &n);
    if (n == 0) return {};
    std::wstring buf(n, L'\0');
    if (!api().GetDefaultPrinterW(buf.data(), &n)) return {};
    // Reads up to the first null, so the terminator stored in buf is dropped.
    return narrow(buf.c_str());
}

installed describe(const PRINTER_INFO_2W& p, const std::string& name, const std::string& def) {
    installed out;
    out.name = name;
    out.isDefault = name == def;
    DWORD s = p.Status;
    // Paused wins over printing: a paused printer with a job in progress reads as "paused".
    if (s & PRINTER_STATUS_PAUSED) out.state = "paused";
    else if (s & PRINTER_STATUS_PRINTING) out.state = "printing";
    else out.state = "idle";
    // Several bits share one word ("error", "offline"), so the loop below keeps each word once, in
    // table order.
    static const struct {
        DWORD bit;
        const char* word;
    } words[] = {
        {PRINTER_STATUS_PAUSED, "paused"},         {PRINTER_STATUS_OFFLINE, "offline"},
        {PRINTER_STATUS_PAPER_OUT, "no paper"},    {PRINTER_STATUS_PAPER_JAM, "jammed"},
        {PRINTER_STATUS_DOOR_OPEN, "door open"},   {PRINTER_STATUS_NO_TONER, "no toner"},
        {PRINTER_STATUS_TONER_LOW, "low toner"},   {PRINTER_STATUS_OUTPUT_BIN_FULL, "output full"},
        {PRINTER_STATUS_PAPER_PROBLEM, "error"},   {PRINTER_STATUS_ERROR, "error"},
        {PRINTER_STATUS_USER_INTERVENTION, "service requested"},
        {PRINTER_STATUS_NOT_AVAILABLE, "offline"}, {PRINTER_STATUS_SERVER_UNKNOWN, "offline"},
    };
    // Example: OFFLINE and NOT_AVAILABLE together give the single problem "offline"; PAUSED with
    // PAPER_OUT gives "paused", "no paper".
    for (const auto& w : words) {
        if (!(s & w.bit)) continue;
        bool have = false;
        for (const auto& o : out.problems) have = have || o == w.word;
        if (!have) out.problems.emplace_back(w.word);
    }
    // Work-offline is an attribute, not a status bit; it adds "offline" unless the OFFLINE bit is
    // set, and the check below still stops a duplicate from NOT_AVAILABLE or SERVER_UNKNOWN.
    if ((p.Attributes & PRINTER_ATTRIBUTE_WORK_OFFLINE) && !(s & PRINTER_STATUS_OFFLINE)) {
        bool have = false;
        for (const auto& o : out.problems) have = have || o == "offline";
        if (!have) out.problems.emplace_back("offline");
    }
    return out;
}

// Every printer the spooler lists, local and connected, at level 2.
bool enumerate(std::vector<unsigned char>& buf, DWORD& count, std::string& error) {
    DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
    DWORD need = 0;
    count = 0;
    if (!api().ok) {
        error = noSpooler;
        return false;
    }
    // The first pass runs with an empty buffer to learn need; each ERROR_INSUFFICIENT_BUFFER
    // resizes to the reported size and retries, since printers can appear between calls. Four such
    // rounds give "spooler busy".
    for (int attempt = 0; attempt < 4; ++attempt) {
        // The strings the PRINTER_INFO_2W entries point to live in this same buffer, so buf must
        // outlive every use of them; the callers keep it in scope.
        if (api().EnumPrintersW(flags, nullptr, 2, buf.empty() ? nullptr : buf.data(), static_cast<DWORD>(buf.size()), &need,
                          &count))
            return true;
        DWORD e = GetLastError();
        if (e != ERROR_INSUFFICIENT_BUFFER) {
            error = systemError(e);
            return false;
        }
        buf.assign(need, 0);
    }
    error = "spooler busy";
    return false;
}

// Fills name even when it returns false; callers use that name only on true.
bool allowed(const PRINTER_INFO_2W& p, std::string& name) {
    name = narrow(p.pPrinterName);
    if (!validName(name)) return false;
    return windowsPortAllowed(name, narrow(p.pPortName), narrow(p.pDriverName));
}

}  // namespace

listing listPrinters() {
    listing out;
    std::vector<unsigned char> buf;
    DWORD count = 0;
    // On failure out.ok stays false and out.error holds the reason.
    if (!enumerate(buf, count, out.error)) return out;
    out.ok = true;
    std::string def = defaultPrinter();
    // The buffer starts with count records; with count 0 the buffer is never read.
    auto* list = reinterpret_cast<const PRINTER_INFO_2W*>(buf.data());
    for (DWORD i = 0; i < count; ++i) {
        std::string name;
        if (allowed(list[i], name)) out.printers.push_back(describe(list[i], name, def));
    }
    return out;
}

std::optional<installed> findPrinter(const std::string& name, std::string& error) {
    error.clear();
    std::vector<unsigned char> buf;
    DWORD count = 0;
    // error was cleared first, so nullopt with an empty error means not listed, and with a text
    // means the spooler failed.
    if (!enumerate(buf, count, error)) return std::nullopt;
    std::string def = defaultPrinter();
    auto* list = reinterpret_cast<const PRINTER_INFO_2W*>(buf.data());
    for (DWORD i = 0; i < count; ++i) {
        std::string n;
        if (allowed(list[i], n) && n == name) return describe(list[i], n, def);
    }
    return std::nullopt;
}

askTarget findAskTarget(const std::string& name) {
    askTarget t;
    std::vector<unsigned char> buf;
    DWORD count = 0;
    if (!enumerate(buf, count, t.error)) return t;
    auto* list = reinterpret_cast<const PRINTER_INFO_2W*>(buf.data());
    for (DWORD i = 0; i < count; ++i) {
        std::string n;
        if (!allowed(list[i], n) || n != name) continue;
        // A listed printer whose port can't be asked ends the search with cannotAsk.
        if (!windowsPortAskable(narrow(list[i].pPortName))) {
            t.error = cannotAsk;
        } else if (list[i].cJobs > 0 && !(list[i].Status & PRINTER_STATUS_PAUSED)) {
            // Its jobs go to the port first: the request would wait behind
            // them, or go between their bytes.
            t.error = "printer busy";
        } else {
            // Reached when the port can be asked and either no jobs are queued or the printer is
            // paused.
            t.throughSpooler = true;
        }
        return t;
    }
    t.error = "no such printer";
    return t;
}

portAnswer askThroughSpooler(const std::string& name, portstatus::language lang, std::chrono::milliseconds timeout) {
    // The deadline is taken before the enumeration and the open, so their time counts against
    // timeout as well.
    const auto end = std::chrono::steady_clock::now() + timeout;
    askTarget t = findAskTarget(name);
    // The error already says why: the spooler failed, the name is not listed, the port can't be
    // asked or jobs are waiting.
    if (!t.throughSpooler) return {std::nullopt, t.error};
    // The spooler structs take non-const pointers, so the strings are kept as locals and passed by
    // data().
    std::wstring wname = wide(name), wdoc = L"Dorvel status", raw = L"RAW";
    HANDLE h = nullptr;
    PRINTER_DEFAULTSW defaults{};
    defaults.pDatatype = raw.data();
    defaults.DesiredAccess = PRINTER_ACCESS_USE;
    if (!api().OpenPrinterW(wname.data(), &h, &defaults)) return {std::nullopt, systemError(GetLastError())};
    DOC_INFO_1W doc{};
    doc.pDocName = wdoc.data();
    doc.pDatatype = raw.data();
    if (api().StartDocPrinterW(h, 1, reinterpret_cast<LPBYTE>(&doc)) == 0) {
        std::string e = systemError(GetLastError());
        api().ClosePrinter(h);
        return {std::nullopt, e};
    }
    std::vector<unsigned char> request = portstatus::request(lang);
    DWORD written = 0;
    portAnswer out;
    if (!api().WritePrinter(h, request.data(), static_cast<DWORD>(request.size()), &written) ||
        written != request.size()) {
        out.error = systemError(GetLastError());
    } else {
        // The answers, until all are in or the time is up. ReadPrinter fails
        // on a port that is not two-way: that is the answer then.
        portstatus::reader reader(lang);
        unsigned char piece[256];
        bool readFailed = false;
        DWORD readError = 0;
        while (!reader.complete() && std::chrono::steady_clock::now() < end) {
            DWORD n = 0;
            // Cleared so a failure that sets no code leaves 0 and gets the plain message below.
            SetLastError(0);
            if (!api().ReadPrinter(h, piece, sizeof piece, &n)) {
                readFailed = true;
                readError = GetLastError();
                break;
            }
            if (n == 0) {
                Sleep(20);  // nothing yet: ReadPrinter on some ports returns at once
                continue;
            }
            reader.feed(piece, n);
        }
        // (Wine's ReadPrinter fails without saying why.)
        if (readFailed && reader.answers() == 0)
            out.error = readError ? "the printer's port does not answer: " + systemError(readError)
                                  : std::string("the printer's port does not answer");
        else
            out = answerOf(reader);
    }
    // Runs on every path once StartDocPrinterW succeeded, a failed write or read included; their
    // results are ignored since the answer is already decided.
    api().EndDocPrinter(h);
    api().ClosePrinter(h);
    return out;
}

result printRaw(const std::string& name, const std::string& docName, const std::vector<unsigned char>& data) {
    result r;
    std::string error;
    // Only a printer the list shows: never a name that reaches a file or a
    // virtual printer.
    auto p = findPrinter(name, error);
    if (!p) {
        r.error = error.empty() ? "no such printer" : error;
        return r;
    }
    // describe sets state to "paused" whenever the PAUSED bit is set, so the job is refused
    // instead of waiting in a held queue.
    if (p->state == "paused") {
        r.error = "printer paused";
        return r;
    }
    std::wstring wname = wide(name), wdoc = wide(docName), raw = L"RAW";
    HANDLE h = nullptr;
    PRINTER_DEFAULTSW defaults{};
    defaults.pDatatype = raw.data();
    defaults.DesiredAccess = PRINTER_ACCESS_USE;
    if (!api().OpenPrinterW(wname.data(), &h, &defaults)) {
        r.error = systemError(GetLastError());
        return r;
    }
    DOC_INFO_1W doc{};
    doc.pDocName = wdoc.data();
    doc.pOutputFile = nullptr;
    doc.pDatatype = raw.data();
    // StartDocPrinterW gives the job id, 0 on failure; the handle is closed there since no
    // document is open.
    DWORD job = api().StartDocPrinterW(h, 1, reinterpret_cast<LPBYTE>(&doc));
    if (job == 0) {
        r.error = systemError(GetLastError());
        api().ClosePrinter(h);
        return r;
    }
    // From here a job exists, so reached stays true even if the writes below fail.
    r.reached = true;
    bool ok = api().StartPagePrinter(h) != 0;
    std::size_t at = 0;
    while (ok && at < data.size()) {
        // Pieces of at most 64 KiB keep each length within DWORD. Example: 150000 bytes go as
        // 65536, 65536 and 18928, advancing by what WritePrinter reports.
        DWORD n = static_cast<DWORD>(std::min<std::size_t>(data.size() - at, 64 * 1024));
        DWORD written = 0;
        // A call that succeeds yet writes nothing would loop forever, so it counts as a failure;
        // WritePrinter takes a non-const buffer, hence the const_cast.
        if (!api().WritePrinter(h, const_cast<unsigned char*>(data.data() + at), n, &written) || written == 0) {
            ok = false;
            break;
        }
        at += written;
    }
    // Taken at once, before the next spooler calls can overwrite the thread's last error.
    DWORD e = ok ? 0 : GetLastError();
    if (ok && !api().EndPagePrinter(h)) {
        ok = false;
        e = GetLastError();
    }
    // EndDocPrinter runs even after a failed write so the job is closed; its error replaces e only
    // when nothing failed before.
    if (!api().EndDocPrinter(h) && ok) {
        ok = false;
        e = GetLastError();
    }
    api().ClosePrinter(h);
    if (!ok) {
        // A failure that left no code, such as zero bytes written with no error set, is reported
        // with ERROR_WRITE_FAULT's text.
        r.error = systemError(e ? e : ERROR_WRITE_FAULT);
        return r;
    }
    r.ok = true;
    return r;
}

}  // namespace dorvel::spooler
