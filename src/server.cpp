#include "server.hpp"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "jobs.hpp"
#include "jsonread.hpp"
#include "known.hpp"
#include "snmpclient.hpp"
#include "log.hpp"
#include "platform.hpp"
#include "printer.hpp"
#include "state.hpp"

namespace dorvel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

// ---- admission ---------------------------------------------------------------

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// ":" followed by one or more ASCII digits, and nothing else.
bool isPort(std::string_view s) {
    if (s.size() < 2 || s[0] != ':') return false;
    for (std::size_t i = 1; i < s.size(); ++i)
        if (!isDigit(s[i])) return false;
    return true;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// ^(127\.0\.0\.1|localhost):\d+$
bool allowedHost(std::string_view host) {
    for (std::string_view name : {"127.0.0.1", "localhost"})
        if (startsWith(host, name) && isPort(host.substr(name.size()))) return true;
    return false;
}

// ^(<webAppOrigin>|http://(localhost|127\.0\.0\.1|[a-z0-9-]+\.localhost)(:\d+)?)$
bool allowedOrigin(std::string_view origin) {
    if (origin == webAppOrigin) return true;
    if (!startsWith(origin, "http://")) return false;
    std::string_view rest = origin.substr(7);
    std::size_t colon = rest.find(':');
    std::string_view name = rest.substr(0, colon);
    if (colon != std::string_view::npos && !isPort(rest.substr(colon))) return false;
    if (name == "localhost" || name == "127.0.0.1") return true;
    constexpr std::string_view suffix = ".localhost";
    if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix) return false;
    for (char c : name.substr(0, name.size() - suffix.size()))
        if (!((c >= 'a' && c <= 'z') || isDigit(c) || c == '-')) return false;
    return true;
}

// ---- time-outs ---------------------------------------------------------------

milliseconds printTimeout(std::int64_t t) {
    if (t < 1) t = 8000;
    if (t < 500) t = 500;
    if (t > 30000) t = 30000;
    return milliseconds(t);
}

milliseconds findTimeout(std::int64_t t) {
    if (t < 1) t = 400;
    if (t < 100) t = 100;
    if (t > 1500) t = 1500;
    return milliseconds(t);
}

// ---- the service ---------------------------------------------------------------
//
// One io_context, run by the thread that calls serve, serves every
// connection asynchronously: a connection costs one socket and a small
// object, never a thread. Prints and probes run on the same loop; a search,
// which blocks, runs on a small pool of its own and hands its answer back to
// the loop. Everything a caller can make the helper hold is bounded below.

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
// connection idle the longest makes room for a new one.
constexpr std::size_t maxConnections = 512;
// Request bodies in flight, all connections together: four of the largest
// jobs at once. A body that does not fit waits for room, within its body
// time-out, instead of taking memory: 256 callers sending 16 MiB each cost
// 64 MiB, not 4 GiB.
constexpr std::uint64_t bodyBudget = 64 * 1024 * 1024;
// A chunked body announces no length: it takes room in steps of this as it
// arrives.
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
// Threads for the one call that blocks, a search. Searches run one at a time
// (searchMu), so a second thread only lets a queued /find start the moment
// the first ends.
constexpr int searchWorkers = 2;
// A job with an id at least this large has its digest made off the loop:
// about a millisecond of work.
constexpr std::size_t digestOffLoop = 256 * 1024;

std::atomic<void (*)()> quitRequest{nullptr};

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

using response = http::response<http::string_body>;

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
    return unescapePath(rest.substr(0, q), out.path);
}

void setJson(response& res, const std::string& body) {
    res.set(http::field::content_type, "application/json");
    res.body() = body;
}

void reply(response& res, const result& r) { setJson(res, resultJson(r)); }

void plainRefusal(response& res) {
    res.result(http::status::forbidden);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = "not allowed\n";
}

result fixed(const char* error) {
    result r;
    r.error = error;
    return r;
}

// Room for request bodies, shared by all connections; used on the loop's
// thread only. Waiters are served in order, so a large body is not passed
// over for ever by small ones.
class bodyRoom {
public:
    using granted = std::function<void()>;
    struct waiter {
        std::uint64_t n;
        granted fn;
    };
    using ticket = std::list<waiter>::iterator;

    // Takes n bytes at once when they fit and nobody waits before.
    bool take(std::uint64_t n) {
        if (!queue_.empty() || used_ + n > bodyBudget) return false;
        used_ += n;
        return true;
    }
    // Queues for n bytes; fn runs (on this thread, from give or cancel) when
    // they are taken for the waiter.
    ticket wait(std::uint64_t n, granted fn) { return queue_.insert(queue_.end(), waiter{n, std::move(fn)}); }
    void cancel(ticket t) {
        queue_.erase(t);
        wake();
    }
    void give(std::uint64_t n) {
        used_ -= std::min(n, used_);
        wake();
    }

private:
    void wake() {
        while (!queue_.empty() && used_ + queue_.front().n <= bodyBudget) {
            waiter w = std::move(queue_.front());
            queue_.pop_front();
            used_ += w.n;
            w.fn();
        }
    }
    std::uint64_t used_ = 0;
    std::list<waiter> queue_;
};

// Threads for work that blocks; started when first needed, never more than
// the given number, each taking tasks in order.
class blockingPool {
public:
    explicit blockingPool(int threads) : max_(threads) {}
    bool post(std::function<void()> task) {
        std::lock_guard lock(mu_);
        try {
            tasks_.push_back(std::move(task));
            if (idle_ == 0 && started_ < max_) {
                std::thread([this] { work(); }).detach();
                ++started_;
            }
        } catch (const std::exception& e) {
            logLine(std::string("background task: ") + e.what());
            if (started_ == 0) {
                tasks_.clear();
                return false;
            }
        }
        cv_.notify_one();
        return true;
    }

private:
    void work() {
        std::unique_lock lock(mu_);
        for (;;) {
            ++idle_;
            cv_.wait(lock, [this] { return !tasks_.empty(); });
            --idle_;
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            lock.lock();
        }
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> tasks_;
    int max_;
    int started_ = 0;
    int idle_ = 0;
};

class session;

// The listener's side: accepting within the connection cap, the idle list,
// the body room and the search pool.
class service {
public:
    // Without an acceptor the service only serves the connections it is
    // given (adopt).
    service(asio::io_context& ioc, tcp::acceptor* acceptor)
        : ioc(ioc), pool(searchWorkers), acceptor_(acceptor), pause_(ioc) {}

    void adopt(tcp::socket sock);

    void start() {
        accept();
        tick();
    }

    // A connection waits for its next request / has started one.
    void idle(session* s);
    void busy(session* s);
    void closed() {
        --open_;
        accept();
    }

    asio::io_context& ioc;
    bodyRoom room;
    blockingPool pool;
    // The digests of large jobs with an id, one at a time in order; how many
    // print jobs wait for theirs (or behind one).
    blockingPool digests{1};
    unsigned digesting = 0;
    jobMemory jobs;
    printerLines lines;

private:
    // Once a second: the refusal log's summary of a flood that has ended.
    void tick() {
        tick_.expires_after(std::chrono::seconds(1));
        tick_.async_wait([this](const beast::error_code& ec) {
            if (ec || stopped_) return;
            logRefusalTick();
            tick();
        });
    }
    void accept();
    void accepted(const beast::error_code& ec, tcp::socket sock);
    bool closeOldestIdle();

    tcp::acceptor* acceptor_;
    asio::steady_timer pause_;
    asio::steady_timer tick_{ioc};
    std::list<session*> idle_;  // longest idle first
    std::size_t open_ = 0;
    bool accepting_ = false;
    bool pausing_ = false;
    bool stopped_ = false;
};

class session : public std::enable_shared_from_this<session> {
public:
    session(service& srv, tcp::socket sock) : srv_(srv), stream_(std::move(sock)), timer_(srv.ioc) {}
    ~session() {
        giveRoom();
        srv_.closed();
    }

    void start() {
        beast::error_code ignored;
        stream_.socket().non_blocking(true, ignored);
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
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

    // The service's idle list.
    bool isIdle = false;
    std::list<session*>::iterator idleAt;

private:
    using clock = std::chrono::steady_clock;

    void nextRequest() {
        deadline_ = clock::now() + headerTimeout;
        head_ = false;
        parser_.reset();
        out_ = {};
        res_ = {};
        if (buf_.size() > 0) return readHeader();
        // Nothing of the next request yet: wait with a small buffer only, and
        // be one of the connections that may be closed to make room. The
        // wait is a read, not a readiness wait: after a read that emptied
        // the socket, a read waits for the next data without re-arming the
        // descriptor (a readiness wait costs a system call per request).
        buf_.shrink_to_fit();
        srv_.idle(this);
        timer_.expires_at(deadline_);
        timer_.async_wait([self = shared_from_this(), use = ++timerUse_](const beast::error_code& ec) {
            if (!ec && use == self->timerUse_) self->close();
        });
        stream_.socket().async_read_some(buf_.prepare(idleRead), [self = shared_from_this()](const beast::error_code& ec,
                                                                                            std::size_t n) {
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
        std::string host = tg.absolute ? tg.authority : std::string(req[http::field::host]);
        auto originIt = req.find(http::field::origin);
        origin_ = originIt == req.end() ? "" : std::string(originIt->value());

        res_ = response{http::status::ok, req.version()};
        bool hasBody = parser_->chunked() || (parser_->content_length() && *parser_->content_length() > 0);
        keepAlive_ = req.keep_alive();

        // Admission: the host the request was addressed to, then the page's origin.
        if (!allowedHost(host) || (!origin_.empty() && !allowedOrigin(origin_))) {
            logRefusal(method_, path_, origin_, host);
            plainRefusal(res_);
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
        auto read = [self = shared_from_this()] {
            // A known length takes its room at once; a chunked body grows.
            auto length = self->parser_->content_length();
            self->takeRoom(length ? *length : budgetStep, [self] { self->readBody(); });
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
        if (srv_.room.take(n)) {
            held_ += n;
            return then();
        }
        waitingRoom_ = true;
        ticket_ = srv_.room.wait(n, [self = shared_from_this(), n, then = std::move(then)]() mutable {
            self->waitingRoom_ = false;
            self->held_ += n;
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

    void giveRoom(std::uint64_t keep = 0) {
        if (held_ <= keep) return;
        srv_.room.give(held_ - keep);
        held_ = keep;
    }

    void readBody() {
        if (closed_) return;
        // Read the body in large pieces; the room is given back after it.
        buf_.reserve(readPiece);
        stream_.expires_at(bodyDeadline_);
        readSome();
    }

    void readSome() {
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
            // The next read may bring at most a buffer's worth.
            if (parser_->get().body().received + readBufferLimit > held_)
                return takeRoom(budgetStep, [self = shared_from_this()] { self->readSome(); });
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
        // What stays held is the print data itself, until the answer is out.
        giveRoom(j.data.capacity());
        route(std::move(j), !ec);
    }

    // The stages after admission: preflight, body, time-out, route.
    void route(job j, bool bodyRead) {
        keepAlive_ = keepAlive_ && bodyRead;
        milliseconds printT = printTimeout(j.timeoutMs);
        bool portOk = j.port == 0 || j.port == printerPort;
        const std::string& path = path_;

        if (path == "/hello") {
            setJson(res_, helloJson());
        } else if (path == "/quit") {
            if (!origin_.empty() || method_ != "POST") {
                plainRefusal(res_);
            } else {
                result ok;
                ok.ok = true;
                reply(res_, ok);
                delayedQuit();
            }
        } else if (path == "/find") {
            if (method_ != "POST") {
                plainRefusal(res_);
            } else if (!portOk) {
                reply(res_, fixed("only printer port 9100"));
            } else {
                auto t = findTimeout(j.timeoutMs);
                bool queued = srv_.pool.post([self = shared_from_this(), t] {
                    result r;
                    r.ok = true;
                    r.found = lookForPrinters(t);
                    asio::post(self->srv_.ioc, [self, r = std::move(r)] {
                        reply(self->res_, r);
                        self->answer(self->keepAlive_);
                    });
                });
                if (queued) return;
                result r;
                r.ok = true;
                reply(res_, r);
            }
        } else if (path == "/status") {
            if (!portOk) {
                reply(res_, fixed("only printer port 9100"));
            } else if (!privateHost(j.host)) {
                reply(res_, fixed("no printer address"));
            } else {
                // Over SNMP, on its own thread; nothing goes to port 9100.
                askStatus(j.host, printT, [self = shared_from_this(), host = j.host](std::optional<snmp::printerStatus> st) {
                    rememberStatus(host, st);
                    asio::post(self->srv_.ioc, [self, st = std::move(st)] {
                        if (st) setJson(self->res_, statusJson(*st));
                        else reply(self->res_, fixed("no status"));
                        self->answer(self->keepAlive_);
                    });
                });
                return;
            }
        } else if (path == "/printers") {
            if (method_ != "GET" && method_ != "POST") plainRefusal(res_);
            else setJson(res_, printersJson(snapshot().Printers));
        } else if (path == "/probe" || path == "/send") {
            bool print = path == "/send";
            if (!portOk) {
                reply(res_, fixed("only printer port 9100"));
            } else if (!privateHost(j.host)) {
                reply(res_, fixed("no printer address"));
            } else if (print && (!j.dataOk || j.data.empty())) {
                reply(res_, fixed("nothing to print"));
            } else if (print && j.hasJobId && (j.jobIdBad || !validJobId(j.jobId))) {
                reply(res_, fixed("bad job id"));
            } else if (print) {
                return printJob(std::move(j), printT);
            } else {
                // A probe only tries the connection: not in the printer's line.
                sendAsync(srv_.ioc, j.host, nullptr, printT, [self = shared_from_this()](result r) {
                    reply(self->res_, r);
                    self->answer(self->keepAlive_);
                });
                return;
            }
        } else {
            res_.result(http::status::not_found);
            reply(res_, fixed(("no call " + path).c_str()));
        }
        answer(keepAlive_);
    }

    // A print: a job id already seen for this printer and data is answered
    // with the first job's outcome (waiting for it while it prints) and
    // prints nothing; any other job waits for its printer's earlier jobs.
    //
    // The digest of a large job with an id is made on the digest thread, so
    // that the loop goes on serving other connections meanwhile (a 12 MiB
    // job takes tens of milliseconds). While any digest is being made, every
    // print job goes that way, so that jobs keep the order they came in.
    void printJob(job j, milliseconds printT) {
        bool large = j.hasJobId && j.data.size() >= digestOffLoop;
        if (!large && srv_.digesting == 0) {
            digest sum = digestOf(j);
            return admitJob(std::move(j), sum, printT);
        }
        auto held = std::make_shared<job>(std::move(j));
        ++srv_.digesting;
        bool queued = srv_.digests.post([self = shared_from_this(), held, printT] {
            digest sum = digestOf(*held);
            asio::post(self->srv_.ioc, [self, held, printT, sum] {
                --self->srv_.digesting;
                self->admitJob(std::move(*held), sum, printT);
            });
        });
        if (queued) return;
        --srv_.digesting;
        digest sum = digestOf(*held);
        admitJob(std::move(*held), sum, printT);
    }

    // What a job with an id is known by besides its id; nothing without one.
    static digest digestOf(const job& j) { return j.hasJobId ? sha256(j.data.data(), j.data.size()) : digest{}; }

    void admitJob(job j, const digest& sum, milliseconds printT) {
        std::string printer = printerKey(j.host);
        std::size_t size = j.data.size();
        std::shared_ptr<jobMemory::entry> entry;
        if (j.hasJobId) {
            auto now = std::chrono::steady_clock::now();
            switch (srv_.jobs.look(j.jobId, printer, sum, now)) {
                case jobMemory::seen::other:
                    reply(res_, fixed("job id used for another job"));
                    return answer(keepAlive_);
                case jobMemory::seen::same:
                    logLine("print " + std::to_string(size) + " bytes to " + j.host + ": repeat of job " + j.jobId);
                    return repeatOf(srv_.jobs.find(j.jobId), printT);
                case jobMemory::seen::no:
                    entry = srv_.jobs.add(j.jobId, printer, sum, now);
                    break;
            }
        }
        auto data = std::make_shared<const std::vector<unsigned char>>(std::move(j.data));
        srv_.lines.start(printer, [self = shared_from_this(), host = j.host, data, printT, size,
                                   entry](std::function<void()> done) {
            // The connect limit and the write deadline start now, when the
            // printer is free for this job.
            sendAsync(self->srv_.ioc, host, data, printT, [self, host, size, entry, done](result r) {
                // A job that never reached the printer is forgotten, so
                // that its retry prints.
                if (entry) self->srv_.jobs.end(entry, r, r.reached);
                printed(host, r.ok);
                logLine("print " + std::to_string(size) + " bytes to " + host + ": " + boolV(r.ok) + " " +
                        r.error);
                reply(self->res_, r);
                self->answer(self->keepAlive_);
                done();
            });
        });
    }

    void repeatOf(const std::shared_ptr<jobMemory::entry>& first, milliseconds limit) {
        if (first->ended) {
            reply(res_, first->outcome);
            return answer(keepAlive_);
        }
        // Still printing: the first's outcome, or "timeout" when it takes
        // longer than this request's own limit (the first goes on).
        auto answered = std::make_shared<bool>(false);
        auto timer = std::make_shared<asio::steady_timer>(srv_.ioc, limit);
        first->waiting.push_back([self = shared_from_this(), answered, timer](const result& r) {
            if (*answered) return;
            *answered = true;
            timer->cancel();
            reply(self->res_, r);
            self->answer(self->keepAlive_);
        });
        timer->async_wait([self = shared_from_this(), answered](const beast::error_code& ec) {
            if (ec || *answered) return;
            *answered = true;
            reply(self->res_, fixed("timeout"));
            self->answer(self->keepAlive_);
        });
    }

    void delayedQuit() {
        auto t = std::make_shared<asio::steady_timer>(srv_.ioc, milliseconds(200));
        t->async_wait([t](const beast::error_code&) {
            if (auto q = quitRequest.load()) q();
        });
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
    unsigned timerUse_ = 0;     // which of the two a firing timer belongs to
    clock::time_point deadline_;
    clock::time_point bodyDeadline_;
    std::optional<http::request_parser<jobBody>> parser_;
    response res_;
    std::string out_;  // the answer being written
    std::string method_, path_, origin_;
    bool head_ = false;
    bool keepAlive_ = false;
    bool closed_ = false;
    std::uint64_t held_ = 0;  // body room held
    std::uint64_t wire_ = 0;  // chunked body bytes read
    bool waitingRoom_ = false;
    bodyRoom::ticket ticket_;
};

void service::idle(session* s) {
    if (s->isIdle) return;
    s->isIdle = true;
    s->idleAt = idle_.insert(idle_.end(), s);
    // At the cap, an idle connection is room for a new caller.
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
    if (!acceptor_ || accepting_ || pausing_ || stopped_) return;
    // At the cap with nobody idle: wait until a connection closes or idles.
    if (open_ >= maxConnections && idle_.empty()) return;
    accepting_ = true;
    acceptor_->async_accept(ioc, [this](const beast::error_code& ec, tcp::socket sock) {
        accepting_ = false;
        accepted(ec, std::move(sock));
    });
}

void service::accepted(const beast::error_code& ec, tcp::socket sock) {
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
    if (open_ >= maxConnections) closeOldestIdle();
    adopt(std::move(sock));
    accept();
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

}  // namespace

void setQuitRequest(void (*quit)()) { quitRequest = quit; }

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

void serve(listenerPtr l) {
    beast::error_code ec;
    auto local = l->acceptor.local_endpoint(ec);
    logLine("listening on " + local.address().to_string() + ":" + std::to_string(local.port()));
    try {
        // The service and the listener outlive serve: connections, prints
        // and searches still in flight when the loop stops refer to them,
        // and the process ends without tearing them down.
        auto* srv = new service(l->ioc, &l->acceptor);
        listener* kept = l.release();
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
