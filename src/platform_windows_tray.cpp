// The tray icon and its menu on Win32: a hidden top-level window owns the
// notification icon, draws the menu from the item model of traymodel.hpp and
// runs the tray's message loop on the main thread.
#include "platform.hpp"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <mutex>
#include <string_view>
#include <thread>

#include "common.hpp"
#include "log.hpp"
#include "platform_windows_internal.hpp"
#include "traymodel.hpp"

namespace dorvel {

using win::lastErrorText;
using win::narrow;
using win::widen;

// ---- tray ---------------------------------------------------------------------

namespace wintray {

// A Windows icon from the bytes of an ICO file, in the image of the file
// that suits size x size pixels best (the file's images may be PNG).
// nullptr when the bytes are not a usable icon file.
HICON iconFromIco(std::string_view ico, int size) {
    // ICONDIR: reserved, type 1, count; then 16-byte entries whose last field
    // is the image's offset in the file. LookupIconIdFromDirectoryEx wants
    // the resource form instead (GRPICONDIR: 14-byte entries holding an id),
    // so the directory is rewritten with id = index + 1.
    auto u16 = [&](std::size_t at) {
        return static_cast<unsigned>(static_cast<unsigned char>(ico[at])) |
               static_cast<unsigned>(static_cast<unsigned char>(ico[at + 1])) << 8;
    };
    auto u32 = [&](std::size_t at) { return u16(at) | static_cast<std::uint32_t>(u16(at + 2)) << 16; };
    if (ico.size() < 6 || u16(0) != 0 || u16(2) != 1) return nullptr;
    std::size_t count = u16(4);
    if (count == 0 || ico.size() < 6 + 16 * count) return nullptr;

    std::vector<unsigned char> group(6 + 14 * count);
    std::memcpy(group.data(), ico.data(), 6);
    for (std::size_t i = 0; i < count; ++i) {
        const char* e = ico.data() + 6 + 16 * i;
        unsigned char* g = group.data() + 6 + 14 * i;
        std::memcpy(g, e, 12);  // width .. bytes in resource
        unsigned id = static_cast<unsigned>(i + 1);
        g[12] = static_cast<unsigned char>(id & 0xff);
        g[13] = static_cast<unsigned char>(id >> 8);
    }
    int id = LookupIconIdFromDirectoryEx(group.data(), TRUE, size, size, LR_DEFAULTCOLOR);
    if (id < 1 || static_cast<std::size_t>(id) > count) return nullptr;
    std::size_t entry = 6 + 16 * static_cast<std::size_t>(id - 1);
    std::uint32_t bytes = u32(entry + 8);
    std::uint32_t offset = u32(entry + 12);
    if (bytes == 0 || offset > ico.size() || bytes > ico.size() - offset) return nullptr;
    // CreateIconFromResourceEx takes the image bytes as non-const.
    std::vector<unsigned char> image(ico.begin() + offset, ico.begin() + offset + bytes);
    return CreateIconFromResourceEx(image.data(), bytes, TRUE, 0x00030000, size, size, LR_DEFAULTCOLOR);
}

namespace {

// The text a menu item shows for a title: a single & would underline the
// next letter instead of showing.
std::wstring menuText(const std::string& title) {
    std::wstring out;
    for (wchar_t c : widen(title)) {
        out += c;
        if (c == L'&') out += L'&';
    }
    return out;
}

UINT menuState(const tray::view& it) {
    return (it.enabled ? 0u : UINT(MFS_GRAYED)) | (it.checkable && it.checked ? UINT(MFS_CHECKED) : 0u);
}

// The command id of the item at pos; 0 when it cannot be read.
UINT menuIdAt(HMENU m, UINT pos) {
    MENUITEMINFOW mi{};
    mi.cbSize = sizeof mi;
    mi.fMask = MIIM_ID;
    return GetMenuItemInfoW(m, pos, TRUE, &mi) ? mi.wID : 0;
}

bool insertMenuItem(HMENU m, UINT pos, const tray::view& it) {
    std::wstring text = menuText(it.title);
    MENUITEMINFOW mi{};
    mi.cbSize = sizeof mi;
    mi.fMask = MIIM_ID | MIIM_FTYPE | MIIM_STATE | (it.separator ? 0u : UINT(MIIM_STRING));
    mi.wID = static_cast<UINT>(it.id);
    mi.fType = it.separator ? MFT_SEPARATOR : MFT_STRING;
    mi.fState = it.separator ? 0u : menuState(it);
    mi.dwTypeData = text.data();
    if (InsertMenuItemW(m, pos, TRUE, &mi)) return true;
    logLine("tray: menu item " + std::to_string(it.id) + ": " + lastErrorText());
    return false;
}

// Gives the item at pos the model's look when it shows something else. The
// state bits the model does not set (the highlight of an open menu) stay.
bool refreshMenuItem(HMENU m, UINT pos, const tray::view& it) {
    MENUITEMINFOW mi{};
    mi.cbSize = sizeof mi;
    mi.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_STRING;
    if (!GetMenuItemInfoW(m, pos, TRUE, &mi)) return false;
    std::wstring shown(mi.cch + 1, L'\0');
    if (!it.separator && mi.cch > 0) {
        mi.dwTypeData = shown.data();
        mi.cch = static_cast<UINT>(shown.size());
        if (!GetMenuItemInfoW(m, pos, TRUE, &mi)) return false;
    }
    shown.resize(it.separator ? 0 : std::wcslen(shown.c_str()));
    std::wstring text = it.separator ? std::wstring() : menuText(it.title);
    const UINT mask = MFS_GRAYED | MFS_CHECKED;
    UINT state = it.separator ? 0u : menuState(it);
    bool separator = (mi.fType & MFT_SEPARATOR) != 0;
    if (separator == it.separator && (it.separator || (shown == text && (mi.fState & mask) == state))) return true;

    MENUITEMINFOW set{};
    set.cbSize = sizeof set;
    set.fMask = MIIM_FTYPE | MIIM_STATE | (it.separator ? 0u : UINT(MIIM_STRING));
    set.fType = it.separator ? MFT_SEPARATOR : MFT_STRING;
    set.fState = (mi.fState & ~mask) | state;
    set.dwTypeData = text.data();
    if (SetMenuItemInfoW(m, pos, TRUE, &set)) return true;
    logLine("tray: menu item " + std::to_string(it.id) + ": " + lastErrorText());
    return false;
}

}  // namespace

// Makes the menu show the model's visible items, in order, with the items'
// ids as command ids (separators included), disabled ones greyed and check
// marks as the model has them. Items the menu already shows keep their place
// and are only changed where they differ, so that a menu that is open just
// shows the new lines. False when a change failed.
bool updateTrayMenu(HMENU m, const std::vector<tray::view>& items) {
    std::vector<const tray::view*> want;
    for (const auto& it : items)
        if (it.visible) want.push_back(&it);
    auto wantedFrom = [&](std::size_t from, UINT id) {
        for (std::size_t i = from; i < want.size(); ++i)
            if (static_cast<UINT>(want[i]->id) == id) return true;
        return false;
    };
    bool good = true;
    UINT pos = 0;
    for (std::size_t w = 0; w < want.size(); ++w) {
        const tray::view& it = *want[w];
        // The items before it that the model no longer shows go first.
        for (;;) {
            int count = GetMenuItemCount(m);
            if (count < 0) return false;
            if (pos >= static_cast<UINT>(count)) {
                if (insertMenuItem(m, pos, it)) ++pos;
                else good = false;
                break;
            }
            UINT id = menuIdAt(m, pos);
            if (id == static_cast<UINT>(it.id)) {
                if (!refreshMenuItem(m, pos, it)) good = false;
                ++pos;
                break;
            }
            if (id != 0 && wantedFrom(w + 1, id)) {
                if (insertMenuItem(m, pos, it)) ++pos;
                else good = false;
                break;
            }
            if (!DeleteMenu(m, pos, MF_BYPOSITION)) return false;
        }
    }
    for (int count = GetMenuItemCount(m); count > static_cast<int>(pos); --count)
        if (!DeleteMenu(m, pos, MF_BYPOSITION)) return false;
    return good;
}

// A popup menu made by updateTrayMenu. The caller destroys it.
HMENU buildTrayMenu(const std::vector<tray::view>& items) {
    HMENU m = CreatePopupMenu();
    if (!m) return nullptr;
    updateTrayMenu(m, items);
    return m;
}

}  // namespace wintray

namespace {

constexpr UINT msgTray = WM_APP + 1;         // the shell's notifications for our icon
constexpr UINT msgIconChanged = WM_APP + 2;  // the model's icon or tooltip changed
constexpr UINT msgEnd = WM_APP + 3;          // trayEnd: close the window and the loop
constexpr UINT msgItemsChanged = WM_APP + 4; // the model's items changed while the menu is open
constexpr UINT iconId = 1;
constexpr UINT_PTR retryTimer = 1;
constexpr UINT retryMs = 2000;
constexpr int retryLimit = 60;  // two minutes of waiting for a taskbar
constexpr const wchar_t* windowClass = L"DorvelPrinterHelperTray";
// Not the display name: tools that look for our message boxes by title must
// not find this window.
constexpr const wchar_t* windowTitle = L"Dorvel tray";

// What the tray shares between the window's thread and the threads that
// remove the icon, end the loop or announce a new icon. Lock order: this
// lock is taken after the menu model's lock is released (the model is read
// before taking it), and it is the innermost lock of the tray.
struct trayShared {
    std::mutex mu;
    HWND hwnd = nullptr;
    bool added = false;    // the shell shows our icon
    bool removed = false;  // trayRemoveIcon: the icon never comes back
    bool ended = false;    // trayEnd: the loop ends, even before it started
    HICON icon = nullptr;  // ours to destroy; nullptr: the stock icon
    std::wstring tip;
    bool menuShown = false;     // the menu is open (or about to be)
    bool updatePosted = false;  // msgItemsChanged is on its way
    std::condition_variable endedCv;  // for a loop that has no window
};

trayShared& shared() {
    static trayShared s;
    return s;
}

// Window-thread state, touched by the window procedure only.
UINT taskbarCreated = 0;
bool menuOpen = false;
HMENU openedMenu = nullptr;  // the menu on the screen, while menuOpen
int retriesLeft = 0;
bool addFailureLogged = false;

// NIM_ADD or NIM_MODIFY with everything we show; the caller holds shared().mu.
bool notifyIcon(trayShared& s, DWORD op) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = s.hwnd;
    nid.uID = iconId;
    // NIF_SHOWTIP: with version 4 the shell shows the plain tooltip only
    // when asked to.
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    nid.uCallbackMessage = msgTray;
    nid.hIcon = s.icon ? s.icon : LoadIconW(nullptr, IDI_APPLICATION);
    std::size_t n = std::min<std::size_t>(s.tip.size(), std::size(nid.szTip) - 1);
    std::memcpy(nid.szTip, s.tip.data(), n * sizeof(wchar_t));
    nid.szTip[n] = L'\0';
    if (!Shell_NotifyIconW(op, &nid)) return false;
    if (op == NIM_ADD) {
        // Version 4: NIN_SELECT / NIN_KEYSELECT / WM_CONTEXTMENU with the
        // anchor point, instead of raw mouse messages.
        nid.uVersion = NOTIFYICON_VERSION_4;
        if (!Shell_NotifyIconW(NIM_SETVERSION, &nid))
            logLine("tray: the shell refused notification version 4");
    }
    return true;
}

// Takes the model's icon and tooltip into the shared state (window thread).
void loadModelIcon() {
    std::string bytes = tray::icon();
    std::wstring tip = widen(tray::tooltip());
    HICON fresh = nullptr;
    if (!bytes.empty()) {
        fresh = wintray::iconFromIco(bytes, GetSystemMetrics(SM_CXSMICON));
        if (!fresh) logLine("tray: the icon image cannot be used: " + lastErrorText());
    }
    auto& s = shared();
    std::lock_guard<std::mutex> lock(s.mu);
    HICON old = s.icon;
    if (fresh || bytes.empty()) s.icon = fresh;
    s.tip = std::move(tip);
    if (s.added && !s.removed && !notifyIcon(s, NIM_MODIFY))
        logLine("tray: cannot change the icon: " + lastErrorText());
    if (old && old != s.icon) DestroyIcon(old);
}

// Shows the icon when it is not shown yet; the caller holds shared().mu.
bool addIcon(trayShared& s) {
    if (s.removed || !s.hwnd) return false;
    if (s.added) return true;
    if (notifyIcon(s, NIM_ADD)) {
        s.added = true;
        return true;
    }
    // After TaskbarCreated the shell may still hold our icon from before
    // (Wine's does, and refuses the duplicate): a modify then shows it.
    if (notifyIcon(s, NIM_MODIFY)) {
        s.added = true;
        return true;
    }
    return false;
}

void tryAdd(HWND hwnd) {
    auto& s = shared();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.removed || s.added) {
        KillTimer(hwnd, retryTimer);
        return;
    }
    if (addIcon(s)) {
        KillTimer(hwnd, retryTimer);
        return;
    }
    // At logon the taskbar may not exist yet; TaskbarCreated announces it,
    // and the timer covers a shell that never sends it.
    if (!addFailureLogged) {
        logLine("tray: cannot show the icon yet: " + lastErrorText());
        addFailureLogged = true;
    }
    if (retriesLeft > 0) {
        --retriesLeft;
        SetTimer(hwnd, retryTimer, retryMs, nullptr);
    } else {
        KillTimer(hwnd, retryTimer);
    }
}

// The hook for the model's items (any thread): an open menu is brought up
// to date on the window's thread, where its loop runs. One message at a
// time is enough, as it reads the whole model.
void itemsChanged() {
    auto& s = shared();
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.hwnd || s.ended || !s.menuShown || s.updatePosted) return;
    if (PostMessageW(s.hwnd, msgItemsChanged, 0, 0)) s.updatePosted = true;
}

void setMenuShown(bool shown) {
    auto& s = shared();
    std::lock_guard<std::mutex> lock(s.mu);
    s.menuShown = shown;
}

void openMenu(HWND hwnd, POINT at) {
    if (menuOpen) return;  // the menu's own loop delivers our messages too
    // Changes from here on reach the menu: those made while it is built
    // post a message that its loop handles once it is on the screen.
    setMenuShown(true);
    HMENU m = wintray::buildTrayMenu(tray::items());
    if (!m) {
        setMenuShown(false);
        logLine("tray: cannot make the menu: " + lastErrorText());
        return;
    }
    int chosen = 0;
    if (GetMenuItemCount(m) > 0) {
        menuOpen = true;
        openedMenu = m;
        // Without the foreground the menu would not close when the user
        // clicks elsewhere; the WM_NULL afterwards makes the next click
        // on the icon work (KB135788).
        SetForegroundWindow(hwnd);
        UINT flags = TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON |
                     (GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN);
        chosen = static_cast<int>(TrackPopupMenuEx(m, flags, at.x, at.y, hwnd, nullptr));
        PostMessageW(hwnd, WM_NULL, 0, 0);
        menuOpen = false;
        openedMenu = nullptr;
    }
    setMenuShown(false);
    DestroyMenu(m);
    if (chosen > 0) tray::click(chosen);
}

// The window that shows the open menu (a popup menu window of this thread),
// or nullptr.
HWND openMenuWindow() {
    struct search {
        HMENU menu;
        HWND found;
    } s{openedMenu, nullptr};
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND w, LPARAM p) -> BOOL {
            auto* s = reinterpret_cast<search*>(p);
            wchar_t cls[16];
            if (GetClassNameW(w, cls, 16) && std::wcscmp(cls, L"#32768") == 0 &&
                reinterpret_cast<HMENU>(SendMessageW(w, MN_GETHMENU, 0, 0)) == s->menu) {
                s->found = w;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&s));
    return s.found;
}

// The items changed while the menu is open: the open menu is changed in
// place. Windows shows a displayed menu's changes at once (and resizes it);
// Wine draws it again only when asked, so its window is asked as well.
void updateOpenMenu() {
    {
        auto& s = shared();
        std::lock_guard<std::mutex> lock(s.mu);
        s.updatePosted = false;
    }
    if (!openedMenu) return;
    if (!wintray::updateTrayMenu(openedMenu, tray::items()))
        logLine("tray: cannot change the open menu: " + lastErrorText());
    if (HWND w = openMenuWindow()) RedrawWindow(w, nullptr, nullptr, RDW_INVALIDATE);
}

LRESULT CALLBACK trayWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == msgTray) {
        // Version 4: the event in the low word of lParam, the anchor point
        // (screen coordinates) in wParam.
        switch (LOWORD(lp)) {
        case NIN_SELECT:
        case WM_CONTEXTMENU: {
            POINT at;
            if (!GetCursorPos(&at)) at = {static_cast<short>(LOWORD(wp)), static_cast<short>(HIWORD(wp))};
            openMenu(hwnd, at);
            break;
        }
        case NIN_KEYSELECT:
            openMenu(hwnd, POINT{static_cast<short>(LOWORD(wp)), static_cast<short>(HIWORD(wp))});
            break;
        default:
            break;
        }
        return 0;
    }
    if (taskbarCreated != 0 && msg == taskbarCreated) {
        // Explorer restarted: it forgot every icon.
        {
            auto& s = shared();
            std::lock_guard<std::mutex> lock(s.mu);
            s.added = false;
        }
        retriesLeft = retryLimit;
        addFailureLogged = false;
        tryAdd(hwnd);
        return 0;
    }
    switch (msg) {
    case msgIconChanged:
        loadModelIcon();
        return 0;
    case msgItemsChanged:
        updateOpenMenu();
        return 0;
    case msgEnd:
        if (menuOpen) {
            // Close the menu first; its loop returns, then we come back here.
            EndMenu();
            PostMessageW(hwnd, msgEnd, 0, 0);
            return 0;
        }
        DestroyWindow(hwnd);
        return 0;
    case WM_TIMER:
        if (wp == retryTimer) tryAdd(hwnd);
        return 0;
    case WM_CLOSE:
        // Somebody asked us politely to go (taskkill without /f does this):
        // a proper quit, with the icon removed and the exit logged.
        tray::quit();
        return 0;
    case WM_ENDSESSION:
        // The user logs off or Windows shuts down: after this message the
        // process may be ended at any moment.
        if (wp) tray::quit();
        return 0;
    case WM_DESTROY: {
        KillTimer(hwnd, retryTimer);
        auto& s = shared();
        std::lock_guard<std::mutex> lock(s.mu);
        if (s.added) {
            NOTIFYICONDATAW nid{};
            nid.cbSize = sizeof nid;
            nid.hWnd = hwnd;
            nid.uID = iconId;
            Shell_NotifyIconW(NIM_DELETE, &nid);
            s.added = false;
        }
        s.hwnd = nullptr;
        PostQuitMessage(0);
        return 0;
    }
    default:
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

// The ready hook builds the menu and may block on the model; it gets a
// thread of its own so that the loop's thread is free to run the messages.
void startReady(std::function<void()> ready) {
    try {
        std::thread([ready = std::move(ready)] {
            try {
                if (ready) ready();
            } catch (...) {
                logLine("tray: the ready step failed");
            }
        }).detach();
    } catch (const std::exception& e) {
        logLine(std::string("tray: cannot start the ready step: ") + e.what());
    }
}

// Without a window there is no icon, but the helper still serves the web
// app: the loop then only waits for trayEnd, so /quit still ends it.
void runWithoutWindow(std::function<void()> ready) {
    logLine("tray: running without an icon");
    startReady(std::move(ready));
    auto& s = shared();
    std::unique_lock<std::mutex> lock(s.mu);
    s.endedCv.wait(lock, [&] { return s.ended; });
}

}  // namespace

void runTrayLoop(std::function<void()> ready) {
    auto& s = shared();
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (s.ended) return;  // a quit came before the tray started
    }
    HINSTANCE inst = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = trayWindowProc;
    wc.hInstance = inst;
    wc.lpszClassName = windowClass;
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        logLine("tray: cannot register the window class: " + lastErrorText());
        runWithoutWindow(std::move(ready));
        return;
    }
    taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
    // A top-level window that is never shown, not a message-only one:
    // those do not receive the broadcast TaskbarCreated.
    HWND hwnd = CreateWindowExW(0, windowClass, windowTitle, WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                                inst, nullptr);
    if (!hwnd) {
        logLine("tray: cannot create the window: " + lastErrorText());
        runWithoutWindow(std::move(ready));
        return;
    }

    std::string bytes = tray::icon();
    std::wstring tip = widen(tray::tooltip());
    HICON first = bytes.empty() ? nullptr : wintray::iconFromIco(bytes, GetSystemMetrics(SM_CXSMICON));
    if (!bytes.empty() && !first) logLine("tray: the icon image cannot be used: " + lastErrorText());
    {
        std::lock_guard<std::mutex> lock(s.mu);
        s.hwnd = hwnd;
        if (first) s.icon = first;
        s.tip = std::move(tip);
        if (s.ended) {
            s.hwnd = nullptr;
        }
    }
    if (!s.hwnd) {
        DestroyWindow(hwnd);
        return;
    }
    retriesLeft = retryLimit;
    tryAdd(hwnd);

    tray::setItemsChanged(itemsChanged);
    startReady(std::move(ready));

    MSG msg;
    for (;;) {
        BOOL r = GetMessageW(&msg, nullptr, 0, 0);
        if (r == 0) break;
        if (r == -1) {
            logLine("tray: message loop: " + lastErrorText());
            break;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }

    std::lock_guard<std::mutex> lock(s.mu);
    if (s.hwnd) {  // the loop broke without WM_DESTROY
        if (s.added) {
            NOTIFYICONDATAW nid{};
            nid.cbSize = sizeof nid;
            nid.hWnd = s.hwnd;
            nid.uID = iconId;
            Shell_NotifyIconW(NIM_DELETE, &nid);
            s.added = false;
        }
        s.hwnd = nullptr;
    }
    if (s.icon) {
        DestroyIcon(s.icon);
        s.icon = nullptr;
    }
}

void trayIconChanged() {
    auto& s = shared();
    std::lock_guard<std::mutex> lock(s.mu);
    if (s.hwnd && !s.ended) PostMessageW(s.hwnd, msgIconChanged, 0, 0);
}

void trayRemoveIcon() {
    auto& s = shared();
    std::lock_guard<std::mutex> lock(s.mu);
    s.removed = true;
    if (s.added && s.hwnd) {
        NOTIFYICONDATAW nid{};
        nid.cbSize = sizeof nid;
        nid.hWnd = s.hwnd;
        nid.uID = iconId;
        if (!Shell_NotifyIconW(NIM_DELETE, &nid)) logLine("tray: cannot remove the icon");
    }
    s.added = false;
}

void trayEnd() {
    auto& s = shared();
    std::lock_guard<std::mutex> lock(s.mu);
    s.ended = true;
    s.endedCv.notify_all();
    if (s.hwnd && !PostMessageW(s.hwnd, msgEnd, 0, 0))
        logLine("tray: cannot end the loop: " + lastErrorText());
}

}  // namespace dorvel
