#include "snmpclient.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <thread>

#include "known.hpp"
#include "log.hpp"
#include "printer.hpp"
#include "state.hpp"

namespace dorvel {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

constexpr unsigned short snmpPort = 161;
constexpr const char* community = "public";
// v2c, v2c again, v1, v1 again: each gets a quarter of the time limit.
constexpr int attempts = 4;

// The SNMP thread: one io_context that runs for the life of the process.
struct snmpLoop {
    asio::io_context ioc{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
    bool started = false;
};

snmpLoop* loop() {
    static std::mutex mu;
    static snmpLoop* l = nullptr;
    std::lock_guard lock(mu);
    if (!l) l = new snmpLoop;  // never freed: the process ends without tearing it down
    if (!l->started) {
        try {
            std::thread([l = l] {
                for (;;) {
                    try {
                        l->ioc.run();
                        return;
                    } catch (const std::exception& e) {
                        logLine(std::string("status: ") + e.what());
                    }
                }
            }).detach();
            l->started = true;
        } catch (const std::exception& e) {
            logLine(std::string("status: ") + e.what());
            return nullptr;
        }
    }
    return l;
}

std::atomic<std::int32_t> nextId{0x2d000000};

class query : public std::enable_shared_from_this<query> {
public:
    query(asio::io_context& ioc, udp::endpoint printer, std::chrono::milliseconds limit,
          std::function<void(std::optional<snmp::printerStatus>)> done)
        : sock_(ioc), timer_(ioc), printer_(printer), step_(limit / attempts), done_(std::move(done)) {
        oids_.assign(std::begin(snmp::statusObjects), std::end(snmp::statusObjects));
    }

    void start() {
        boost::system::error_code ec;
        sock_.open(udp::v4(), ec);
        if (ec) return end(std::nullopt);
        receive();
        attempt();
    }

private:
    void attempt() {
        if (ended_) return;
        if (tries_ == attempts) return end(std::nullopt);
        version_ = tries_ < attempts / 2 ? 1 : 0;
        ++tries_;
        send();
        timer_.expires_after(step_);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (!ec) self->attempt();
        });
    }

    void send() {
        id_ = nextId++ & 0x7fffffff;
        ids_.push_back(id_);
        auto msg = std::make_shared<std::vector<unsigned char>>(snmp::encodeGet(version_, id_, community, oids_));
        if (msg->empty()) return end(std::nullopt);
        sock_.async_send_to(asio::buffer(*msg), printer_,
                            [self = shared_from_this(), msg](const boost::system::error_code&, std::size_t) {});
    }

    void receive() {
        sock_.async_receive_from(asio::buffer(buf_), from_,
                                 [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                                     self->received(ec, n);
                                 });
    }

    void received(const boost::system::error_code& ec, std::size_t n) {
        if (ended_) return;
        // An ICMP "port unreachable" for an earlier datagram can fail a
        // receive (WSAECONNRESET on Windows; a refused receive where the
        // system reports it): not an answer, keep listening.
        if (ec && ec != asio::error::connection_refused && ec != asio::error::connection_reset) return;
        snmp::response r;
        bool ours = !ec && from_ == printer_ && snmp::decodeResponse(buf_.data(), n, r) &&
                    std::find(ids_.begin(), ids_.end(), r.requestId) != ids_.end();
        if (!ours) return receive();
        if (r.errorStatus == 2 && r.version == 0) {
            // A v1 agent that lacks an object answers noSuchName for the
            // whole request: ask again without that object.
            auto fewer = snmp::withoutObject(oids_, r.errorIndex);
            if (fewer.size() < oids_.size() && !fewer.empty()) {
                oids_ = std::move(fewer);
                version_ = 0;
                send();
                return receive();
            }
        }
        end(snmp::interpret(r.binds));
    }

    void end(std::optional<snmp::printerStatus> s) {
        if (ended_) return;
        ended_ = true;
        boost::system::error_code ignored;
        timer_.cancel();
        sock_.close(ignored);
        auto done = std::move(done_);
        done(std::move(s));
    }

    udp::socket sock_;
    asio::steady_timer timer_;
    udp::endpoint printer_;
    udp::endpoint from_;
    std::chrono::milliseconds step_;
    std::function<void(std::optional<snmp::printerStatus>)> done_;
    std::vector<std::string> oids_;
    std::vector<std::int32_t> ids_;
    std::array<unsigned char, 4096> buf_{};
    std::int32_t id_ = 0;
    int version_ = 1;
    int tries_ = 0;
    bool ended_ = false;
};

}  // namespace

void askStatus(const std::string& host, std::chrono::milliseconds limit,
               std::function<void(std::optional<snmp::printerStatus>)> done) {
    auto v4 = ipv4Of(host);
    snmpLoop* l = v4 ? loop() : nullptr;
    if (!l) return done(std::nullopt);
    udp::endpoint ep(asio::ip::address_v4(*v4), snmpPort);
    auto once = std::make_shared<std::function<void(std::optional<snmp::printerStatus>)>>(std::move(done));
    asio::post(l->ioc, [l, ep, limit, once] {
        try {
            std::make_shared<query>(l->ioc, ep, limit, [once](std::optional<snmp::printerStatus> s) {
                (*once)(std::move(s));
            })->start();
        } catch (const std::exception& e) {
            logLine(std::string("status: ") + e.what());
            (*once)(std::nullopt);
        }
    });
}

namespace {

// Hands out the hosts one by one to at most askersAtOnce queries.
struct askRound : std::enable_shared_from_this<askRound> {
    std::vector<std::string> hosts;
    std::chrono::milliseconds limit{};
    std::mutex mu;
    std::size_t next = 0;
    std::size_t open = 0;

    void more() {
        std::string host;
        {
            std::lock_guard lock(mu);
            if (next == hosts.size()) {
                if (open != 0 || ended) return;
                ended = true;
            } else {
                host = hosts[next++];
                ++open;
            }
        }
        if (host.empty()) return refresh();
        askStatus(host, limit, [self = shared_from_this(), host](std::optional<snmp::printerStatus> st) {
            rememberStatus(host, st);
            {
                std::lock_guard lock(self->mu);
                --self->open;
            }
            self->more();
        });
    }
    bool ended = false;
};

constexpr int askersAtOnce = 16;

}  // namespace

void askAll(const std::vector<std::string>& hosts, std::chrono::milliseconds limit) {
    if (hosts.empty()) return;
    auto round = std::make_shared<askRound>();
    round->hosts = hosts;
    round->limit = limit;
    for (int i = 0; i < askersAtOnce; ++i) round->more();
}

}  // namespace dorvel
