#include "printer.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <algorithm>
#include <memory>

#include "platform.hpp"

namespace dorvel {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Dotted decimal: four numbers 0-255 without leading zeros.
bool parseV4(std::string_view s, unsigned char out[4]) {
    int part = 0;
    std::size_t i = 0;
    while (part < 4) {
        std::size_t start = i;
        unsigned value = 0;
        while (i < s.size() && isDigit(s[i]) && i - start < 3) value = value * 10 + unsigned(s[i++] - '0');
        std::size_t len = i - start;
        if (len == 0 || value > 255 || (len > 1 && s[start] == '0')) return false;
        out[part++] = static_cast<unsigned char>(value);
        if (part < 4) {
            if (i >= s.size() || s[i] != '.') return false;
            ++i;
        }
    }
    return i == s.size();
}

// The IPv6 text forms: groups of up to four hex digits, one "::" at most,
// and an optional dotted IPv4 tail. Zones are not accepted.
bool parseV6(std::string_view s, unsigned char out[16]) {
    unsigned char b[16] = {};
    int n = 0;          // bytes written
    int gap = -1;       // where "::" stands, in bytes
    std::size_t i = 0;
    if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
        gap = 0;
        i = 2;
        if (i == s.size()) { std::fill(out, out + 16, 0); return true; }
    } else if (!s.empty() && s[0] == ':') {
        return false;
    }
    while (i < s.size()) {
        // A dotted IPv4 tail fills the last four bytes.
        std::size_t dot = s.find('.', i);
        std::size_t colon = s.find(':', i);
        if (dot != std::string_view::npos && (colon == std::string_view::npos || dot < colon)) {
            if (n > 12) return false;
            if (!parseV4(s.substr(i), b + n)) return false;
            n += 4;
            i = s.size();
            break;
        }
        std::size_t start = i;
        unsigned value = 0;
        while (i < s.size() && hexValue(s[i]) >= 0 && i - start < 4) value = value * 16 + unsigned(hexValue(s[i++]));
        if (i == start || n > 14) return false;
        b[n++] = static_cast<unsigned char>(value >> 8);
        b[n++] = static_cast<unsigned char>(value);
        if (i == s.size()) break;
        if (s[i] != ':') return false;
        ++i;
        if (i < s.size() && s[i] == ':') {
            if (gap >= 0) return false;
            gap = n;
            ++i;
            if (i == s.size()) break;
        } else if (i == s.size()) {
            return false;  // a trailing single colon
        }
    }
    if (gap < 0) {
        if (n != 16) return false;
        std::copy(b, b + 16, out);
        return true;
    }
    if (n > 14) return false;  // "::" must stand for at least one group
    int tail = n - gap;
    std::fill(out, out + 16, 0);
    std::copy(b, b + gap, out);
    std::copy(b + gap, b + n, out + 16 - tail);
    return true;
}

std::string dotted(const unsigned char* b) {
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

// The IPv4 address an interface address stands for: itself, or the address
// inside an IPv4-mapped IPv6 one; nothing for other IPv6 addresses.
std::optional<std::array<unsigned char, 4>> ipv4OfAddress(const ifaceAddress& a) {
    if (!a.v6) return std::array<unsigned char, 4>{a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]};
    for (int i = 0; i < 10; ++i)
        if (a.bytes[i] != 0) return std::nullopt;
    if (a.bytes[10] != 0xFF || a.bytes[11] != 0xFF) return std::nullopt;
    return std::array<unsigned char, 4>{a.bytes[12], a.bytes[13], a.bytes[14], a.bytes[15]};
}

bool privateV4(const std::array<unsigned char, 4>& b) {
    return b[0] == 10 || (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168);
}

// The short reason the web app gets for a failed connection.
std::string why(const boost::system::error_code& ec) {
    if (ec == beast::error::timeout || ec == asio::error::timed_out) return "timeout";
    if (ec == asio::error::connection_refused) return "refused";
    std::string text = ec.message();
    if (text.find("refused") != std::string::npos) return "refused";
    return text;
}

}  // namespace

std::optional<std::array<unsigned char, 4>> ipv4Of(std::string_view host) {
    unsigned char b[16];
    if (parseV4(host, b)) return std::array<unsigned char, 4>{b[0], b[1], b[2], b[3]};
    if (host.find(':') == std::string_view::npos || !parseV6(host, b)) return std::nullopt;
    ifaceAddress a;
    a.v6 = true;
    std::copy(b, b + 16, a.bytes.begin());
    return ipv4OfAddress(a);
}

bool privateHost(std::string_view host) {
    auto b = ipv4Of(host);
    return b && privateV4(*b);
}

std::string printerKey(std::string_view host) {
    auto v4 = ipv4Of(host);
    return v4 ? dotted(v4->data()) : std::string(host);
}

bool jobAcknowledged(std::optional<std::uint64_t> unacknowledged, bool finSent) {
    // A system that cannot tell leaves the printer's close as the only sign.
    if (!unacknowledged) return true;
    // The FIN follows the last byte, and acknowledgements are cumulative: one
    // byte left after a half-close is the FIN itself.
    return *unacknowledged <= (finSent ? 1u : 0u);
}

milliseconds drainWait(std::size_t n) {
    return std::min(milliseconds(2000) + milliseconds(n / 30), milliseconds(10000));
}

namespace {

// One print connection on the caller's io_context: connect within the time
// limit, write the job with its own deadline, half-close, then drain what the
// printer sends back until it closes, resets or the drain wait passes. The
// job counts as printed only when the printer's TCP acknowledged all of it,
// asked of the socket before it is closed. done is called exactly once, from
// the io_context.
class printConnection : public printHandle, public std::enable_shared_from_this<printConnection> {
public:
    bool stopUnconnected(const std::string& error) override {
        if (reached_ || !done_) return false;
        end(error);
        return true;
    }

    printConnection(asio::io_context& ioc, jobData data, milliseconds timeout, sendDone done)
        : stream_(ioc), timer_(ioc), data_(std::move(data)), timeout_(timeout), done_(std::move(done)) {}

    void start(const tcp::endpoint& ep) {
        stream_.expires_after(timeout_);
        stream_.async_connect(ep, [self = shared_from_this()](const boost::system::error_code& ec) {
            self->connected(ec);
        });
    }

private:
    void connected(const boost::system::error_code& ec) {
        if (ec) return end(why(ec));
        reached_ = true;
        if (!data_) return end({});
        stream_.expires_after(timeout_);
        asio::async_write(stream_, asio::buffer(*data_),
                          [self = shared_from_this()](const boost::system::error_code& e, std::size_t) {
                              self->written(e);
                          });
    }

    void written(const boost::system::error_code& ec) {
        if (ec) return end(why(ec));
        boost::system::error_code shut;
        stream_.socket().shutdown(tcp::socket::shutdown_send, shut);
        finSent_ = !shut;
        // The drain has a timer of its own that cancels the read: the
        // stream's own deadline would close the socket, and the socket must
        // stay open to be asked what the printer acknowledged.
        stream_.expires_never();
        timer_.expires_after(drainWait(data_->size()));
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& e) {
            if (e) return;
            self->waitOver_ = true;
            boost::system::error_code ignored;
            self->stream_.socket().cancel(ignored);
        });
        drain();
    }

    // What the printer sends back is thrown away.
    void drain() {
        stream_.async_read_some(asio::buffer(sink_),
                                [self = shared_from_this()](const boost::system::error_code& e, std::size_t) {
                                    if (!e) return self->drain();
                                    self->drained(e);
                                });
    }

    // The printer closed (eof), reset the connection or failed otherwise, or
    // the drain wait passed (the read was cancelled).
    void drained(const boost::system::error_code& ec) {
        if (jobAcknowledged(unacknowledgedBytes(stream_.socket().native_handle()), finSent_)) return end({});
        if (waitOver_) return end("timeout");
        // The printer closed its side while its TCP still owes acknowledgements:
        // they may still come, until the drain wait passes.
        if (ec == asio::error::eof) return recheck();
        end(why(ec));
    }

    void recheck() {
        if (jobAcknowledged(unacknowledgedBytes(stream_.socket().native_handle()), finSent_)) return end({});
        if (waitOver_) return end("timeout");
        auto poll = std::make_shared<asio::steady_timer>(stream_.get_executor(), milliseconds(20));
        poll->async_wait([self = shared_from_this(), poll](const boost::system::error_code&) { self->recheck(); });
    }

    // An empty error is success.
    void end(std::string error) {
        if (!done_) return;
        boost::system::error_code ignored;
        timer_.cancel();
        stream_.socket().close(ignored);
        result r;
        r.ok = error.empty();
        r.error = std::move(error);
        r.reached = reached_;
        auto done = std::move(done_);
        done_ = nullptr;
        done(std::move(r));
    }

    beast::tcp_stream stream_;
    asio::steady_timer timer_;  // the drain wait
    jobData data_;
    milliseconds timeout_;
    sendDone done_;
    bool reached_ = false;   // connected: some of the data may be at the printer
    bool finSent_ = false;   // the half-close went out after the data
    bool waitOver_ = false;  // the drain wait passed
    std::array<char, 4096> sink_{};
};

}  // namespace

std::shared_ptr<printHandle> sendAsync(asio::io_context& ioc, const std::string& host, jobData data,
                                       milliseconds timeout, sendDone done) {
    // Only literal addresses are ever dialled; the IPv4-mapped form is dialled
    // as the IPv4 address it stands for.
    auto v4 = ipv4Of(host);
    if (!v4) {
        result r;
        r.error = "no printer address";
        asio::post(ioc, [done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
        return nullptr;
    }
    try {
        auto conn = std::make_shared<printConnection>(ioc, std::move(data), timeout, done);
        conn->start(tcp::endpoint(asio::ip::address_v4(*v4), printerPort));
        return conn;
    } catch (const std::exception& e) {
        result r;
        r.error = e.what();
        asio::post(ioc, [done = std::move(done), r = std::move(r)]() mutable { done(std::move(r)); });
        return nullptr;
    }
}

bool ipLess(std::string_view a, std::string_view b) {
    auto x = ipv4Of(a);
    auto y = ipv4Of(b);
    if (!x || !y) return a < b;
    return *x < *y;
}

ownNets ownNetworks() { return ownNetworksFrom(interfaces()); }

ownNets ownNetworksFrom(const std::vector<netInterface>& list) {
    ownNets nets;
    for (const auto& nif : list) {
        if (!nif.up || nif.loopback) continue;
        for (const auto& addr : nif.addresses) {
            auto v4 = ipv4OfAddress(addr);
            if (!v4) continue;
            std::string text = dotted(v4->data());
            nets.own.insert(text);
            if (!privateV4(*v4)) continue;
            std::string prefix = text.substr(0, text.rfind('.'));
            if (std::find(nets.prefixes.begin(), nets.prefixes.end(), prefix) == nets.prefixes.end())
                nets.prefixes.push_back(prefix);
        }
    }
    return nets;
}

namespace {

// One search: the hosts are handed out one at a time, block by block and
// .1 to .254, to scanWorkers chains of connection attempts on the caller's
// io_context, so at most that many attempts are in flight and no list of all
// candidates is built. Each attempt holds the scanner; the last chain to end
// hands over the hosts found.
class scanner : public std::enable_shared_from_this<scanner> {
public:
    scanner(asio::io_context& ioc, const ownNets& nets, milliseconds timeout,
            std::function<void(std::vector<std::string>)> done)
        : ioc_(ioc), nets_(nets), timeout_(timeout), done_(std::move(done)) {
        if (nets_.ranges.empty()) return;
        for (const auto& p : nets_.prefixes)
            if (auto v4 = ipv4Of(p + ".0")) ownBlocks_.push_back(ipv4Block{number(*v4), 24});
        for (const auto& a : nets_.own)
            if (auto v4 = ipv4Of(a)) ownAddresses_.push_back(number(*v4));
    }

    void start() {
        chains_ = scanWorkers;
        for (int i = 0; i < scanWorkers; ++i) work();
    }

private:
    // The producer: the next host to try, or nothing when the blocks are done.
    std::optional<std::array<unsigned char, 4>> next() {
        while (block_ < nets_.prefixes.size()) {
            if (++host_ > 254) {
                ++block_;
                host_ = 0;
                continue;
            }
            std::string h = nets_.prefixes[block_] + "." + std::to_string(host_);
            if (nets_.own.count(h)) continue;
            if (auto v4 = ipv4Of(h)) return v4;
        }
        return nextInRanges();
    }

    static std::uint32_t number(const std::array<unsigned char, 4>& b) {
        return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
    }

    // After the own blocks: each range's addresses but its first and last,
    // in order, without those tried already or the laptop's own.
    std::optional<std::array<unsigned char, 4>> nextInRanges() {
        while (range_ < nets_.ranges.size()) {
            const ipv4Block& r = nets_.ranges[range_];
            if (++offset_ >= r.size() - 1) {
                ++range_;
                offset_ = 0;
                continue;
            }
            std::uint32_t a = r.first + static_cast<std::uint32_t>(offset_);
            auto holds = [a](const ipv4Block& b) { return b.contains(a); };
            if (std::any_of(ownBlocks_.begin(), ownBlocks_.end(), holds) ||
                std::any_of(nets_.ranges.begin(), nets_.ranges.begin() + range_, holds) ||
                std::find(ownAddresses_.begin(), ownAddresses_.end(), a) != ownAddresses_.end())
                continue;
            return std::array<unsigned char, 4>{static_cast<unsigned char>(a >> 24),
                                                static_cast<unsigned char>(a >> 16),
                                                static_cast<unsigned char>(a >> 8), static_cast<unsigned char>(a)};
        }
        return std::nullopt;
    }

    void work() {
        auto v4 = next();
        if (!v4) return chainEnded();
        auto stream = std::make_shared<beast::tcp_stream>(ioc_);
        stream->expires_after(timeout_);
        stream->async_connect(tcp::endpoint(asio::ip::address_v4(*v4), printerPort),
                              [self = shared_from_this(), stream, v4](const boost::system::error_code& ec) {
                                  if (!ec) {
                                      boost::system::error_code ignored;
                                      stream->socket().close(ignored);
                                      self->found_.push_back(dotted(v4->data()));
                                  }
                                  self->work();
                              });
    }

    void chainEnded() {
        if (--chains_ != 0) return;
        std::sort(found_.begin(), found_.end(),
                  [](const std::string& a, const std::string& b) { return ipLess(a, b); });
        auto done = std::move(done_);
        done(std::move(found_));
    }

    asio::io_context& ioc_;
    ownNets nets_;
    milliseconds timeout_;
    std::function<void(std::vector<std::string>)> done_;
    std::size_t block_ = 0;
    int host_ = 0;
    std::size_t range_ = 0;      // the range being handed out, after the blocks
    std::uint64_t offset_ = 0;   // the last address handed out in it
    std::vector<ipv4Block> ownBlocks_;        // the own /24s, with ranges only
    std::vector<std::uint32_t> ownAddresses_;
    int chains_ = 0;
    std::vector<std::string> found_;
};

}  // namespace

void findAsync(asio::io_context& ioc, const ownNets& nets, milliseconds timeout,
               std::function<void(std::vector<std::string>)> done) {
    // done always runs from the loop, never inside this call.
    try {
        auto s = std::make_shared<scanner>(ioc, nets, timeout, std::move(done));
        asio::post(ioc, [s] { s->start(); });
    } catch (const std::exception&) {
        // Nothing could be set up (out of memory): nothing was found. done
        // was moved into the scanner only if make_shared succeeded.
    }
}

std::vector<std::string> findIn(const ownNets& nets, milliseconds timeout) {
    std::vector<std::string> found;
    try {
        asio::io_context ioc(1);
        findAsync(ioc, nets, timeout, [&](std::vector<std::string> hosts) { found = std::move(hosts); });
        ioc.run();
    } catch (const std::exception&) {
        return {};
    }
    return found;
}

}  // namespace dorvel
