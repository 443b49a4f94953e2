// The bridge's connections: accepting within the connection cap, reading a
// request (header, body, time-outs, the room bodies take), handing it to the
// calls, and writing the answer. The listener, serve and the fuzzer's
// connection loop are here too.
//
// One io_context, run by the thread that calls serve, serves every
// connection asynchronously: a connection costs one socket and a small
// object, never a thread. The calls (prints, probes, searches, status
// queries) run on the same loop. Everything a caller can make the helper
// hold is bounded below.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <deque>
#include <list>
#include <optional>

#include "bridge.hpp"
#include "log.hpp"
#include "platform.hpp"
#include "server.hpp"

namespace dorvel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

namespace {

// A request body: 12 MiB of print data in base64 with the JSON around it.
constexpr std::uint64_t bodyLimit = 16 * 1024 * 1024;
// A request header: far above what a browser sends to a loopback service (no
// cookies), small enough that hundreds of them are harmless.
constexpr std::size_t headerLimit = 16 * 1024;
// The most one connection buffers before a body: a header, or a chunk-size
// line with its extensions, or a chunked body's trailer section must fit in
// it; whatever does not fit ends the request. Body data passes through it in
// pieces of readPiece.
constexpr std::size_t readBufferLimit = 256 * 1024;
// Large enough that a 16 MiB body takes a few hundred reads, not tens of
// thousands.
constexpr std::size_t readPiece = 64 * 1024;
// What a connection reads while it waits for a request: a browser's whole
// request header usually fits, and 512 idle connections hold 512 KiB.
constexpr std::size_t idleRead = 1024;
// Open connections. A browser opens at most six to one host and the web app's
// pages a few dozen; 512 leaves room for many tabs and keeps the descriptors
// well inside the usual limit of 1,024 per process. At the cap the
// connection idle the longest makes room for a new one; with none idle the
// listener waits.
constexpr std::size_t maxConnections = 512;
// A new connection that has sent nothing yet is idle (may be closed for a
// newcomer) only after this long: a caller that connects and sends at once
// is never closed before its first request is read.
constexpr auto newcomerGrace = milliseconds(200);
// Request bodies in flight, all connections together: four of the largest
// jobs at once. A body with a length takes room for it when its reading
// starts, a chunked body in steps as it arrives; a body that does not fit
// waits for room, within its body time-out, instead of taking memory: 256
// callers sending 16 MiB each cost 64 MiB, not 4 GiB.
constexpr std::uint64_t bodyBudget = 64 * 1024 * 1024;
// Bodies with a Content-Length of at most this size are small: they may use
// the whole budget, while large and chunked ones together stay below it by
// smallReserve, so that a receipt is never starved by large uploads.
constexpr std::uint64_t smallBody = 1024 * 1024;
constexpr std::uint64_t smallReserve = 8 * 1024 * 1024;
// The step in which a chunked body takes room as it arrives.
constexpr std::uint64_t budgetStep = 1024 * 1024;
// A chunked body's bytes on the wire (sizes, extensions and trailers
// included): twice the body limit, so that framing cannot keep a connection
// reading for ever behind a small payload.
constexpr std::uint64_t wireLimit = 2 * bodyLimit;
constexpr auto headerTimeout = std::chrono::seconds(10);
// The body and the answer are bounded too, so that no caller can hold a
// connection for ever.
constexpr auto bodyTimeout = std::chrono::seconds(60);
constexpr auto writeTimeout = std::chrono::seconds(30);
// When the system has no descriptor or memory for a new connection and no
// idle one can be closed, accepting pauses this long and goes on.
constexpr auto acceptPause = milliseconds(50);
// The answer to /quit goes out before the helper ends: it ends no sooner
// than this after the answer.
constexpr auto quitAnswerTime = milliseconds(200);
// An event stream's text waiting to go out: a listener that does not read
// loses its stream once this much waits (events are a few hundred bytes
// each; a reading listener never comes near it).
constexpr std::size_t streamQueueLimit = 32 * 1024;
constexpr int streamSendBuffer = 16 * 1024;

// A request body that goes straight into a jobReader as it arrives. The
// reader is made only for a request that has a body.
struct jobBody {
    struct value_type {
        std::unique_ptr<jobReader> reader;
        std::uint64_t received = 0;  // body bytes so far
    };
    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
        void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
            ec = {};
            try {
                if (!body_.reader) body_.reader = std::make_unique<jobReader>();
            } catch (const std::bad_alloc&) {
                ec = beast::http::error::body_limit;
                return;
            }
            if (length) body_.reader->expect(*length);
        }
        template <class Buffers>
        std::size_t put(const Buffers& buffers, beast::error_code& ec) {
            std::size_t n = 0;
            for (auto b : beast::buffers_range_ref(buffers)) {
                body_.reader->put(static_cast<const char*>(b.data()), b.size());
                n += b.size();
            }
            body_.received += n;
            ec = {};
            return n;
        }
        void finish(beast::error_code& ec) { ec = {}; }
    private:
        value_type& body_;
    };
};

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decodes a path; false on a broken escape.
bool unescapePath(std::string_view in, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        if (i + 2 >= in.size()) return false;
        int hi = hexDigit(in[i + 1]), lo = hexDigit(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return true;
}

// The request's target split into the host it names (absolute form only)
// and its decoded path without the query.
struct target {
    bool absolute = false;
    std::string authority;
    std::string path;
    std::string query;  // undecoded, without "?" and any fragment
};

bool parseTarget(std::string_view t, target& out) {
    auto lower = [](std::string_view s) {
        std::string r(s);
        for (char& c : r)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return r;
    };
    std::string_view rest = t;
    for (std::string_view scheme : {"http://", "https://"}) {
        if (t.size() >= scheme.size() && lower(t.substr(0, scheme.size())) == scheme) {
            out.absolute = true;
            rest = t.substr(scheme.size());
            std::size_t end = rest.find_first_of("/?#");
            out.authority = std::string(rest.substr(0, end));
            rest = end == std::string_view::npos ? std::string_view("/") : rest.substr(end);
            if (!rest.empty() && rest[0] != '/') rest = "/";
            break;
        }
    }
    std::size_t q = rest.find_first_of("?#");
    if (q != std::string_view::npos && rest[q] == '?') {
        std::string_view query = rest.substr(q + 1);
        out.query = std::string(query.substr(0, query.find('#')));
    }
    return unescapePath(rest.substr(0, q), out.path);
}

using response = http::response<http::string_body>;

// Room for request bodies, shared by all connections; used on the loop's
// thread only. Small and large bodies wait in lines of their own, each
// served in order, so that a large body is not passed over for ever by small
// ones and small ones always have the reserve.
class bodyRoom {
public:
    using granted = std::function<void()>;
    struct waiter {
        std::uint64_t n;
        bool large;
        granted fn;
    };
    using ticket = std::list<waiter>::iterator;

    // Takes n bytes at once when they fit and nobody of the same kind waits.
    bool take(std::uint64_t n, bool large) {
        if (!line(large).empty() || !fits(n, large)) return false;
        add(n, large);
        return true;
    }
    // Queues for n bytes; fn runs (on this thread, from give or cancel) when
    // they are taken for the waiter.
    ticket wait(std::uint64_t n, bool large, granted fn) {
        auto& q = line(large);
        return q.insert(q.end(), waiter{n, large, std::move(fn)});
    }
    void cancel(ticket t) {
        line(t->large).erase(t);
        wake();
    }
    void give(std::uint64_t n, bool large) {
        used_ -= std::min(n, used_);
        if (large) large_ -= std::min(n, large_);
        wake();
    }

private:
    std::list<waiter>& line(bool large) { return large ? largeLine_ : smallLine_; }
    bool fits(std::uint64_t n, bool large) const {
        if (used_ + n > bodyBudget) return false;
        return !large || large_ + n <= bodyBudget - smallReserve;
    }
    void add(std::uint64_t n, bool large) {
        used_ += n;
        if (large) large_ += n;
    }
    void wake() {
        for (bool large : {false, true}) {
            auto& q = line(large);
            while (!q.empty() && fits(q.front().n, large)) {
                waiter w = std::move(q.front());
                q.pop_front();
                add(w.n, large);
                w.fn();
            }
        }
    }
    std::uint64_t used_ = 0;
    std::uint64_t large_ = 0;  // of used_, what large bodies hold
    std::list<waiter> smallLine_, largeLine_;
};

class session;

// The listener's side: accepting within the connection cap, the idle list,
// the body room and the calls.
class service {
public:
    // Without an acceptor the service only serves the connections it is
    // given (adopt).
    service(asio::io_context& ioc, tcp::acceptor* acceptor)
        : ioc(ioc), calls(ioc), acceptor_(acceptor), pause_(ioc), quitTimer_(ioc) {
        calls.onQuitCall = [this] { quitFromCall(); };
    }

    void adopt(tcp::socket sock);

    void start() {
        accept();
        tick();
        if (acceptor_) calls.startSearches();
    }

    // Stops accepting at once, lets the calls drain, then runs ended.
    void quit(std::function<void()> ended) {
        bridge::onLoop();
        if (calls.quitting()) return;
        stopped_ = true;
        if (acceptor_) {
            beast::error_code ignored;
            acceptor_->close(ignored);
        }
        calls.quit(std::move(ended));
    }

    // A connection waits for its next request / has started one / is gone.
    void idle(session* s);
    void busy(session* s);
    void closed() {
        --open_;
        admitWaiting();
        accept();
    }

    asio::io_context& ioc;
    bodyRoom room;
    bridge::calls calls;
    std::function<void()> ended;  // what ends the process once the bridge has quit

private:
    // /quit: the answer goes out, the helper ends once the calls have
    // drained and no sooner than quitAnswerTime.
    void quitFromCall() {
        auto readyAt = std::chrono::steady_clock::now() + quitAnswerTime;
        quit([this, readyAt] {
            quitTimer_.expires_at(readyAt);
            quitTimer_.async_wait([this](const beast::error_code&) {
                if (ended) ended();
            });
        });
    }

    // Once a second: the refusal log's summary of a flood that has ended.
    void tick() {
        tick_.expires_after(std::chrono::seconds(1));
        tick_.async_wait([this](const beast::error_code& ec) {
            if (ec) return;
            logRefusalTick();
            tick();
        });
    }
    void accept();
    void accepted(const beast::error_code& ec, tcp::socket sock);
    bool closeOldestIdle();
    void admitWaiting();

    tcp::acceptor* acceptor_;
    std::optional<tcp::socket> waiting_;  // accepted at the cap, not yet served
    asio::steady_timer pause_;
    asio::steady_timer quitTimer_;
    asio::steady_timer tick_{ioc};
    std::list<session*> idle_;  // longest idle first
    std::size_t open_ = 0;      // connections not yet closed
    bool accepting_ = false;
    bool pausing_ = false;
    bool stopped_ = false;
};

class session : public bridge::caller, public bridge::stream, public std::enable_shared_from_this<session> {
public:
    session(service& srv, tcp::socket sock) : srv_(srv), stream_(std::move(sock)), timer_(srv.ioc), grace_(srv.ioc) {}
    ~session() override {
        bridge::onLoop();
        giveRoom();
        if (!closed_) srv_.closed();
    }

    void start() {
        beast::error_code ignored;
        stream_.socket().non_blocking(true, ignored);
        // A newcomer is not idle until it has had a moment to send.
        fresh_ = true;
        grace_.expires_after(newcomerGrace);
        grace_.async_wait([self = shared_from_this()](const beast::error_code& ec) {
            if (ec || self->closed_ || !self->fresh_) return;
            self->fresh_ = false;
            if (self->waitingRequest_) self->srv_.idle(self.get());
        });
        nextRequest();
    }

    // Ends the connection now, whatever it is doing.
    void close() {
        if (closed_) return;
        closed_ = true;
        srv_.busy(this);
        if (waitingRoom_) {
            waitingRoom_ = false;
            srv_.room.cancel(ticket_);
        }
        timer_.cancel();
        grace_.cancel();
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
        srv_.closed();
        if (auto ended = std::exchange(streamEnded_, nullptr)) ended();
    }

    // ---- the calls' side ----

    void reply(bridge::answer a) override {
        bridge::onLoop();
        if (closed_) return giveRoom();
        if (a.refused) {
            plainRefusal();
        } else {
            res_.result(static_cast<http::status>(a.status));
            res_.set(http::field::content_type, "application/json");
            res_.body() = std::move(a.json);
        }
        answer(keepAlive_);
    }

    // The caller has closed its side (or reset the connection): a peek that
    // finds the end of the stream or an error. Pipelined data means alive.
    bool gone() override {
        if (closed_) return true;
        char c;
        beast::error_code ec;
        std::size_t n = stream_.socket().receive(asio::buffer(&c, 1), tcp::socket::message_peek, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
        return ec || n == 0;
    }

    // ---- an event stream ----
    // The answer's header goes out now; the connection is then a stream
    // until it closes: it is never idle (so never closed for a newcomer),
    // what it is sent waits in a bounded queue, and whatever the caller
    // sends is read and dropped, so that its closing is seen at once.
    bridge::streamPtr openStream(std::function<void()> ended) override {
        bridge::onLoop();
        if (closed_ || streaming_ || head_) return nullptr;
        streaming_ = true;
        streamEnded_ = std::move(ended);
        res_.result(http::status::ok);
        res_.set(http::field::content_type, "text/event-stream");
        res_.set(http::field::cache_control, "no-store");
        res_.set("X-Content-Type-Options", "nosniff");
        res_.keep_alive(false);
        // A small send buffer: what a listener that does not read can make
        // the system hold for it is bounded too.
        beast::error_code ignored;
        stream_.socket().set_option(asio::socket_base::send_buffer_size(streamSendBuffer), ignored);
        push(wireForm(res_, false));
        watchClosing();
        return std::static_pointer_cast<bridge::stream>(shared_from_this());
    }

    bool push(std::string text) override {
        if (closed_ || !streaming_ || ending_) return false;
        if (queued_ + text.size() > streamQueueLimit) {
            logLine("events: a listener that does not read was dropped");
            close();
            return false;
        }
        queued_ += text.size();
        queue_.push_back(std::move(text));
        if (!writing_) writeQueued();
        return true;
    }

    void end() override {
        if (closed_) return;
        ending_ = true;
        if (!writing_) close();
    }

    // The service's idle list.
    bool isIdle = false;
    std::list<session*>::iterator idleAt;

private:
    using clock = std::chrono::steady_clock;

    void writeQueued() {
        if (queue_.empty()) {
            writing_ = false;
            if (ending_) close();
            return;
        }
        writing_ = true;
        stream_.expires_after(writeTimeout);
        asio::async_write(stream_, asio::buffer(queue_.front()),
                          [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
                              if (ec || self->closed_) return self->close();
                              self->queued_ -= self->queue_.front().size();
                              self->queue_.pop_front();
                              self->writeQueued();
                          });
    }

    void watchClosing() {
        stream_.socket().async_read_some(asio::buffer(drop_), [self = shared_from_this()](const beast::error_code& ec,
                                                                                        std::size_t) {
            if (ec || self->closed_) return self->close();
            self->watchClosing();
        });
    }

    void nextRequest() {
        deadline_ = clock::now() + headerTimeout;
        head_ = false;
        parser_.reset();
        out_ = {};
        res_ = {};
        if (buf_.size() > 0) return readHeader();
        // Nothing of the next request yet: wait with a small buffer only, and
        // be one of the connections that may be closed to make room (a
        // newcomer after its moment of grace). The wait is a read, not a
        // readiness wait: after a read that emptied the socket, a read waits
        // for the next data without re-arming the descriptor.
        buf_.shrink_to_fit();
        waitingRequest_ = true;
        if (!fresh_) srv_.idle(this);
        timer_.expires_at(deadline_);
        timer_.async_wait([self = shared_from_this(), use = ++timerUse_](const beast::error_code& ec) {
            if (!ec && use == self->timerUse_) self->close();
        });
        stream_.socket().async_read_some(buf_.prepare(idleRead), [self = shared_from_this()](const beast::error_code& ec,
                                                                                            std::size_t n) {
            self->waitingRequest_ = false;
            self->fresh_ = false;
            self->srv_.busy(self.get());
            self->timer_.cancel();
            if (ec || self->closed_) return self->close();
            self->buf_.commit(n);
            self->readHeader();
        });
    }

    void readHeader() {
        parser_.emplace();
        // The body limit is applied once the caller is admitted: an oversized
        // Content-Length still gets its answer (with an empty job).
        parser_->body_limit(boost::none);
        parser_->header_limit(headerLimit);
        stream_.expires_at(deadline_);
        http::async_read_header(stream_, buf_, *parser_,
                                [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
                                    self->onHeader(ec);
                                });
    }

    void onHeader(beast::error_code ec) {
        if (ec == http::error::header_limit) return answerError(http::status::request_header_fields_too_large);
        if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
            ec == asio::error::connection_reset || ec == asio::error::operation_aborted)
            return close();
        if (ec) return answerError(http::status::bad_request);

        auto& req = parser_->get();
        // Every answer to this request, errors included, is header-only for HEAD.
        head_ = req.method() == http::verb::head;
        // One Host, and one way of framing the body.
        if (req.count(http::field::host) > 1) return answerError(http::status::bad_request);
        if (req.count(http::field::content_length) && req.count(http::field::transfer_encoding))
            return answerError(http::status::bad_request);

        target tg;
        if (!parseTarget(req.target(), tg)) return answerError(http::status::bad_request);
        method_ = std::string(req.method_string());
        path_ = std::move(tg.path);
        query_ = std::move(tg.query);
        std::string host = tg.absolute ? tg.authority : std::string(req[http::field::host]);
        auto originIt = req.find(http::field::origin);
        origin_ = originIt == req.end() ? "" : std::string(originIt->value());

        res_ = response{http::status::ok, req.version()};
        bool hasBody = parser_->chunked() || (parser_->content_length() && *parser_->content_length() > 0);
        keepAlive_ = req.keep_alive();

        // Admission: the host the request was addressed to, then the page's origin.
        if (!allowedHost(host) || (!origin_.empty() && !allowedOrigin(origin_))) {
            logRefusal(method_, path_, origin_, host);
            plainRefusal();
            return answer(keepAlive_ && !hasBody);
        }
        if (!origin_.empty()) {
            res_.set(http::field::access_control_allow_origin, origin_);
            res_.set(http::field::vary, "Origin");
            res_.set(http::field::access_control_allow_methods, "GET, POST, OPTIONS");
            res_.set(http::field::access_control_allow_headers, "content-type");
            res_.set(http::field::access_control_max_age, "600");
            res_.set("Access-Control-Allow-Private-Network", "true");
        }
        if (method_ == "OPTIONS") {
            res_.result(http::status::no_content);
            return answer(keepAlive_ && !hasBody);
        }

        bool tooLarge = parser_->content_length() && *parser_->content_length() > bodyLimit;
        if (method_ != "POST" || tooLarge) return route(job{}, !hasBody);
        if (!hasBody) return route(job{}, true);
        parser_->body_limit(bodyLimit);
        bodyDeadline_ = clock::now() + bodyTimeout;
        large_ = parser_->content_length() && *parser_->content_length() > smallBody;
        auto read = [self = shared_from_this()] {
            self->buf_.reserve(readPiece);
            self->stream_.expires_at(self->bodyDeadline_);
            if (auto length = self->parser_->content_length())
                return self->takeRoom(*length, [self] { self->readSome(); });
            self->readSome();
        };
        if (!beast::iequals(req[http::field::expect], "100-continue")) return read();
        auto cont = std::make_shared<http::response<http::empty_body>>(http::status::continue_, 11);
        stream_.expires_after(writeTimeout);
        http::async_write(stream_, *cont, [self = shared_from_this(), cont, read](const beast::error_code& e, std::size_t) {
            if (e) return self->close();
            read();
        });
    }

    // Takes n bytes of body room, waiting for it until the body's deadline,
    // then goes on with then (never from within this call when it waited).
    void takeRoom(std::uint64_t n, std::function<void()> then) {
        n = std::min(n, bodyBudget);
        // A chunked body announces no size: it counts as large, so that
        // uploads trickling in never take the room kept for small bodies.
        bool large = large_ || parser_->chunked() || held_ + n > smallBody;
        if (srv_.room.take(n, large)) {
            hold(n, large);
            return then();
        }
        waitingRoom_ = true;
        ticket_ = srv_.room.wait(n, large, [self = shared_from_this(), n, large, then = std::move(then)]() mutable {
            self->waitingRoom_ = false;
            self->hold(n, large);
            self->timer_.cancel();
            asio::post(self->srv_.ioc, std::move(then));
        });
        timer_.expires_at(bodyDeadline_);
        timer_.async_wait([self = shared_from_this(), use = ++timerUse_](const beast::error_code& ec) {
            if (ec || use != self->timerUse_ || !self->waitingRoom_) return;
            self->waitingRoom_ = false;
            self->srv_.room.cancel(self->ticket_);
            self->bodyEnded(beast::error::timeout);
        });
    }

    void hold(std::uint64_t n, bool large) {
        held_ += n;
        if (large) heldLarge_ += n;
    }

    // Gives back the body room held beyond keep bytes, large room first.
    void giveRoom(std::uint64_t keep = 0) {
        if (held_ <= keep) return;
        std::uint64_t back = held_ - keep;
        std::uint64_t large = std::min(back, heldLarge_);
        if (large) srv_.room.give(large, true);
        if (back > large) srv_.room.give(back - large, false);
        held_ -= back;
        heldLarge_ -= large;
    }

    // Reads the body as room allows. A body with a length was admitted for
    // all of it (so that an admitted body can always finish); a chunked
    // body takes room in steps, each covering what the next read may bring.
    void readSome() {
        if (closed_) return;
        if (parser_->chunked() && parser_->get().body().received + readBufferLimit > held_)
            return takeRoom(budgetStep, [self = shared_from_this()] { self->readSome(); });
        http::async_read_some(stream_, buf_, *parser_,
                              [self = shared_from_this()](const beast::error_code& ec, std::size_t n) {
                                  self->onBodyPiece(ec, n);
                              });
    }

    void onBodyPiece(beast::error_code ec, std::size_t n) {
        if (ec) return bodyEnded(ec);
        if (parser_->is_done()) return bodyEnded({});
        if (parser_->chunked()) {
            wire_ += n;
            if (wire_ > wireLimit) return bodyEnded(http::error::body_limit);
        }
        readSome();
    }

    // The body is read, or its reading failed: route the job as far as it
    // was filled. An oversized or broken body leaves the job empty; the
    // request is still answered, then the connection closes.
    void bodyEnded(beast::error_code ec) {
        job j;
        auto& reader = parser_->get().body().reader;
        if (!ec && reader) j = reader->finish();
        reader.reset();
        if (buf_.size() == 0) buf_.shrink_to_fit();
        // What stays held is the print data itself, until the calls take it
        // into its printer's room or the answer is out.
        giveRoom(j.data.capacity());
        route(std::move(j), !ec);
    }

    void route(job j, bool bodyRead) {
        keepAlive_ = keepAlive_ && bodyRead;
        bridge::request r;
        r.method = std::move(method_);
        r.path = std::move(path_);
        r.query = std::move(query_);
        r.origin = std::move(origin_);
        // Only print data holds body room past the body.
        if (held_)
            r.releaseRoom = [w = weak_from_this()] {
                if (auto self = w.lock()) self->giveRoom();
            };
        r.body = std::move(j);
        srv_.calls.handle(shared_from_this(), std::move(r));
    }

    void plainRefusal() {
        res_.result(http::status::forbidden);
        res_.set(http::field::content_type, "text/plain; charset=utf-8");
        res_.set("X-Content-Type-Options", "nosniff");
        res_.body() = "not allowed\n";
    }

    void answerError(http::status status) {
        res_ = response{status, 11};
        res_.set(http::field::content_type, "text/plain; charset=utf-8");
        res_.set(http::field::connection, "close");
        res_.body() = std::string(http::obsolete_reason(status)) + "\n";
        answer(false);
    }

    void answer(bool keepAlive) {
        keepAlive_ = keepAlive;
        res_.keep_alive(keepAlive);
        res_.prepare_payload();
        // A 204 carries no body and, by HTTP/1.1, no Content-Length either.
        if (res_.result() == http::status::no_content) res_.erase(http::field::content_length);
        // The answer to HEAD is the header alone, with the length the body
        // would have had.
        out_ = wireForm(res_, !head_);
        // An answer nearly always fits in the socket's send buffer at once:
        // try that first (the socket is non-blocking), and leave only what
        // did not fit to an asynchronous write with its deadline.
        beast::error_code ec;
        std::size_t n = stream_.socket().write_some(asio::buffer(out_), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            ec = {};
            n = 0;
        }
        if (ec || n == out_.size()) return written(ec);
        stream_.expires_after(writeTimeout);
        asio::async_write(stream_, asio::buffer(out_.data() + n, out_.size() - n),
                          [self = shared_from_this()](const beast::error_code& e, std::size_t) { self->written(e); });
    }

    // The answer as it goes out: status line, fields in the order they were
    // set, empty line, body. One buffer, one write, which is much cheaper
    // than the general serializer for answers this small.
    static std::string wireForm(const response& res, bool withBody) {
        std::string out;
        auto reason = res.reason();
        out.reserve(128 + (withBody ? res.body().size() : 0));
        out += res.version() == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
        out += std::to_string(res.result_int());
        out += ' ';
        out.append(reason.data(), reason.size());
        out += "\r\n";
        for (const auto& f : res) {
            out.append(f.name_string().data(), f.name_string().size());
            out += ": ";
            out.append(f.value().data(), f.value().size());
            out += "\r\n";
        }
        out += "\r\n";
        if (withBody) out += res.body();
        return out;
    }

    void written(const beast::error_code& ec) {
        giveRoom();
        if (ec || !keepAlive_ || closed_) return close();
        nextRequest();
    }

    service& srv_;
    beast::tcp_stream stream_;
    beast::flat_buffer buf_{readBufferLimit};
    asio::steady_timer timer_;  // the wait for the next request, or for body room
    asio::steady_timer grace_;  // a newcomer's moment before it counts as idle
    unsigned timerUse_ = 0;     // which of the two a firing timer belongs to
    clock::time_point deadline_;
    clock::time_point bodyDeadline_;
    std::optional<http::request_parser<jobBody>> parser_;
    response res_;
    std::string out_;  // the answer being written
    std::string method_, path_, query_, origin_;
    bool head_ = false;
    bool keepAlive_ = false;
    bool closed_ = false;
    bool fresh_ = false;            // accepted, nothing read yet, grace not over
    bool waitingRequest_ = false;   // between requests
    bool large_ = false;            // the body announced more than a small body
    std::uint64_t held_ = 0;        // body room held
    std::uint64_t heldLarge_ = 0;   // of held_, taken as a large body
    std::uint64_t wire_ = 0;        // chunked body bytes read
    bool waitingRoom_ = false;
    bodyRoom::ticket ticket_;
    // An event stream's state.
    bool streaming_ = false;
    bool writing_ = false;
    bool ending_ = false;
    std::deque<std::string> queue_;
    std::size_t queued_ = 0;
    std::array<char, 512> drop_{};
    std::function<void()> streamEnded_;
};

void service::idle(session* s) {
    if (s->isIdle) return;
    s->isIdle = true;
    s->idleAt = idle_.insert(idle_.end(), s);
    // At the cap, an idle connection is room for a new caller.
    admitWaiting();
    accept();
}

void service::busy(session* s) {
    if (!s->isIdle) return;
    idle_.erase(s->idleAt);
    s->isIdle = false;
}

bool service::closeOldestIdle() {
    if (idle_.empty()) return false;
    idle_.front()->close();
    return true;
}

void service::accept() {
    if (!acceptor_ || accepting_ || pausing_ || stopped_ || waiting_) return;
    // At the cap with nobody idle: wait until a connection closes or idles.
    if (open_ >= maxConnections && idle_.empty()) return;
    accepting_ = true;
    acceptor_->async_accept(ioc, [this](const beast::error_code& ec, tcp::socket sock) {
        accepting_ = false;
        accepted(ec, std::move(sock));
    });
}

void service::accepted(const beast::error_code& ec, tcp::socket sock) {
    if (stopped_) return;
    if (ec) {
        // Out of descriptors or memory: make room by closing the longest idle
        // connection, or wait a little; a connection gone before it was
        // taken is nothing. Only a broken listener ends the service.
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
            ec == asio::error::no_memory) {
            if (!closeOldestIdle()) {
                pausing_ = true;
                pause_.expires_after(acceptPause);
                pause_.async_wait([this](const beast::error_code&) {
                    pausing_ = false;
                    accept();
                });
                return;
            }
            return accept();
        }
        if (ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
            ec == asio::error::try_again || ec == asio::error::connection_reset ||
            ec == asio::error::would_block)
            return accept();
        logLine("server stopped: " + ec.message());
        stopped_ = true;
        tick_.cancel();
        ioc.stop();
        return;
    }
    // At the cap the longest idle connection makes room. When none is idle
    // any more (it started a request while this one was being accepted),
    // the newcomer waits, unread, as it would in the system's queue, until
    // a connection closes or goes idle; accepting stops meanwhile.
    if (open_ >= maxConnections && !closeOldestIdle()) {
        waiting_.emplace(std::move(sock));
        return;
    }
    adopt(std::move(sock));
    accept();
}

void service::admitWaiting() {
    if (!waiting_) return;
    if (open_ >= maxConnections && !closeOldestIdle()) return;
    // Closing an idle connection may have admitted it already (closed()).
    if (!waiting_) return;
    tcp::socket sock = std::move(*waiting_);
    waiting_.reset();
    adopt(std::move(sock));
}

void service::adopt(tcp::socket sock) {
    try {
        auto s = std::make_shared<session>(*this, std::move(sock));
        ++open_;
        s->start();
    } catch (const std::exception&) {
        // No room for this connection: it is dropped, the service goes on.
    }
}

// The running service, for requests from other threads.
std::atomic<service*> running{nullptr};

}  // namespace

struct listener {
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
};

void listenerDeleter::operator()(listener* l) const { delete l; }

listenerPtr openListener(std::string& error, unsigned short port) {
    listenerPtr l(new listener);
    try {
        tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
        l->acceptor.open(ep.protocol());
        std::string prep = prepareListener(static_cast<std::uintptr_t>(l->acceptor.native_handle()));
        if (!prep.empty()) {
            error = prep;
            return nullptr;
        }
        l->acceptor.bind(ep);
        l->acceptor.listen(asio::socket_base::max_listen_connections);
    } catch (const boost::system::system_error& e) {
        error = e.code().message();
        return nullptr;
    }
    return l;
}

void serve(listenerPtr l, std::function<void()> ended) {
    beast::error_code ec;
    auto local = l->acceptor.local_endpoint(ec);
    logLine("listening on " + local.address().to_string() + ":" + std::to_string(local.port()));
    bridge::setLoopThread();
    try {
        // The service and the listener outlive serve: the process ends
        // without tearing them down.
        auto* srv = new service(l->ioc, &l->acceptor);
        srv->ended = std::move(ended);
        listener* kept = l.release();
        running = srv;
        srv->calls.useJournal();
        srv->start();
        for (;;) {
            try {
                kept->ioc.run();
                break;
            } catch (const std::exception& e) {
                // A handler never throws on purpose; if one does, the loop
                // goes on for every other connection.
                logLine(std::string("connection: ") + e.what());
            }
        }
    } catch (const std::exception& e) {
        logLine(std::string("server stopped: ") + e.what());
    }
}

void requestQuit() {
    service* s = running.load();
    if (!s) return;
    asio::post(s->ioc, [s] { s->quit([s] { if (s->ended) s->ended(); }); });
}

void requestSearch() {
    service* s = running.load();
    if (!s) return;
    asio::post(s->ioc, [s] {
        if (!s->calls.quitting()) s->calls.search(std::nullopt, nullptr);
    });
}

struct connectionLoop::impl {
    asio::io_context ioc{1};
    service srv{ioc, nullptr};
};

connectionLoop::connectionLoop() : p_(new impl) {}
connectionLoop::~connectionLoop() { delete p_; }

bool connectionLoop::adopt(std::intptr_t fd) {
    try {
        tcp::socket sock(p_->ioc);
        sock.assign(tcp::v4(), static_cast<tcp::socket::native_handle_type>(fd));
        p_->srv.adopt(std::move(sock));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::size_t connectionLoop::poll() {
    try {
        p_->ioc.restart();
        return p_->ioc.poll();
    } catch (const std::exception& e) {
        logLine(std::string("connection: ") + e.what());
        return 1;
    }
}

void connectionLoop::runFor(std::chrono::milliseconds t) {
    try {
        p_->ioc.restart();
        p_->ioc.run_for(t);
    } catch (const std::exception& e) {
        logLine(std::string("connection: ") + e.what());
    }
}

}  // namespace dorvel
