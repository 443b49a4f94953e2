// The bridge on 127.0.0.1:9109: admission, the calls, and the client that
// talks to a running helper.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "json.hpp"

namespace dorvel {

// ---- admission -------------------------------------------------------------
bool allowedHost(std::string_view host);
bool allowedOrigin(std::string_view origin);
// allowedOrigin with the given development origins instead of the build's.
bool allowedOriginWith(std::string_view origin, const std::vector<std::string>& dev);
// The development origins this build admits besides the web app's: the
// CMake list DORVEL_DEV_ORIGINS of a development build (DORVEL_DEV_BUILD);
// empty in every other build.
const std::vector<std::string>& devOrigins();
// The words of a space-separated list (how the build hands the list over).
std::vector<std::string> splitOrigins(std::string_view list);

// Whose job ids an admitted origin's ids count with (10,000 each): the web
// app's origin and each office policy origin its own, the callers without an
// origin theirs (empty), and every development origin (localhost,
// 127.0.0.1, *.localhost) one pool for all of them ("dev").
std::string originPool(std::string_view origin);

// ---- time-outs -------------------------------------------------------------
std::chrono::milliseconds printTimeout(std::int64_t t);
std::chrono::milliseconds findTimeout(std::int64_t t);

// ---- bodies and answers ----------------------------------------------------

// Reads a body as the bridge does: the first JSON value, case-insensitive
// keys, fields of the wrong type left zero; anything else leaves it zero.
// Feed the body in pieces; finish() completes the job.
class jobReader {
public:
    jobReader();
    ~jobReader();
    jobReader(const jobReader&) = delete;
    jobReader& operator=(const jobReader&) = delete;
    // Expected body size, to size the print data buffer once.
    void expect(std::uint64_t size);
    void put(const char* data, std::size_t size);
    // The job as read; zero unless one whole JSON object was read.
    job finish();
private:
    struct impl;
    impl* p_;
};
job readJob(std::string_view body);

// Strict standard base64 (padding required, CR and LF skipped).
class base64Decoder {
public:
    // sizeHint, when not 0, is the most the output can grow to: growth stops
    // there instead of doubling past it.
    explicit base64Decoder(std::vector<unsigned char>& out, std::size_t sizeHint = 0)
        : out_(out), sizeHint_(sizeHint) {}
    void put(std::string_view chunk);
    // True when the whole text was valid and padded.
    bool finish();
private:
    std::size_t bulk(const unsigned char* p, std::size_t i, std::size_t n);
    bool step(unsigned char c);
    void grow(std::size_t need);
    std::vector<unsigned char>& out_;
    std::size_t sizeHint_ = 0;
    unsigned quad_ = 0;
    int count_ = 0;
    int pad_ = 0;
    bool bad_ = false;
};
bool decodeBase64(std::string_view text, std::vector<unsigned char>& out);

// ---- the service -----------------------------------------------------------

// The bound listener on 127.0.0.1:9109 (opaque outside the bridge).
struct listener;
struct listenerDeleter {
    void operator()(listener* l) const;
};
using listenerPtr = std::unique_ptr<listener, listenerDeleter>;

// Opens the listener on 127.0.0.1:port; on failure gives nullptr and the
// error text.
listenerPtr openListener(std::string& error, unsigned short port = helperPort);

// Serves the listener on the calling thread, which becomes the bridge's
// loop, until it fails; logs "listening on" and "server stopped". ended
// runs on the loop once the bridge has quit (a /quit or requestQuit) and
// drained its print jobs.
void serve(listenerPtr l, std::function<void()> ended);

// Asks the bridge to quit (any thread): it stops accepting at once, answers
// the jobs waiting for their printer, lets the jobs being written finish,
// then runs serve's ended.
void requestQuit();

// Asks the bridge for a search of the own networks (any thread), after the
// searches before it.
void requestSearch();

// The connection code without a listener, on the caller's thread: adopt
// hands it one end of a connected stream socket pair (the other end is the
// caller's), runFor runs the loop for at most that long. For the request
// fuzzer, which drives thousands of connections a second this way.
class connectionLoop {
public:
    connectionLoop();
    ~connectionLoop();
    connectionLoop(const connectionLoop&) = delete;
    connectionLoop& operator=(const connectionLoop&) = delete;
    bool adopt(std::intptr_t fd);
    // Runs what is ready without waiting; gives how many handlers ran.
    std::size_t poll();
    void runFor(std::chrono::milliseconds t);
private:
    struct impl;
    impl* p_;
};


}  // namespace dorvel
