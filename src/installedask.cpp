#include "installedask.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "printer.hpp"
#include "spooler.hpp"

namespace dorvel {

namespace asio = boost::asio;

namespace {

// The spooler's answers may come late (a spooler that hangs, a ReadPrinter
// that waits out its port's time-out): the caller hears "timeout" at the
// limit, and this much later when the spooler itself reads the port.
constexpr auto spoolerReadGrace = std::chrono::milliseconds(500);

struct pendingAsk {
    explicit pendingAsk(asio::io_context& ioc) : guard(ioc) {}
    asio::steady_timer guard;
    std::function<void(portAnswer)> done;
    void answer(portAnswer a) {
        guard.cancel();
        if (auto d = std::exchange(done, nullptr)) d(std::move(a));
    }
    void bound(std::chrono::steady_clock::time_point at, std::shared_ptr<pendingAsk> self) {
        guard.expires_at(at);
        guard.async_wait([self](const boost::system::error_code& ec) {
            if (!ec) self->answer({std::nullopt, "timeout"});
        });
    }
};

}  // namespace

void askInstalledAsync(asio::io_context& ioc, const std::string& name, portstatus::language lang,
                       std::chrono::milliseconds timeout, std::function<void(portAnswer)> done) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    auto p = std::make_shared<pendingAsk>(ioc);
    p->done = std::move(done);
    p->bound(end, p);
    spooler::askTargetAsync(ioc, name, [&ioc, p, name, lang, end](spooler::askTarget t) {
        if (!p->done) return;  // the limit passed while the spooler was asked
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return p->answer({std::nullopt, "timeout"});
        auto answer = [p](portAnswer a) { p->answer(std::move(a)); };
        if (!t.error.empty()) return p->answer({std::nullopt, t.error});
        // The port's own ask ends within the limit and reads to its end (a
        // ZPL printer's silence is an answer): the guard waits no longer.
        if (!t.device.empty()) {
            p->guard.cancel();
            return askDeviceAsync(ioc, t.device, t.baud, lang, left, answer);
        }
        if (!t.host.empty()) {
            if (!privateHost(t.host)) return p->answer({std::nullopt, spooler::cannotAsk});
            p->guard.cancel();
            return askPortAsync(ioc, t.host, lang, left, answer);
        }
        if (t.throughSpooler) {
            p->bound(end + spoolerReadGrace, p);
            return spooler::spoolerAskAsync(ioc, name, lang, left, answer);
        }
        p->answer({std::nullopt, spooler::cannotAsk});
    });
}

}  // namespace dorvel
