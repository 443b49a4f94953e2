// Transitional: the status client on a thread of its own, for the callers
// that do not yet run it on their loop. Delete with them.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <thread>

#include "known.hpp"
#include "log.hpp"
#include "snmpclient.hpp"
#include "state.hpp"

namespace dorvel {

namespace asio = boost::asio;

namespace {

struct snmpLoop {
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
};

snmpLoop* loop() {
    static std::mutex mu;
    static snmpLoop* l = nullptr;
    std::lock_guard lock(mu);
    if (l) return l;
    auto* fresh = new snmpLoop;  // never freed: the process ends without tearing it down
    try {
        std::thread([fresh] {
            for (;;) {
                try {
                    fresh->ioc.run();
                    return;
                } catch (const std::exception& e) {
                    logLine(std::string("status: ") + e.what());
                }
            }
        }).detach();
    } catch (const std::exception& e) {
        logLine(std::string("status: ") + e.what());
        delete fresh;
        return nullptr;
    }
    l = fresh;
    return l;
}

}  // namespace

void askStatus(const std::string& host, std::chrono::milliseconds limit,
               std::function<void(std::optional<snmp::printerStatus>)> done) {
    snmpLoop* l = loop();
    if (!l) return done(std::nullopt);
    askStatus(l->ioc, host, limit, std::move(done));
}

void askAll(const std::vector<std::string>& hosts, std::chrono::milliseconds limit) {
    if (hosts.empty()) return;
    snmpLoop* l = loop();
    if (!l) return;
    askAll(
        l->ioc, hosts, limit,
        [](const std::string& host, const std::optional<snmp::printerStatus>& st) { rememberStatus(host, st); },
        [] { refresh(); });
}

}  // namespace dorvel
