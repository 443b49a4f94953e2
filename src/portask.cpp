#include "portask.hpp"

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <memory>

#include "printer.hpp"

namespace dorvel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::string connectError(const boost::system::error_code& ec) {
    if (ec == asio::error::timed_out) return "timeout";
    if (ec == asio::error::connection_refused) return "refused";
    std::string text = ec.message();
    if (text.find("refused") != std::string::npos) return "refused";
    return text;
}

// Bytes that wait in the line before the request is sent are no answer to
// it: a printer behind a print server or a two-way port daemon leaves there
// what it said after the last connection closed (a late answer, a banner),
// and the daemon hands it to the next connection as soon as it opens. They
// are read and thrown away until the line has been quiet for settleQuiet, or
// for settleMost at the most, and only then is the request sent. Skipping
// bytes that are no answer is not enough: ESC/POS answers are single bytes
// that plain text matches too ("R", "2", "z").
constexpr auto settleQuiet = std::chrono::milliseconds(100);
constexpr auto settleMost = std::chrono::milliseconds(500);

// One ask: a single timer bounds the whole of it; when it fires the socket
// is closed and the answers read so far are the outcome.
class portAsk : public std::enable_shared_from_this<portAsk> {
public:
    portAsk(asio::io_context& ioc, portstatus::language lang, std::chrono::milliseconds timeout,
            std::function<void(portAnswer)> done)
        : socket_(ioc), timer_(ioc), settleTimer_(ioc), reader_(lang), request_(portstatus::request(lang)), timeout_(timeout),
          done_(std::move(done)) {}

    void start(const tcp::endpoint& ep) {
        timer_.expires_after(timeout_);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec) return;
            // Not connected, or still waiting for the line to be quiet: the
            // printer was never asked.
            if (!self->sent_) return self->end({std::nullopt, "timeout"});
            self->end(answerOf(self->reader_));
        });
        socket_.async_connect(ep, [self = shared_from_this()](const boost::system::error_code& ec) {
            if (!self->done_) return;
            if (ec) return self->end({std::nullopt, connectError(ec)});
            self->settleEnd_ = std::chrono::steady_clock::now() + settleMost;
            self->armSettle();
            self->settleRead();
        });
    }

private:
    void armSettle() {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(settleEnd_ - std::chrono::steady_clock::now());
        settleTimer_.expires_after(std::max(std::chrono::milliseconds(0), std::min(settleQuiet, left)));
        settleTimer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec || !self->done_ || !self->settling_) return;
            self->settling_ = false;
            boost::system::error_code ignored;
            self->socket_.cancel(ignored);
        });
    }

    void settleRead() {
        socket_.async_read_some(asio::buffer(buf_), [self = shared_from_this()](const boost::system::error_code& ec,
                                                                                 std::size_t) {
            if (!self->done_) return;
            if (!self->settling_) {
                // The line went quiet: this read was cancelled, or its bytes
                // came in the same moment and are as stale.
                if (ec && ec != asio::error::operation_aborted) return self->end({std::nullopt, "no status"});
                return self->send();
            }
            // Closed before it was asked.
            if (ec) return self->end({std::nullopt, "no status"});
            self->armSettle();
            self->settleRead();
        });
    }

    void send() {
        asio::async_write(socket_, asio::buffer(request_),
                          [self = shared_from_this()](const boost::system::error_code& e, std::size_t) {
                              if (!self->done_) return;
                              if (e) return self->end({std::nullopt, connectError(e)});
                              self->sent_ = true;
                              self->read();
                          });
    }

    void read() {
        socket_.async_read_some(asio::buffer(buf_), [self = shared_from_this()](const boost::system::error_code& ec,
                                                                                 std::size_t n) {
            if (!self->done_) return;
            self->reader_.feed(self->buf_.data(), n);
            if (self->reader_.complete() || ec) return self->end(answerOf(self->reader_));
            self->read();
        });
    }

    void end(portAnswer a) {
        if (!done_) return;
        boost::system::error_code ignored;
        timer_.cancel();
        settleTimer_.cancel();
        socket_.close(ignored);
        auto done = std::move(done_);
        done_ = nullptr;
        done(std::move(a));
    }

    tcp::socket socket_;
    asio::steady_timer timer_;
    asio::steady_timer settleTimer_;
    std::chrono::steady_clock::time_point settleEnd_;
    bool settling_ = true;
    portstatus::reader reader_;
    std::vector<unsigned char> request_;
    std::chrono::milliseconds timeout_;
    std::function<void(portAnswer)> done_;
    bool sent_ = false;  // the whole request was written
    std::array<unsigned char, 512> buf_{};
};

}  // namespace

portAnswer answerOf(const portstatus::reader& r) {
    if (auto st = portstatus::interpret(r)) return {std::move(st), {}};
    if (r.lang() == portstatus::language::zpl) return {portstatus::zplSilence(), {}};
    return {std::nullopt, "no status"};
}

void askPortAsync(asio::io_context& ioc, const std::string& host, portstatus::language lang,
                  std::chrono::milliseconds timeout, std::function<void(portAnswer)> done) {
    auto fail = [&](std::string error) {
        asio::post(ioc, [done = std::move(done), error = std::move(error)]() mutable {
            done({std::nullopt, std::move(error)});
        });
    };
    auto v4 = ipv4Of(host);
    if (!v4) return fail("no printer address");
    try {
        auto ask = std::make_shared<portAsk>(ioc, lang, timeout, done);
        ask->start(tcp::endpoint(asio::ip::address_v4(*v4), printerPort));
    } catch (const std::exception& e) {
        fail(e.what());
    }
}

}  // namespace dorvel
