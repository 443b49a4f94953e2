// The Linux layer: files, interfaces, the listener, and a headless tray.
#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <ifaddrs.h>
#include <sys/mman.h>
#include <malloc.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "common.hpp"
#include "log.hpp"
#include "platform.hpp"
#include "traymodel.hpp"

extern char** environ;

namespace dorvel {

namespace {

// Large buffers (a print job, a request body) come from mmap and go back to
// the system when freed, so the helper returns to its small idle size after
// a big job instead of keeping the peak.
[[maybe_unused]] const int mallocTuned = [] {
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024);
    // One task per connection: few arenas keep a burst of connections from
    // leaving memory spread over many of them.
    mallopt(M_ARENA_MAX, 2);
    return 0;
}();

}  // namespace

const char* osName() { return "linux"; }
char pathSeparator() { return '/'; }

std::string envVar(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string tempDir() {
    std::string t = envVar("TMPDIR");
    return t.empty() ? "/tmp" : t;
}

namespace {

bool makeDirsWithMode(const std::string& path, mode_t mode) {
    if (path.empty()) return false;
    std::string cur;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        cur = path.substr(0, pos);
        if (cur.empty()) continue;
        if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return false;
    }
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool makeDirs(const std::string& path) { return makeDirsWithMode(path, 0755); }

std::string defaultDataDir(const std::string& name) {
    // Only absolute paths count, for both.
    std::string base = envVar("XDG_STATE_HOME");
    if (base.empty() || base[0] != '/') {
        std::string home = envVar("HOME");
        // Without a home folder there is no place of the user's own. The
        // home of accounts that have none, /nonexistent, is never made: the
        // helper then keeps nothing and logs to standard error alone. (The
        // account database is not asked: this build is linked statically,
        // and glibc's lookup would load shared libraries at run time.)
        if (home.empty() || home[0] != '/') return joinPath({"/nonexistent", name});
        base = joinPath({home, ".local", "state"});
    }
    std::string dir = joinPath({base, name});
    makeDirsWithMode(dir, 0700);
    return dir;
}

std::optional<std::uint64_t> fileSize(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// Like Windows, a file that another process holds open through openAppend
// is not removed: that process holds a shared lock on it. A symbolic link is
// removed itself, without opening what it points to.
bool removeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return ::unlink(path.c_str()) == 0;
    bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlink(path.c_str()) == 0;
    ::close(fd);
    return ok;
}

// The data folder's files are never reached through a symbolic link (here,
// in replaceFile and in openAppend): a link there is somebody else's doing.
bool readFile(const std::string& path, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

namespace {

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// The temporary file is always a new file (O_EXCL, and O_NOFOLLOW besides),
// never something already there; rename then puts it in the place of the
// name, so a symbolic link there is replaced, not written through.
bool replaceFile(const std::string& path, const std::string& content) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string tmp;
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 8; ++tries) {
        unsigned char r[6];
        if (::getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) return false;
        tmp = path + ".tmp-";
        for (unsigned char c : r) {
            tmp += hex[c >> 4];
            tmp += hex[c & 15];
        }
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0644) == 0 && writeAll(fd, content.data(), content.size()) &&
              ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok && ::rename(tmp.c_str(), path.c_str()) == 0) return true;
    ::unlink(tmp.c_str());
    return false;
}

namespace {

int openAppendFd(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) ::flock(fd, LOCK_SH | LOCK_NB);  // keeps removeFile away while open
    return fd;
}

class posixAppend : public appendFile {
public:
    posixAppend(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    ~posixAppend() override { ::close(fd_); }
    bool write(const char* data, std::size_t size) override {
        ssize_t n = ::write(fd_, data, size);
        return n == static_cast<ssize_t>(size);
    }
    // rename replaces a symbolic link at olderPath itself, never what it
    // points to; other processes' descriptors follow the renamed file.
    bool moveAside(const std::string& olderPath) override {
        if (::rename(path_.c_str(), olderPath.c_str()) != 0) return false;
        int fd = openAppendFd(path_);
        if (fd < 0) return false;
        ::close(fd_);
        fd_ = fd;
        return true;
    }
private:
    int fd_;
    std::string path_;
};

}  // namespace

std::unique_ptr<appendFile> openAppend(const std::string& path) {
    int fd = openAppendFd(path);
    if (fd < 0) return nullptr;
    return std::make_unique<posixAppend>(fd, path);
}

bool writeStderr(const char* data, std::size_t size) {
    return ::write(2, data, size) == static_cast<ssize_t>(size);
}

std::string exePath() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf)) return "";
    return std::string(buf, static_cast<std::size_t>(n));
}

std::vector<std::string> programArgs(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

std::vector<netInterface> interfaces() {
    std::vector<netInterface> out;
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (auto* a = list; a; a = a->ifa_next) {
        netInterface* nif = nullptr;
        for (auto& n : out)
            if (n.name == a->ifa_name) nif = &n;
        if (!nif) {
            out.push_back({});
            nif = &out.back();
            nif->name = a->ifa_name;
            nif->up = (a->ifa_flags & IFF_UP) != 0;
            nif->loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
        }
        // Only the interface's own addresses, which come with a netmask.
        if (!a->ifa_addr || !a->ifa_netmask) continue;
        ifaceAddress addr;
        if (a->ifa_addr->sa_family == AF_INET) {
            auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            std::memcpy(addr.bytes.data(), &sin->sin_addr, 4);
        } else if (a->ifa_addr->sa_family == AF_INET6) {
            auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
            addr.v6 = true;
            std::memcpy(addr.bytes.data(), &sin6->sin6_addr, 16);
        } else {
            continue;
        }
        nif->addresses.push_back(addr);
    }
    ::freeifaddrs(list);
    return out;
}

std::chrono::milliseconds listenerReleaseWait() { return std::chrono::milliseconds(0); }

std::string prepareListener(std::uintptr_t nativeSocket) {
    int on = 1;
    if (::setsockopt(static_cast<int>(nativeSocket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return std::strerror(errno);
    return "";
}

std::optional<std::uint64_t> unacknowledgedBytes(std::uintptr_t nativeSocket) {
    // SIOCOUTQ is write_seq - snd_una: what was written and not acknowledged,
    // the FIN included. Tried here: it keeps its value after a reset (which
    // purges the queue and zeroes TCP_INFO's tcpi_unacked), and so does
    // tcpi_bytes_acked, but that one also counts the SYN.
    int queued = 0;
    if (::ioctl(static_cast<int>(nativeSocket), SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
    return static_cast<std::uint64_t>(queued);
}

void adviseLargeBuffer(void* data, std::size_t size) {
    // Only the whole huge pages inside the buffer; where the system has no
    // transparent huge pages the advice is refused, which changes nothing.
    constexpr std::uintptr_t huge = 2 * 1024 * 1024;
    auto begin = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
    auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(huge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void raiseOpenFileLimit() {
    struct rlimit r {};
    if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= r.rlim_max) return;
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
}

void tell(const std::string& text) {
    std::string line = text + "\n";
    writeStderr(line.data(), line.size());
}

void openURL(const std::string& url) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int fd = 0; fd < 3; ++fd)
        posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    std::string prog = "xdg-open";
    char* argv[] = {prog.data(), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "xdg-open", &fa, nullptr, argv, environ) == 0) {
        // Reap it in the background so that it leaves no zombie.
        std::thread([pid] {
            int status;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    }
    posix_spawn_file_actions_destroy(&fa);
}

bool startsWithLaptop() { return false; }

std::string setStartWithLaptop(bool) { return "starting with the laptop is a Windows setting"; }

// Office policies live in the Windows registry only.
std::optional<std::vector<policyValue>> officePolicyValues() { return std::nullopt; }

// ---- install folder and entries: nothing installs itself here --------------------

bool selfInstalls() { return false; }
std::string installDir() { return {}; }
std::string installedExe() { return {}; }
std::string shortcutPath() { return {}; }
std::optional<std::string> readMachineText(const std::string&, const std::string&) { return std::nullopt; }

namespace {
const std::string notHere = "not on this system";
}  // namespace

bool samePath(const std::string& a, const std::string& b) { return cleanPath(a, '/') == cleanPath(b, '/'); }

std::string makeFolder(const std::string& path) {
    return makeDirs(path) ? std::string() : std::string(std::strerror(errno));
}

std::string copyFile(const std::string&, const std::string&) { return notHere; }

std::string deleteFile(const std::string& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return std::strerror(errno);
}

bool removeTree(const std::string& dir, const std::vector<std::string>&, std::vector<std::string>& failed) {
    failed.push_back(dir + ": " + notHere);
    return false;
}

std::string writeUserKey(const std::string&, const std::vector<userValue>&) { return notHere; }
std::string deleteUserKey(const std::string&) { return notHere; }
std::optional<std::string> readUserText(const std::string&, const std::string&) { return std::nullopt; }
std::string moveFile(const std::string&, const std::string&) { return notHere; }
bool lockSetUp(std::chrono::milliseconds) { return true; }
accountFacts thisAccount() { return {}; }

// ---- processes -------------------------------------------------------------------

std::string findOnPath(const std::string&) { return {}; }
std::string systemDir() { return {}; }

bool setEnvVar(const std::string& name, const std::string& value) {
    return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

bool setCurrentDir(const std::string& dir) { return ::chdir(dir.c_str()) == 0; }

std::string runProgram(const programStart&, unsigned long*) { return notHere; }

portHolder portOwner(std::uint16_t port) {
    // The sockets on the port (listening or connected, not in TIME_WAIT)
    // from /proc/net/tcp, by inode; then the process that has one of those
    // inodes among its descriptors. Without root only our own user's
    // processes can be looked into, which is all a helper of ours can be.
    std::string table;
    if (!readFile("/proc/net/tcp", table)) return {};
    char want[16];
    std::snprintf(want, sizeof want, ":%04X", static_cast<unsigned>(port));
    std::vector<std::pair<std::string, bool>> inodes;  // "socket:[N]", listening
    std::size_t at = table.find('\n');
    while (at != std::string::npos && at + 1 < table.size()) {
        std::size_t end = table.find('\n', at + 1);
        std::string line = table.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
        at = end;
        char local[64], remote[64], state[8];
        unsigned long inode = 0;
        // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
        if (std::sscanf(line.c_str(), " %*s %63s %63s %7s %*s %*s %*s %*s %*s %lu", local, remote, state, &inode) != 4)
            continue;
        std::string l = local;
        if (l.size() != 13 || l.compare(8, 5, want) != 0) continue;
        if (l.compare(0, 8, "0100007F") != 0 && l.compare(0, 8, "00000000") != 0) continue;
        if (std::strcmp(state, "06") == 0 || inode == 0) continue;  // TIME_WAIT
        inodes.emplace_back("socket:[" + std::to_string(inode) + "]", std::strcmp(state, "0A") == 0);
    }
    if (inodes.empty()) return {};
    const pid_t self = ::getpid();
    DIR* proc = ::opendir("/proc");
    if (!proc) return {};
    portHolder owner;
    while (owner.pid == 0) {
        dirent* e = ::readdir(proc);
        if (!e) break;
        char* endp = nullptr;
        long pid = std::strtol(e->d_name, &endp, 10);
        if (pid <= 0 || *endp != '\0' || pid == self) continue;
        std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        if (!fds) continue;
        while (dirent* f = ::readdir(fds)) {
            char target[64];
            std::string link = fdDir + "/" + f->d_name;
            ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            for (const auto& [name, listening] : inodes) {
                if (name != target) continue;
                owner.pid = static_cast<std::uint32_t>(pid);
                owner.listening = owner.listening || listening;
            }
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return owner;
}

std::vector<std::uint32_t> processesOf(const std::string& path) {
    std::vector<std::uint32_t> out;
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    const pid_t self = ::getpid();
    while (dirent* e = ::readdir(proc)) {
        char* endp = nullptr;
        long pid = std::strtol(e->d_name, &endp, 10);
        if (pid <= 0 || *endp != '\0' || pid == self) continue;
        char target[4096];
        std::string link = std::string("/proc/") + e->d_name + "/exe";
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        if (samePath(std::string(target, static_cast<std::size_t>(n)), path)) out.push_back(static_cast<std::uint32_t>(pid));
    }
    ::closedir(proc);
    return out;
}

bool waitProcessEnd(std::uint32_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
#ifdef SYS_pidfd_open
    // A pidfd turns readable when the process ends (reaped or not).
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
    if (fd < 0 && errno == ESRCH) return true;
    if (fd >= 0) {
        bool ended = false;
        for (int i = 0; i < 1000 && !ended; ++i) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd, POLLIN, 0};
            int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
            if (r > 0) ended = true;
            else if (r < 0 && errno != EINTR) break;
        }
        ::close(fd);
        return ended;
    }
#endif
    // Without pidfds: asked every 50 ms. A process that has ended but not
    // been reaped by its parent counts as running.
    for (int i = 0; i < 100000; ++i) {
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// ---- the headless tray ---------------------------------------------------------

namespace {

std::mutex trayMu;
std::condition_variable trayCv;
bool trayEnded = false;
int signalPipe[2] = {-1, -1};

void onSignal(int) {
    char c = 1;
    [[maybe_unused]] auto n = ::write(signalPipe[1], &c, 1);
}

}  // namespace

void runTrayLoop(std::function<void()> ready) {
    // Ctrl-C or a plain kill asks the helper to quit, like the menu's Quit.
    if (::pipe2(signalPipe, O_CLOEXEC) == 0) {
        struct sigaction sa {};
        sa.sa_handler = onSignal;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGINT, &sa, nullptr);
        ::sigaction(SIGTERM, &sa, nullptr);
        std::thread([] {
            char c;
            while (::read(signalPipe[0], &c, 1) < 0 && errno == EINTR) {
            }
            tray::quit();
        }).detach();
    }
    std::thread(std::move(ready)).detach();
    std::unique_lock lock(trayMu);
    trayCv.wait(lock, [] { return trayEnded; });
}

void trayIconChanged() {}
void trayRemoveIcon() {}

void trayEnd() {
    {
        std::lock_guard lock(trayMu);
        trayEnded = true;
    }
    trayCv.notify_all();
}

}  // namespace dorvel
