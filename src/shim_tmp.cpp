// TEMPORARY until the printer and state branches land.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include "printer.hpp"
#include "snmpclient.hpp"
#include "state.hpp"
namespace dorvel {
void findAsync(boost::asio::io_context& ioc, const ownNets& nets, milliseconds timeout,
               std::function<void(std::vector<std::string>)> done) {
    auto f = findIn(nets, timeout);
    boost::asio::post(ioc, [f, done] { done(f); });
}
void askStatus(boost::asio::io_context& ioc, const std::string& host, std::chrono::milliseconds limit,
               std::function<void(std::optional<snmp::printerStatus>)> done) {
    askStatus(host, limit, [&ioc, done](std::optional<snmp::printerStatus> s) { boost::asio::post(ioc, [s, done] { done(s); }); });
}
void askAll(boost::asio::io_context&, const std::vector<std::string>& hosts, std::chrono::milliseconds limit,
            std::function<void(const std::string& host, const std::optional<snmp::printerStatus>& status)>,
            std::function<void()>) { askAll(hosts, limit); }
void storeSearch(const std::vector<std::string>& found, const std::vector<std::string>&) {
    { std::lock_guard lock(stateMu); helperState.Printers = found; }
    saveState();
}
}
