/*
 * Asks multicast DNS (DNS-SD) on the machine's own private IPv4 addresses for printers and gives
 * back a name and model for each printer address it learns. lookNames posts a looker onto the
 * io_context; the looker opens one UDP socket per usable own address and sends three rounds of
 * questions. Each round asks for the pointers of every printing service plus whatever
 * dnssdBook::missing still lacks. Every accepted answer goes into one dnssdBook, which links
 * services to instances, instances to their SRV host and TXT strings, and hosts to addresses.
 * After the last round, byAddress turns the book into the map handed once to done.
 */
#include "mdns.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <optional>
#include <set>

#include "common.hpp"
#include "printer.hpp"
#include "snmp.hpp"
#include "snmpclient.hpp"

namespace dorvel {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

constexpr unsigned short mdnsPort = 5353;
constexpr std::size_t maxAddressesPerHost = 8;

dns::name serviceName(const std::string& service) { return {service, "_tcp", "local"}; }

std::string dottedV4(const std::array<unsigned char, 4>& b) {
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

}  // namespace

// Tries ty, then product, then usb_MDL, each passed through snmp::cleanName. A key whose cleaned
// value is empty falls through to the next one, but usb_MDL is returned even when empty. For
// example, "product=(HP LaserJet Pro M404dn)" with no ty gives cleanName("HP LaserJet Pro
// M404dn").
std::string modelOf(const std::vector<std::string>& txt) {
    // key=value strings; keys compare without case, the first of a key counts.
    auto value = [&](std::string_view k) -> std::optional<std::string> {
        for (const auto& s : txt) {
            auto eq = s.find('=');
            if (eq == std::string::npos) continue;
            // An entry without '=' is skipped, and the first entry with the key wins even if a
            // later one would clean to a better name.
            if (equalFold(std::string_view(s).substr(0, eq), k)) return s.substr(eq + 1);
        }
        return std::nullopt;
    };
    if (auto ty = value("ty")) {
        std::string m = snmp::cleanName(*ty);
        if (!m.empty()) return m;
    }
    if (auto product = value("product")) {
        // "(HP LaserJet Pro M404dn)": the parentheses are the form's, not the name's.
        std::string_view p = *product;
        if (p.size() >= 2 && p.front() == '(' && p.back() == ')') p = p.substr(1, p.size() - 2);
        std::string m = snmp::cleanName(p);
        if (!m.empty()) return m;
    }
    if (auto mdl = value("usb_MDL")) return snmp::cleanName(*mdl);
    return {};
}

void dnssdBook::add(const dns::message& m) {
    // Pointers first, then the records of the instances, then the addresses
    // of their hosts: a message may hold them in any order.
    for (const auto& r : m.records) {
        // Only pointers owned by a three-label name such as service, "_tcp", "local" can name a
        // printing service.
        if (r.rtype != dns::type::ptr || r.owner.size() != 3) continue;
        int service = -1;
        // The matched index also ranks services in byAddress, where a lower index wins.
        for (std::size_t i = 0; i < printingServices.size(); ++i)
            if (dns::key(r.owner) == dns::key(serviceName(printingServices[i]))) service = static_cast<int>(i);
        if (service < 0) continue;
        // The instance is one label in front of the service's name.
        if (r.target.size() != 4 || dns::key({r.target.begin() + 1, r.target.end()}) != dns::key(r.owner)) continue;
        std::string k = dns::key(r.target);
        bool known = false;
        for (const auto& in : instances_) known = known || dns::key(in.full) == k;
        // Duplicates are skipped, and the book never holds more than maxEntries instances whatever
        // a network sends.
        if (known || instances_.size() >= maxEntries) continue;
        instance in;
        in.full = r.target;
        in.service = service;
        instances_.push_back(std::move(in));
    }
    for (const auto& r : m.records) {
        if (r.rtype != dns::type::srv && r.rtype != dns::type::txt) continue;
        std::string k = dns::key(r.owner);
        for (auto& in : instances_) {
            if (dns::key(in.full) != k) continue;
            // Only the first SRV and the first TXT of an instance are kept, so a later answer
            // cannot replace them. A host past maxEntries gets no hosts_ entry, so it is never
            // asked for an address and byAddress skips it.
            if (r.rtype == dns::type::srv && !in.hasSrv && !r.target.empty()) {
                in.hasSrv = true;
                in.targetName = r.target;
                in.target = dns::key(r.target);
                if (hosts_.size() < maxEntries) hosts_.try_emplace(in.target);
            } else if (r.rtype == dns::type::txt && !in.hasTxt) {
                in.hasTxt = true;
                in.txt = r.strings;
            }
        }
    }
    for (const auto& r : m.records) {
        if (r.rtype != dns::type::a) continue;
        auto it = hosts_.find(dns::key(r.owner));
        if (it == hosts_.end()) continue;
        std::string addr = dottedV4(r.v4);
        // Addresses are kept only for hosts named by some SRV. They must be private, are stored
        // once each, and at most 8 are kept per host.
        if (!privateHost(addr) || it->second.size() >= maxAddressesPerHost) continue;
        if (std::find(it->second.begin(), it->second.end(), addr) == it->second.end()) it->second.push_back(addr);
    }
}

// Asks for the SRV and TXT that an instance still lacks, then an A for each host that still has no
// address. The whole list is capped at maxEntries questions.
std::vector<dns::question> dnssdBook::missing() const {
    std::vector<dns::question> qs;
    auto ask = [&](const dns::name& n, std::uint16_t t) {
        if (qs.size() < maxEntries) qs.push_back({n, t});
    };
    for (const auto& in : instances_) {
        if (!in.hasSrv) ask(in.full, dns::type::srv);
        if (!in.hasTxt) ask(in.full, dns::type::txt);
    }
    std::set<std::string> asked;
    for (const auto& in : instances_) {
        // The set makes sure several instances on one host give a single A question.
        if (!in.hasSrv || !asked.insert(in.target).second) continue;
        auto it = hosts_.find(in.target);
        if (it != hosts_.end() && it->second.empty()) ask(in.targetName, dns::type::a);
    }
    return qs;
}

std::map<std::string, dnssdName> dnssdBook::byAddress() const {
    std::map<std::string, std::pair<int, dnssdName>> best;
    for (const auto& in : instances_) {
        if (!in.hasSrv) continue;
        auto it = hosts_.find(in.target);
        if (it == hosts_.end()) continue;
        // The name is the instance's first label, cleaned. An instance with neither a name nor a
        // model adds nothing.
        dnssdName n{snmp::cleanName(in.full.front()), modelOf(in.txt)};
        if (n.name.empty() && n.model.empty()) continue;
        for (const auto& addr : it->second) {
            auto [b, fresh] = best.try_emplace(addr, in.service, n);
            // When instances share an address, the lowest service index wins; on a tie the first
            // instance seen stays.
            if (!fresh && in.service < b->second.first) b->second = {in.service, n};
        }
    }
    std::map<std::string, dnssdName> out;
    for (auto& [addr, v] : best) out.emplace(addr, std::move(v.second));
    return out;
}

// A reply counts only when it is a response with rcode 0, comes from port 5353 and a private
// address, and carries the id this socket sent.
bool answersQuery(const std::string& fromAddress, unsigned short fromPort, const dns::message& m,
                  std::uint16_t id) {
    return fromPort == mdnsPort && privateHost(fromAddress) && m.response && m.id == id && m.rcode == 0;
}

namespace {

// One round of questions on every own address, ending after its limit.
class looker : public std::enable_shared_from_this<looker> {
public:
    // The limit is split over the rounds; for example, 3000 ms gives a step of 1000 ms. The end
    // comes after rounds steps, about the whole limit.
    looker(asio::io_context& ioc, std::chrono::milliseconds limit,
           std::function<void(std::map<std::string, dnssdName>)> done)
        : ioc_(ioc), timer_(ioc), step_(limit / rounds), done_(std::move(done)) {}

    void start(const std::vector<std::string>& own) {
        for (const auto& a : own) {
            auto v4 = ipv4Of(a);
            // Addresses that are not IPv4 or not private are skipped, as is any address past 16
            // sockets.
            if (!v4 || !privateHost(a) || asks_.size() >= maxSockets) continue;
            auto ask = std::make_unique<asker>(ioc_);
            boost::system::error_code ec;
            asio::ip::address_v4 local(*v4);
            ask->sock.open(udp::v4(), ec);
            // Bound to the address, on a port the system picks; the
            // multicast leaves by that address's interface only.
            if (!ec) ask->sock.bind(udp::endpoint(local, 0), ec);
            if (!ec) ask->sock.set_option(asio::ip::multicast::outbound_interface(local), ec);
            if (!ec) ask->sock.set_option(asio::ip::multicast::hops(255), ec);
            if (!ec) ask->sock.set_option(asio::ip::multicast::enable_loopback(false), ec);
            // A socket that fails any step is dropped; its unique_ptr closes it.
            if (ec) continue;
            try {
                ask->id = static_cast<std::uint16_t>(newRequestId());
            } catch (const std::exception&) {
                // A guessable id would let any device answer: nothing asked.
                continue;
            }
            asks_.push_back(std::move(ask));
        }
        // Receiving starts before the first send so that early replies are not missed.
        for (std::size_t i = 0; i < asks_.size(); ++i) receive(i);
        round();
    }

private:
    struct asker {
        explicit asker(asio::io_context& ioc) : sock(ioc) {}
        udp::socket sock;
        std::uint16_t id = 0;
        udp::endpoint from;
        std::array<unsigned char, 9000> buf{};
    };

    void round() {
        if (ended_) return;
        // With no socket, done is called at once with an empty map.
        if (sent_ == rounds || asks_.empty()) return end();
        ++sent_;
        std::vector<dns::question> qs;
        for (const auto& s : printingServices) qs.push_back({serviceName(s), dns::type::ptr});
        auto more = book_.missing();
        qs.insert(qs.end(), more.begin(), more.end());
        for (auto& a : asks_) {
            // More than one datagram when the questions do not fit in one.
            std::size_t at = 0;
            while (at < qs.size()) {
                std::vector<dns::question> part;
                auto msg = std::make_shared<dns::bytes>();
                std::size_t n = 0;
                // The part grows one question at a time and is re-encoded each time. The question
                // count in header bytes 4 and 5 falls short when the last question did not fit, so
                // the previous encoding is sent.
                while (at + n < qs.size()) {
                    part.push_back(qs[at + n]);
                    auto m = dns::encodeQuery(a->id, part);
                    if (m.size() < 12 || (m[4] << 8 | m[5]) != static_cast<int>(part.size())) break;
                    *msg = std::move(m);
                    ++n;
                }
                // When even one question alone does not fit, the rest of this socket's questions
                // are skipped for the round.
                if (n == 0) break;  // a name that cannot be asked
                at += n;
                // The handler holds msg so the buffer outlives the send, and holds self so the
                // looker does too. Send errors are ignored.
                a->sock.async_send_to(asio::buffer(*msg), udp::endpoint(group(), mdnsPort),
                                      [self = shared_from_this(), msg](const boost::system::error_code&, std::size_t) {});
            }
        }
        timer_.expires_after(step_);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            // The cancel in end makes the wait fail, so no round follows the end.
            if (!ec) self->round();
        });
    }

    static asio::ip::address_v4 group() { return asio::ip::make_address_v4("224.0.0.251"); }

    void receive(std::size_t i) {
        auto& a = *asks_[i];
        a.sock.async_receive_from(asio::buffer(a.buf), a.from,
                                  [self = shared_from_this(), i](const boost::system::error_code& ec, std::size_t n) {
                                      self->received(i, ec, n);
                                  });
    }

    void received(std::size_t i, const boost::system::error_code& ec, std::size_t n) {
        if (ended_) return;
        // Closing the sockets in end aborts the pending receive, which is not started again.
        if (ec == asio::error::operation_aborted) return;
        auto& a = *asks_[i];
        dns::message m;
        if (!ec && a.from.address().is_v4() && dns::decode(a.buf.data(), n, m) &&
            answersQuery(a.from.address().to_string(), a.from.port(), m, a.id))
            book_.add(m);
        // Anything else (a refused port's ICMP, a datagram too large, a
        // stranger's) is dropped and the socket listens on.
        receive(i);
    }

    // Moving done_ out before the call, together with ended_, means done runs at most once.
    void end() {
        if (ended_) return;
        ended_ = true;
        timer_.cancel();
        boost::system::error_code ignored;
        for (auto& a : asks_) a->sock.close(ignored);
        auto done = std::move(done_);
        done(book_.byAddress());
    }

    static constexpr int rounds = 3;
    static constexpr std::size_t maxSockets = 16;
    asio::io_context& ioc_;
    asio::steady_timer timer_;
    std::chrono::milliseconds step_;
    std::function<void(std::map<std::string, dnssdName>)> done_;
    std::vector<std::unique_ptr<asker>> asks_;
    dnssdBook book_;
    int sent_ = 0;
    bool ended_ = false;
};

}  // namespace

// Start is posted so it runs on the io_context's thread. If creating the looker throws, nothing is
// posted and done is never called.
void lookNames(asio::io_context& ioc, const std::vector<std::string>& ownAddresses, std::chrono::milliseconds limit,
               std::function<void(std::map<std::string, dnssdName>)> done) {
    try {
        auto l = std::make_shared<looker>(ioc, limit, std::move(done));
        asio::post(ioc, [l, own = ownAddresses] { l->start(own); });
    } catch (const std::exception&) {
        // Out of memory before anything was asked: no names.
    }
}

}  // namespace dorvel
