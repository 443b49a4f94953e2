#include "snmpclient.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>
#include <random>

#include "printer.hpp"

namespace dorvel {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

constexpr unsigned short snmpPort = 161;
constexpr const char* community = "public";
// v2c, v2c again, v1, v1 again: each gets a quarter of the time limit.
constexpr int attempts = 4;

class query : public std::enable_shared_from_this<query> {
public:
    query(asio::io_context& ioc, udp::endpoint printer, std::chrono::milliseconds limit,
          std::function<void(std::optional<snmp::printerStatus>)> done)
        : sock_(ioc), timer_(ioc), printer_(printer), check_(printer), step_(limit / attempts), done_(std::move(done)) {
        oids_.assign(std::begin(snmp::statusObjects), std::end(snmp::statusObjects));
    }

    void start() {
        boost::system::error_code ec;
        // A socket of its own on a port the system picks, bound before the
        // first receive: a device that saw an earlier query's port learns
        // nothing about this one's.
        sock_.open(udp::v4(), ec);
        if (!ec) sock_.bind(udp::endpoint(udp::v4(), 0), ec);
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
        std::int32_t id = 0;
        try {
            id = newRequestId();
        } catch (const std::exception&) {
            // No random source: a guessable id would let any device answer
            // for the printer, so nothing is asked.
            return end(std::nullopt);
        }
        auto msg = std::make_shared<std::vector<unsigned char>>(snmp::encodeGet(version_, id, community, oids_));
        if (msg->empty()) return end(std::nullopt);
        check_.sent(id, oids_);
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
        // system reports it): not an answer, keep listening. So is a datagram
        // larger than the buffer (an error of its own on Windows).
        if (ec && ec != asio::error::connection_refused && ec != asio::error::connection_reset &&
            ec != asio::error::message_size)
            return;
        // Whatever answerCheck refuses is dropped, and the query waits on
        // for the real answer until its time runs out: a flood of forged
        // datagrams costs a read each and cuts nothing off.
        snmp::response r;
        bool ours = !ec && check_.accept(from_, buf_.data(), n, r);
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
    answerCheck check_;
    std::chrono::milliseconds step_;
    std::function<void(std::optional<snmp::printerStatus>)> done_;
    std::vector<std::string> oids_;
    std::array<unsigned char, 4096> buf_{};
    int version_ = 1;
    int tries_ = 0;
    bool ended_ = false;
};

}  // namespace

std::int32_t newRequestId() {
    // The system's random source, not a generator seeded from it: a printer
    // that is asked often sees many ids, and must not be able to work out
    // the next ones from them. One draw per request costs nothing next to
    // the datagram. Named rather than the default, which takes the CPU's
    // RDSEED where it has one: under some hypervisors that gives the same
    // number twice in a row now and then.
    static std::mutex mu;
    std::lock_guard lock(mu);
#ifdef _WIN32
    static std::random_device source("rand_s");  // RtlGenRandom
#else
    static std::random_device source("getentropy");  // the kernel's getrandom
#endif
    // 1 to 2^31 - 1: SNMP's request-id is an INTEGER, and these stay positive.
    return static_cast<std::int32_t>(source() % 0x7fffffffu + 1);
}

void answerCheck::sent(std::int32_t requestId, std::vector<std::string> oids) {
    if (sent_.size() == maxRequests) sent_.erase(sent_.begin());
    sent_.push_back({requestId, std::move(oids)});
}

bool answerCheck::accept(const udp::endpoint& from, const unsigned char* data, std::size_t n,
                         snmp::response& out) const {
    if (from != printer_) return false;  // the address and port 161 asked
    snmp::response r;
    if (!snmp::decodeResponse(data, n, r)) return false;
    for (const auto& q : sent_) {
        if (q.id != r.requestId || r.binds.size() != q.oids.size()) continue;
        bool same = true;
        for (std::size_t i = 0; same && i < q.oids.size(); ++i) same = r.binds[i].oid == q.oids[i];
        if (!same) continue;
        out = std::move(r);
        return true;
    }
    return false;
}

void askStatus(asio::io_context& ioc, const std::string& host, std::chrono::milliseconds limit,
               std::function<void(std::optional<snmp::printerStatus>)> done) {
    auto v4 = ipv4Of(host);
    try {
        if (!v4) {
            asio::post(ioc, [done = std::move(done)] { done(std::nullopt); });
            return;
        }
        udp::endpoint ep(asio::ip::address_v4(*v4), snmpPort);
        // Started from the loop, so that done never runs inside this call.
        auto q = std::make_shared<query>(ioc, ep, limit, std::move(done));
        asio::post(ioc, [q] { q->start(); });
    } catch (const std::exception&) {
        // Out of memory before anything was asked: no status, and nothing
        // left that could report it.
    }
}

namespace {

constexpr std::size_t askersAtOnce = 16;

// Hands out the hosts one by one to at most askersAtOnce queries, all on the
// caller's loop.
struct askRound : std::enable_shared_from_this<askRound> {
    asio::io_context& ioc;
    std::vector<std::string> hosts;
    std::chrono::milliseconds limit{};
    std::function<void(const std::string&, const std::optional<snmp::printerStatus>&)> each;
    std::function<void()> done;
    std::size_t next = 0;
    std::size_t open = 0;

    explicit askRound(asio::io_context& c) : ioc(c) {}

    void more() {
        if (next == hosts.size()) {
            if (open == 0 && done) {
                auto d = std::move(done);
                done = nullptr;
                d();
            }
            return;
        }
        const std::string& host = hosts[next++];
        ++open;
        askStatus(ioc, host, limit, [self = shared_from_this(), host](std::optional<snmp::printerStatus> st) {
            --self->open;
            self->each(host, st);
            self->more();
        });
    }
};

}  // namespace

void askAll(asio::io_context& ioc, const std::vector<std::string>& hosts, std::chrono::milliseconds limit,
            std::function<void(const std::string& host, const std::optional<snmp::printerStatus>& status)> each,
            std::function<void()> done) {
    try {
        auto round = std::make_shared<askRound>(ioc);
        round->hosts = hosts;
        round->limit = limit;
        round->each = std::move(each);
        round->done = std::move(done);
        asio::post(ioc, [round] {
            if (round->hosts.empty()) return round->more();
            for (std::size_t i = 0; i < askersAtOnce && i < round->hosts.size(); ++i) round->more();
        });
    } catch (const std::exception&) {
    }
}

}  // namespace dorvel
