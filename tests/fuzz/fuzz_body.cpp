// The request body reader. The input is a body as it would arrive.
//
//  - Fed to jobReader in pieces (byte by byte, and in pieces cut by a
//    generator seeded from the input) it gives exactly what readJob gives for
//    the whole body.
//  - readJob agrees with a plain reading of the same body through Boost.JSON's
//    document parser whenever no field is named twice (a repeated key is a
//    matter of order that the document form does not keep).
//  - Print data is only kept when it was valid base64.
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>

#include "fuzz_keys.hpp"
#include "fuzz_util.hpp"
#include "server.hpp"

namespace {

using fuzzutil::fail;

std::string describe(const dorvel::job& j) {
    return "host=" + j.host + " port=" + std::to_string(j.port) + " timeoutMs=" +
           std::to_string(j.timeoutMs) + " dataOk=" + (j.dataOk ? "1" : "0") +
           " data=" + std::to_string(j.data.size()) + " bytes" + (j.hasPrinter ? " printer=" + j.printer : "");
}

bool same(const dorvel::job& a, const dorvel::job& b) {
    return a.host == b.host && a.port == b.port && a.timeoutMs == b.timeoutMs &&
           a.dataOk == b.dataOk && a.data == b.data && a.hasPrinter == b.hasPrinter && a.printer == b.printer;
}

bool repeatedField(std::string_view body) {
    auto keys = fuzzutil::topKeys(body);
    for (const char* name : {"host", "port", "base64", "timeoutms", "printer"})
        if (keys[name] > 1) return true;
    return false;
}

// The job as the document form of the first JSON value gives it; nothing
// when a field's key appears more than once.
std::optional<dorvel::job> reference(std::string_view body) {
    if (repeatedField(body)) return std::nullopt;
    boost::json::parse_options opts;
    opts.max_depth = 10000;
    opts.allow_invalid_utf8 = true;
    boost::json::stream_parser p({}, opts);
    boost::system::error_code ec;
    p.write_some(body.data(), body.size(), ec);
    if (!ec && !p.done()) p.finish(ec);
    dorvel::job j;
    if (ec || !p.done()) return j;
    boost::json::value v = p.release();
    const auto* obj = v.if_object();
    if (!obj) return j;
    for (const auto& [key, value] : *obj) {
        if (fuzzutil::keyIs(key, "host")) {
            if (value.is_string()) j.host = std::string(value.get_string());
        } else if (fuzzutil::keyIs(key, "port")) {
            if (value.is_int64()) j.port = value.get_int64();
        } else if (fuzzutil::keyIs(key, "timeoutms")) {
            if (value.is_int64()) j.timeoutMs = value.get_int64();
        } else if (fuzzutil::keyIs(key, "printer")) {
            // A text is kept up to one byte past the longest name; anything
            // else but null leaves an empty name.
            if (value.is_string()) {
                j.hasPrinter = true;
                j.printer = std::string(value.get_string()).substr(0, 257);
            } else if (!value.is_null()) {
                j.hasPrinter = true;
            }
        } else if (fuzzutil::keyIs(key, "base64")) {
            if (value.is_string()) {
                const auto& s = value.get_string();
                auto data = fuzzutil::referenceBase64({s.data(), s.size()});
                j.dataOk = data.has_value();
                if (data) j.data = std::move(*data);
            }
        }
    }
    return j;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    dorvel::job whole = dorvel::readJob(body);
    if (!whole.dataOk && !whole.data.empty()) fail("data kept without valid base64", describe(whole));

    fuzzutil::rng r(body);
    for (int mode = 0; mode < 4; ++mode) {
        dorvel::jobReader reader;
        // The announced size is only a hint; give a wrong one now and then.
        reader.expect(mode == 3 ? r.below(size * 2 + 1) : size);
        for (auto piece : fuzzutil::split(body, r, mode)) reader.put(piece.data(), piece.size());
        dorvel::job pieces = reader.finish();
        if (!same(whole, pieces))
            fail(("split reading differs (mode " + std::to_string(mode) + "): whole " + describe(whole) +
                  " / pieces " + describe(pieces)).c_str(),
                 body);
    }

    if (auto ref = reference(body); ref && !same(whole, *ref))
        fail(("reader differs from the document form: reader " + describe(whole) + " / document " +
              describe(*ref)).c_str(),
             body);
    return 0;
}
