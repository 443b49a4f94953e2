#include "server.hpp"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "jsonread.hpp"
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

// ---- JSON answers ------------------------------------------------------------

std::string jsonString(std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    auto u = [&](unsigned cp) {
        out += "\\u";
        out += hex[(cp >> 12) & 15];
        out += hex[(cp >> 8) & 15];
        out += hex[(cp >> 4) & 15];
        out += hex[cp & 15];
    };
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '<': case '>': case '&': u(c); break;
                default:
                    if (c < 0x20) u(c);
                    else out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // A UTF-8 sequence: kept when valid, U+FFFD when not.
        char32_t cp = 0;
        std::size_t n = utf8At(s, i, cp);
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (cp == 0x2028 || cp == 0x2029) u(cp);
        else out.append(s.substr(i, n));
        i += n;
    }
    out += '"';
    return out;
}

std::string resultJson(const result& r) {
    std::string out = r.ok ? R"({"ok":true)" : R"({"ok":false)";
    if (!r.error.empty()) out += R"(,"error":)" + jsonString(r.error);
    if (!r.found.empty()) {
        out += R"(,"found":[)";
        for (std::size_t i = 0; i < r.found.size(); ++i) {
            if (i) out += ',';
            out += jsonString(r.found[i]);
        }
        out += ']';
    }
    out += "}\n";
    return out;
}

std::string helloJson() {
    return std::string(R"({"helper":)") + jsonString(identity) + R"(,"ok":true,"os":)" +
           jsonString(osName()) + R"(,"version":)" + jsonString(helperVersion) + "}\n";
}

// ---- the service ---------------------------------------------------------------

namespace {

constexpr std::uint64_t bodyLimit = 16 * 1024 * 1024;
constexpr auto headerTimeout = std::chrono::seconds(10);
// The body and the answer are bounded too, so that no caller can hold a
// connection's task for ever.
constexpr auto bodyTimeout = std::chrono::seconds(60);
constexpr auto writeTimeout = std::chrono::seconds(30);

std::atomic<void (*)()> quitRequest{nullptr};

// A request body that goes straight into a jobReader as it arrives.
struct jobBody {
    struct value_type {
        std::unique_ptr<jobReader> reader = std::make_unique<jobReader>();
    };
    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
        void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
            if (length) body_.reader->expect(*length);
            ec = {};
        }
        template <class Buffers>
        std::size_t put(const Buffers& buffers, beast::error_code& ec) {
            std::size_t n = 0;
            for (auto b : beast::buffers_range_ref(buffers)) {
                body_.reader->put(static_cast<const char*>(b.data()), b.size());
                n += b.size();
            }
            ec = {};
            return n;
        }
        void finish(beast::error_code& ec) { ec = {}; }
    private:
        value_type& body_;
    };
};

using request = http::request<jobBody>;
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

// The path as the refusal line shows it: a hostile caller's line breaks and
// other control characters are escaped so that they cannot forge a line.
std::string printablePath(const std::string& path) {
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7f) {
            std::string q = quoteQ(path);
            return q.substr(1, q.size() - 2);
        }
    return path;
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

void delayedQuit() {
    try {
        std::thread([] {
            std::this_thread::sleep_for(milliseconds(200));
            if (auto q = quitRequest.load()) q();
        }).detach();
    } catch (const std::exception& e) {
        logLine(std::string("quit: ") + e.what());
    }
}

// The stages after admission: preflight, body, time-out, route.
void route(const std::string& method, const std::string& path, const std::string& origin,
           const job& j, response& res) {
    milliseconds printT = printTimeout(j.timeoutMs);
    bool portOk = j.port == 0 || j.port == printerPort;

    if (path == "/hello") {
        setJson(res, helloJson());
    } else if (path == "/quit") {
        if (!origin.empty() || method != "POST") return plainRefusal(res);
        result ok;
        ok.ok = true;
        reply(res, ok);
        delayedQuit();
    } else if (path == "/find") {
        if (method != "POST") return plainRefusal(res);
        if (!portOk) return reply(res, fixed("only printer port 9100"));
        result r;
        r.ok = true;
        r.found = lookForPrinters(findTimeout(j.timeoutMs));
        reply(res, r);
    } else if (path == "/probe") {
        if (!portOk) return reply(res, fixed("only printer port 9100"));
        if (!privateHost(j.host)) return reply(res, fixed("no printer address"));
        reply(res, send(j.host, nullptr, printT));
    } else if (path == "/send") {
        if (!portOk) return reply(res, fixed("only printer port 9100"));
        if (!privateHost(j.host)) return reply(res, fixed("no printer address"));
        if (!j.dataOk || j.data.empty()) return reply(res, fixed("nothing to print"));
        result r = send(j.host, &j.data, printT);
        printed(j.host, r.ok);
        logLine("print " + std::to_string(j.data.size()) + " bytes to " + j.host + ": " + boolV(r.ok) +
                " " + r.error);
        reply(res, r);
    } else {
        res.result(http::status::not_found);
        reply(res, fixed(("no call " + path).c_str()));
    }
}

class connection {
public:
    explicit connection(std::unique_ptr<asio::io_context> ioc, tcp::socket sock)
        : ioc_(std::move(ioc)), stream_(std::move(sock)) {}

    void run() {
        try {
            while (serveOne()) {
            }
        } catch (const std::exception& e) {
            logLine(std::string("connection: ") + e.what());
        }
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.socket().close(ignored);
    }

private:
    template <class Op>
    beast::error_code wait(Op op) {
        beast::error_code ec;
        op([&](beast::error_code e, std::size_t = 0) { ec = e; });
        ioc_->restart();
        ioc_->run();
        return ec;
    }

    bool write(response& res) {
        res.prepare_payload();
        // A 204 carries no body and, by HTTP/1.1, no Content-Length either.
        if (res.result() == http::status::no_content) res.erase(http::field::content_length);
        stream_.expires_after(writeTimeout);
        if (head_) {
            // The answer to HEAD is the header alone, with the length the
            // body would have had.
            http::response_serializer<http::string_body> sr(res);
            return !wait([&](auto h) { http::async_write_header(stream_, sr, h); });
        }
        return !wait([&](auto h) { http::async_write(stream_, res, h); });
    }

    bool answerError(http::status status) {
        response res{status, 11};
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.set(http::field::connection, "close");
        res.body() = std::string(http::obsolete_reason(status)) + "\n";
        write(res);
        return false;
    }

    // Serves one request; false when the connection is to be closed.
    bool serveOne() {
        head_ = false;
        http::request_parser<jobBody> parser;
        // The body limit is applied once the caller is admitted: an oversized
        // Content-Length still gets its answer (with an empty job).
        parser.body_limit(boost::none);
        parser.header_limit(16 * 1024);

        stream_.expires_after(headerTimeout);
        beast::error_code ec = wait([&](auto h) { http::async_read_header(stream_, buf_, parser, h); });
        if (ec == http::error::header_limit) return answerError(http::status::request_header_fields_too_large);
        if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
            ec == asio::error::connection_reset || ec == asio::error::operation_aborted)
            return false;
        if (ec) return answerError(http::status::bad_request);

        auto& req = parser.get();
        // Every answer to this request, errors included, is header-only for HEAD.
        head_ = req.method() == http::verb::head;
        // One Host, and one way of framing the body.
        if (req.count(http::field::host) > 1) return answerError(http::status::bad_request);
        if (req.count(http::field::content_length) && req.count(http::field::transfer_encoding))
            return answerError(http::status::bad_request);

        target tg;
        if (!parseTarget(req.target(), tg)) return answerError(http::status::bad_request);
        std::string method(req.method_string());
        std::string host = tg.absolute ? tg.authority : std::string(req[http::field::host]);
        auto originIt = req.find(http::field::origin);
        std::string origin = originIt == req.end() ? "" : std::string(originIt->value());

        response res{http::status::ok, req.version()};
        bool hasBody = parser.chunked() || (parser.content_length() && *parser.content_length() > 0);
        bool keepAlive = req.keep_alive();

        // Admission: the host the request was addressed to, then the page's origin.
        if (!allowedHost(host) || (!origin.empty() && !allowedOrigin(origin))) {
            logLine("refused " + method + " " + printablePath(tg.path) + " from " + quoteQ(origin) + " at " +
                    quoteQ(host));
            plainRefusal(res);
            return finish(res, keepAlive && !hasBody);
        }
        if (!origin.empty()) {
            res.set(http::field::access_control_allow_origin, origin);
            res.set(http::field::vary, "Origin");
            res.set(http::field::access_control_allow_methods, "GET, POST, OPTIONS");
            res.set(http::field::access_control_allow_headers, "content-type");
            res.set(http::field::access_control_max_age, "600");
            res.set("Access-Control-Allow-Private-Network", "true");
        }
        if (method == "OPTIONS") {
            res.result(http::status::no_content);
            return finish(res, keepAlive && !hasBody);
        }

        job j;
        bool bodyRead = !hasBody;
        bool tooLarge = parser.content_length() && *parser.content_length() > bodyLimit;
        parser.body_limit(bodyLimit);
        if (method == "POST" && !tooLarge) {
            if (hasBody && beast::iequals(req[http::field::expect], "100-continue")) {
                http::response<http::empty_body> cont{http::status::continue_, 11};
                stream_.expires_after(writeTimeout);
                if (wait([&](auto h) { http::async_write(stream_, cont, h); })) return false;
            }
            stream_.expires_after(bodyTimeout);
            // Read a large body in large pieces; give the room back after.
            buf_.reserve(64 * 1024);
            ec = wait([&](auto h) { http::async_read(stream_, buf_, parser, h); });
            buf_.shrink_to_fit();
            if (!ec) {
                j = parser.get().body().reader->finish();
                bodyRead = true;
            }
            // An oversized or broken body leaves the job empty; the request
            // is still answered, then the connection closes.
        }
        route(method, tg.path, origin, j, res);
        return finish(res, keepAlive && bodyRead);
    }

    bool finish(response& res, bool keepAlive) {
        res.keep_alive(keepAlive);
        if (!write(res)) return false;
        return keepAlive;
    }

    std::unique_ptr<asio::io_context> ioc_;
    beast::tcp_stream stream_;
    bool head_ = false;
    beast::flat_buffer buf_;
};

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
    for (;;) {
        auto ioc = std::make_unique<asio::io_context>(1);
        tcp::socket sock(*ioc);
        l->acceptor.accept(sock, ec);
        if (ec) {
            // Out of descriptors or a connection gone before it was taken:
            // wait a little and go on, as servers do.
            if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                ec == asio::error::connection_aborted || ec == asio::error::no_memory ||
                ec == asio::error::interrupted || ec == asio::error::try_again) {
                std::this_thread::sleep_for(milliseconds(20));
                continue;
            }
            logLine("server stopped: " + ec.message());
            return;
        }
        try {
            auto conn = std::make_shared<connection>(std::move(ioc), std::move(sock));
            std::thread([conn] { conn->run(); }).detach();
        } catch (const std::exception&) {
            // No task for this connection: it is dropped, the service goes on.
        }
    }
}

// ---- the running helper --------------------------------------------------------

namespace {

// GET /hello or POST /quit to 127.0.0.1:9109 within 2 seconds overall; the
// answer's body, or nothing when no answer came.
std::optional<std::string> localCall(http::verb verb, const char* path) {
    try {
        asio::io_context ioc(1);
        beast::tcp_stream stream(ioc);
        stream.expires_after(std::chrono::seconds(2));
        beast::error_code ec;
        auto run = [&] {
            ioc.restart();
            ioc.run();
        };
        stream.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), helperPort),
                             [&](beast::error_code e) { ec = e; });
        run();
        if (ec) return std::nullopt;
        http::request<http::string_body> req{verb, path, 11};
        req.set(http::field::host, "127.0.0.1:" + std::to_string(helperPort));
        req.set(http::field::user_agent, "dorvel-printer-helper");
        if (verb == http::verb::post) {
            req.set(http::field::content_type, "application/json");
            req.body() = "{}";
        }
        req.prepare_payload();
        http::async_write(stream, req, [&](beast::error_code e, std::size_t) { ec = e; });
        run();
        if (ec) return std::nullopt;
        beast::flat_buffer buf;
        http::response_parser<http::string_body> parser;
        parser.body_limit(1024 * 1024);
        http::async_read(stream, buf, parser, [&](beast::error_code e, std::size_t) { ec = e; });
        run();
        if (ec) return std::nullopt;
        return parser.get().body();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

bool helperOn() {
    auto body = localCall(http::verb::get, "/hello");
    if (!body) return false;
    bool isObject = false;
    std::vector<jsonMember> members;
    std::string helper;
    if (!readObject(*body, isObject, members)) return false;
    for (const auto& m : members)
        if (equalFold(m.key, "helper") && m.k == jsonMember::text) helper = m.value;
    return helper == identity;
}

void stopRunning() {
    if (!helperOn()) return;
    localCall(http::verb::post, "/quit");
    for (int i = 0; i < 25; ++i) {
        if (!helperOn()) return;
        std::this_thread::sleep_for(milliseconds(200));
    }
}

}  // namespace dorvel
