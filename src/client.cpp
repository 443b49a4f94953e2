#include "client.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "common.hpp"
#include "jsonread.hpp"
#include "log.hpp"
#include "platform.hpp"

namespace dorvel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

namespace {

// GET /hello or POST /quit to 127.0.0.1:9109 within 2 seconds overall; the
// answer's body, or nothing when no answer came.
std::optional<std::string> localCall(http::verb verb, const char* path) {
    try {
        asio::io_context ioc(1);
        beast::tcp_stream stream(ioc);
        stream.expires_after(std::chrono::seconds(2));
        beast::error_code ec;
        auto run = [&] {
            ioc.restart();
            ioc.run();
        };
        stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), helperPort),
                             [&](beast::error_code e) { ec = e; });
        run();
        if (ec) return std::nullopt;
        http::request<http::string_body> req{verb, path, 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(helperPort));
        req.set(http::field::user_agent, "dorvel-printer-helper");
        if (verb == http::verb::post) {
            req.set(http::field::content_type, "application/json");
            req.body() = "{}";
        }
        req.prepare_payload();
        http::async_write(stream, req, [&](beast::error_code e, std::size_t) { ec = e; });
        run();
        if (ec) return std::nullopt;
        beast::flat_buffer buf;
        http::response_parser<http::string_body> parser;
        parser.body_limit(1024 * 1024);
        http::async_read(stream, buf, parser, [&](beast::error_code e, std::size_t) { ec = e; });
        run();
        if (ec) return std::nullopt;
        return parser.get().body();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::string> helperOnVersion() {
    auto body = localCall(http::verb::get, "/hello");
    if (!body) return std::nullopt;
    bool isObject = false;
    std::vector<jsonMember> members;
    std::string helper;
    std::string version;
    if (!readObject(*body, isObject, members)) return std::nullopt;
    for (const auto& m : members) {
        if (equalFold(m.key, "helper") && m.k == jsonMember::text) helper = m.value;
        if (equalFold(m.key, "version") && m.k == jsonMember::text) version = m.value;
    }
    if (helper != identity) return std::nullopt;
    return version;
}

bool helperOn() { return helperOnVersion().has_value(); }

bool portFree() {
    try {
        asio::io_context ioc(1);
        tcp::acceptor a(ioc);
        a.open(tcp::v4());
        if (!prepareListener(static_cast<std::uintptr_t>(a.native_handle())).empty()) return false;
        beast::error_code ec;
        a.bind(tcp::endpoint(asio::ip::address_v4::loopback(), helperPort), ec);
        return !ec;
    } catch (const std::exception&) {
        return false;
    }
}

bool stopRunning() {
    if (!helperOn()) return true;
    // The helper's process is asked for while its listener is up: once it
    // has quit, nothing may be left to ask. It is the port's owner; where
    // the system does not say (Wine), the copies of the installed program,
    // which is the only program that runs as the helper.
    std::vector<std::uint32_t> helpers;
    if (std::uint32_t owner = portOwner(helperPort).pid; owner != 0)
        helpers.push_back(owner);
    else
        helpers = processesOf(installedExe());
    const auto deadline = std::chrono::steady_clock::now() + quitWait;
    localCall(http::verb::post, "/quit");
    std::string ids;
    for (auto pid : helpers) ids += (ids.empty() ? "" : ", ") + std::to_string(pid);
    logLine(ids.empty() ? std::string("asked the helper to quit; the system does not say which process it is")
                        : "asked the helper (process " + ids + ") to quit");
    for (auto pid : helpers) {
        auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!waitProcessEnd(pid, std::max(left, milliseconds(0)))) {
            logLine("the helper (process " + std::to_string(pid) + ") has not ended " +
                    std::to_string(quitWait.count()) + " s after it was asked to quit");
            return false;
        }
    }
    if (!helpers.empty()) return true;
    // Without a process to wait for, the helper has gone once nothing
    // answers and the port can be had. Bounded in count as well as in time:
    // helperOn alone can take 2 s.
    for (int i = 0; i < 300 && std::chrono::steady_clock::now() < deadline; ++i) {
        if (!helperOn() && portFree()) return true;
        std::this_thread::sleep_for(milliseconds(200));
    }
    logLine("the helper still holds port " + std::to_string(helperPort) + " " +
            std::to_string(quitWait.count()) + " s after it was asked to quit");
    return false;
}

}  // namespace dorvel
