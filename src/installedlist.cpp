/*
 * Keeps a copy of the spooler's installed printers for the tray, filled by a refresher that
 * reschedules itself on ioc. Each listing arms the next timer only after its answer arrives, so
 * listings never overlap. The list lives in shown under shownMu, and setInstalledShown calls
 * refresh() only when the new list differs.
 */
#include "installedlist.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <mutex>

#include "state.hpp"

namespace dorvel {

namespace asio = boost::asio;

namespace {

std::mutex shownMu;  // after stateMu in the lock order; held for copies only
std::vector<spooler::installed> shown;

// Order matters, and only name, default flag, state and problems are compared, so a change
// elsewhere never triggers a redraw.
bool same(const std::vector<spooler::installed>& a, const std::vector<spooler::installed>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].name != b[i].name || a[i].isDefault != b[i].isDefault || a[i].state != b[i].state ||
            a[i].problems != b[i].problems)
            return false;
    return true;
}

struct refresher : std::enable_shared_from_this<refresher> {
    refresher(asio::io_context& ioc, std::function<bool()> stop) : ioc(ioc), timer(ioc), stop(std::move(stop)) {}
    asio::io_context& ioc;
    asio::steady_timer timer;
    std::function<bool()> stop;

    void list() {
        if (stop()) return;
        spooler::listAsync(ioc, [self = shared_from_this()](spooler::listing l) {
            if (l.ok) setInstalledShown(std::move(l.printers));
            // Rescheduled whatever the result, so a failed listing keeps the old list.
            self->later();
        });
    }
    void later(std::chrono::steady_clock::duration after = installedRefreshEvery) {
        if (stop()) return;
        timer.expires_after(after);
        timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (!ec) self->list();
        });
    }
};

}  // namespace

void keepInstalledFresh(asio::io_context& ioc, std::function<bool()> stop) {
    // The temporary pointer is dropped here; the captured self in each pending handler is what
    // keeps the refresher alive.
    std::make_shared<refresher>(ioc, std::move(stop))->later(installedFirstAfter);
}

std::vector<spooler::installed> installedShown() {
    std::lock_guard lock(shownMu);
    return shown;
}

void setInstalledShown(std::vector<spooler::installed> printers) {
    {
        std::lock_guard lock(shownMu);
        if (same(shown, printers)) return;
        shown = std::move(printers);
    }
    // Called after shownMu is released, so refresh() never runs under this lock.
    refresh();
}

}  // namespace dorvel
