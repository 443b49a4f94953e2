#include "portask.hpp"

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <memory>

#include "printer.hpp"

#ifndef _WIN32
#include <boost/asio/posix/stream_descriptor.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#endif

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
// The stream is a TCP socket (a network printer) or, on Linux, the device
// node of an installed printer's serial port: the same steps on either.
template <class Stream>
class portAsk : public std::enable_shared_from_this<portAsk<Stream>> {
public:
    portAsk(Stream stream, asio::io_context& ioc, portstatus::language lang, std::chrono::milliseconds timeout,
            std::function<void(portAnswer)> done)
        : socket_(std::move(stream)), timer_(ioc), settleTimer_(ioc), reader_(lang), request_(portstatus::request(lang)),
          timeout_(timeout), done_(std::move(done)) {}

    void start(const tcp::endpoint& ep) {
        startTimer();
        socket_.async_connect(ep, [self = this->shared_from_this()](const boost::system::error_code& ec) {
            if (!self->done_) return;
            if (ec) return self->end({std::nullopt, connectError(ec)});
            self->opened();
        });
    }

    // A stream open already (a device).
    void start() {
        startTimer();
        opened();
    }

private:
    void startTimer() {
        timer_.expires_after(timeout_);
        timer_.async_wait([self = this->shared_from_this()](const boost::system::error_code& ec) {
            if (ec) return;
            // Not connected, or still waiting for the line to be quiet: the
            // printer was never asked.
            if (!self->sent_) return self->end({std::nullopt, "timeout"});
            self->end(answerOf(self->reader_));
        });
    }

    void opened() {
        settleEnd_ = std::chrono::steady_clock::now() + settleMost;
        armSettle();
        settleRead();
    }

    void armSettle() {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(settleEnd_ - std::chrono::steady_clock::now());
        settleTimer_.expires_after(std::max(std::chrono::milliseconds(0), std::min(settleQuiet, left)));
        settleTimer_.async_wait([self = this->shared_from_this()](const boost::system::error_code& ec) {
            if (ec || !self->done_ || !self->settling_) return;
            self->settling_ = false;
            boost::system::error_code ignored;
            self->socket_.cancel(ignored);
        });
    }

    void settleRead() {
        socket_.async_read_some(asio::buffer(buf_), [self = this->shared_from_this()](const boost::system::error_code& ec,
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
                          [self = this->shared_from_this()](const boost::system::error_code& e, std::size_t) {
                              if (!self->done_) return;
                              if (e) return self->end({std::nullopt, connectError(e)});
                              self->sent_ = true;
                              self->read();
                          });
    }

    void read() {
        socket_.async_read_some(asio::buffer(buf_), [self = this->shared_from_this()](const boost::system::error_code& ec,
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

    Stream socket_;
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
        auto ask = std::make_shared<portAsk<tcp::socket>>(tcp::socket(ioc), ioc, lang, timeout, done);
        ask->start(tcp::endpoint(asio::ip::address_v4(*v4), printerPort));
    } catch (const std::exception& e) {
        fail(e.what());
    }
}

#ifndef _WIN32

namespace {

speed_t speedOf(unsigned baud) {
    switch (baud) {
        case 1200: return B1200;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        case 230400: return B230400;
        default: return B0;
    }
}

// Opens a printer's device node for reading and writing without waiting
// (no modem lines), in raw mode at the queue's speed, with what waits in
// its input thrown away; -1 with error set otherwise.
int openDevice(const std::string& path, unsigned baud, std::string& error) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = std::string("cannot open the printer's port: ") + std::strerror(errno);
        return -1;
    }
    // Only a terminal device (a serial port): never a disk, memory or any
    // other node a print system's configuration might name.
    struct stat st {};
    termios t{};
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || ::tcgetattr(fd, &t) != 0) {
        ::close(fd);
        error = "the printer's port is no serial device";
        return -1;
    }
    ::cfmakeraw(&t);
    t.c_cflag |= CREAD | CLOCAL;
    if (speed_t sp = speedOf(baud); sp != B0) {
        ::cfsetispeed(&t, sp);
        ::cfsetospeed(&t, sp);
    }
    ::tcsetattr(fd, TCSANOW, &t);
    ::tcflush(fd, TCIFLUSH);
    return fd;
}

}  // namespace

void askDeviceAsync(asio::io_context& ioc, const std::string& path, unsigned baud, portstatus::language lang,
                    std::chrono::milliseconds timeout, std::function<void(portAnswer)> done) {
    std::string error;
    int fd = openDevice(path, baud, error);
    if (fd < 0) {
        asio::post(ioc, [done = std::move(done), error = std::move(error)]() mutable { done({std::nullopt, error}); });
        return;
    }
    try {
        asio::posix::stream_descriptor dev(ioc, fd);
        auto ask = std::make_shared<portAsk<asio::posix::stream_descriptor>>(std::move(dev), ioc, lang, timeout, done);
        ask->start();
    } catch (const std::exception& e) {
        std::string text = e.what();
        asio::post(ioc, [done = std::move(done), text]() mutable { done({std::nullopt, text}); });
    }
}

#else

void askDeviceAsync(asio::io_context& ioc, const std::string&, unsigned, portstatus::language,
                    std::chrono::milliseconds, std::function<void(portAnswer)> done) {
    asio::post(ioc, [done = std::move(done)]() mutable { done({std::nullopt, "this printer's port cannot be asked"}); });
}

#endif

}  // namespace dorvel
