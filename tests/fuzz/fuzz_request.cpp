// A whole request through the bridge. The fuzzer process runs the bridge's
// real connection code on its own thread: each input is written as it is to
// a fresh connection (one end of a socket pair, the other end handed to the
// connection code), the sending side is closed, and everything up to the
// connection code's close is read back. No listener and no thread switch,
// so thousands of inputs a second. What comes back must be a clean sequence of
// HTTP responses with known statuses, and every JSON answer one object and a
// line feed.
//
// A request may ask for a print or a probe to a private address. This
// target therefore refuses to run anywhere but in a network namespace that
// has only the loopback interface and no IPv4 route (run.sh makes one), so
// that every such connection fails at once inside the namespace, and a
// search finds no private network to look at.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fuzz_util.hpp"
#include "server.hpp"
#include "state.hpp"

namespace {

namespace http = boost::beast::http;
using fuzzutil::fail;

[[noreturn]] void refuse(const std::string& why) {
    std::fprintf(stderr,
                 "fuzz_request: %s\nRun it only inside a network namespace of its own with only lo up "
                 "(tests/fuzz/run.sh does that).\n",
                 why.c_str());
    std::_Exit(2);
}

// Only lo, and no IPv4 route at all.
void insistOnEmptyNamespace() {
    struct ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) refuse("cannot list the interfaces");
    for (auto* a = list; a; a = a->ifa_next)
        if (std::strcmp(a->ifa_name, "lo") != 0) refuse(std::string("interface ") + a->ifa_name + " is present");
    freeifaddrs(list);
    std::ifstream routes("/proc/net/route");
    std::string line;
    int n = 0;
    while (std::getline(routes, line)) ++n;
    if (n > 1) refuse("the namespace has IPv4 routes");
}

dorvel::connectionLoop* bridge = nullptr;

bool writeAllNow(int fd, const char*& p, std::size_t& left) {
    while (left > 0) {
        ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Writes the input and reads the answer until the connection code closes.
// Gives the bytes read and whether the end was a clean close.
std::string exchange(std::string_view input, bool& cleanEnd) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) fail("socketpair failed");
    int fd = sv[1];
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (!bridge->adopt(sv[0])) fail("the connection code did not take the connection");
    const char* p = input.data();
    std::size_t left = input.size();
    bool writing = true;
    std::string got;
    cleanEnd = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::close(fd);
            fail("the service neither answered nor closed within 20 s", input);
        }
        bool progress = bridge->poll() > 0;
        if (writing) {
            std::size_t before = left;
            if (!writeAllNow(fd, p, left)) left = 0;  // the service has gone; read what it said
            progress = progress || left != before;
            if (left == 0) {
                ::shutdown(fd, SHUT_WR);
                writing = false;
            }
        }
        char buf[16384];
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            got.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            cleanEnd = true;
            break;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;  // reset
        // Nothing to do here: let the loop wait for its timers or a search.
        if (!progress) bridge->runFor(std::chrono::milliseconds(1));
    }
    ::close(fd);
    return got;
}

// The methods of the requests in the input, in order, as far as their
// headers parse (the same parser as the service's). An answer to HEAD has
// no body.
std::vector<std::string> requestMethods(std::string_view input) {
    std::vector<std::string> methods;
    while (!input.empty()) {
        http::request_parser<http::string_body> parser;
        parser.eager(true);
        parser.body_limit(boost::none);
        boost::beast::error_code ec;
        std::size_t used = parser.put(boost::asio::buffer(input.data(), input.size()), ec);
        // A request is answered once its header is in, even when its body
        // never comes whole (a refusal, say).
        if (parser.is_header_done()) methods.emplace_back(parser.get().method_string());
        if (ec || !parser.is_done()) break;
        input.remove_prefix(used);
    }
    return methods;
}

void checkAnswers(const std::string& got, bool cleanEnd, std::string_view input) {
    std::string_view rest = got;
    std::vector<std::string> methods = requestMethods(input);
    std::size_t final = 0;  // answers other than 100 Continue so far
    int count = 0;
    while (!rest.empty()) {
        http::response_parser<http::string_body> parser;
        parser.eager(true);
        parser.body_limit(1024 * 1024);
        bool head = final < methods.size() && methods[final] == "HEAD";
        // Whether this is an interim answer shows only in its status line.
        bool interim = rest.substr(0, 12) == "HTTP/1.1 100" || rest.substr(0, 12) == "HTTP/1.0 100";
        if (head && !interim) parser.skip(true);
        if (!interim) ++final;
        boost::beast::error_code ec;
        std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
        if (!ec && !parser.is_done()) parser.put_eof(ec);
        if (ec || !parser.is_done()) {
            if (!cleanEnd) return;  // cut short by a reset; what came whole was checked
            fail(("an answer is not a whole HTTP response: " + ec.message()).c_str(),
                 std::string(got) + "\n---- input:\n" + std::string(input));
        }
        rest.remove_prefix(used);
        ++count;
        const auto& res = parser.get();
        switch (res.result_int()) {
            case 100: case 200: case 204: case 400: case 403: case 404: case 431: break;
            default: fail("an answer has an unexpected status", got);
        }
        if (res[http::field::content_type] == "application/json" && !head) {
            const std::string& body = res.body();
            if (body.empty() || body.back() != '\n') fail("a JSON answer does not end with a line feed", got);
            boost::system::error_code jec;
            boost::json::value v = boost::json::parse(body, jec);
            if (jec || !v.is_object()) fail("a JSON answer is not one JSON object", got);
            const auto& o = v.get_object();
            if (!o.contains("ok") || !o.at("ok").is_bool()) fail("a JSON answer has no ok flag", got);
        }
        if (count > 10000) fail("endless answers");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    insistOnEmptyNamespace();

    // The state file goes to the folder run.sh names, or to a new one.
    std::string folder;
    if (const char* d = std::getenv("DORVEL_FUZZ_DATA"); d && *d) {
        folder = d;
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
    } else {
        std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp";
        folder = base + "/dorvel-fuzz-XXXXXX";
        if (!::mkdtemp(folder.data())) refuse("cannot make a data folder");
    }
    ::setenv("AppData", folder.c_str(), 1);

    // The fuzzer runs in a namespace with only a loopback interface: a /find
    // finds no private network to search and answers at once.
    bridge = new dorvel::connectionLoop;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    bool clean = false;
    std::string got = exchange(input, clean);
    checkAnswers(got, clean, input);
    return 0;
}
