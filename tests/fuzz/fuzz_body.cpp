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
#include <boost/json/basic_parser_impl.hpp>
#include <cstddef>
#include <cstdint>

#include "fuzz_util.hpp"
#include "server.hpp"

namespace {

using fuzzutil::fail;

std::string describe(const dorvel::job& j) {
    return "host=" + j.host + " port=" + std::to_string(j.port) + " timeoutMs=" +
           std::to_string(j.timeoutMs) + " dataOk=" + (j.dataOk ? "1" : "0") +
           " data=" + std::to_string(j.data.size()) + " bytes";
}

bool same(const dorvel::job& a, const dorvel::job& b) {
    return a.host == b.host && a.port == b.port && a.timeoutMs == b.timeoutMs &&
           a.dataOk == b.dataOk && a.data == b.data;
}

bool keyIs(std::string_view key, std::string_view name) {
    if (key.size() != name.size()) return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        char c = key[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != name[i]) return false;
    }
    return true;
}

// Counts the keys of the top-level object that name a field (the document
// form keeps only one member per key, so it cannot tell).
struct keyCounter {
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    using ec_t = boost::system::error_code;
    using sv = boost::json::string_view;
    int depth = 0;
    std::string key;
    int count[4] = {};
    bool on_document_begin(ec_t&) { return true; }
    bool on_document_end(ec_t&) { return true; }
    bool on_object_begin(ec_t&) { ++depth; return true; }
    bool on_object_end(std::size_t, ec_t&) { --depth; return true; }
    bool on_array_begin(ec_t&) { ++depth; return true; }
    bool on_array_end(std::size_t, ec_t&) { --depth; return true; }
    bool on_key_part(sv s, std::size_t, ec_t&) { key.append(s.data(), s.size()); return true; }
    bool on_key(sv s, std::size_t, ec_t&) {
        key.append(s.data(), s.size());
        static const char* names[] = {"host", "port", "base64", "timeoutms"};
        if (depth == 1)
            for (int f = 0; f < 4; ++f)
                if (keyIs(key, names[f])) ++count[f];
        key.clear();
        return true;
    }
    bool on_string_part(sv, std::size_t, ec_t&) { return true; }
    bool on_string(sv, std::size_t, ec_t&) { return true; }
    bool on_number_part(sv, ec_t&) { return true; }
    bool on_int64(std::int64_t, sv, ec_t&) { return true; }
    bool on_uint64(std::uint64_t, sv, ec_t&) { return true; }
    bool on_double(double, sv, ec_t&) { return true; }
    bool on_bool(bool, ec_t&) { return true; }
    bool on_null(ec_t&) { return true; }
    bool on_comment_part(sv, ec_t&) { return true; }
    bool on_comment(sv, ec_t&) { return true; }
};

bool repeatedField(std::string_view body) {
    boost::json::parse_options opts;
    opts.max_depth = 10000;
    opts.allow_invalid_utf8 = true;
    boost::json::basic_parser<keyCounter> p(opts);
    boost::system::error_code ec;
    p.write_some(false, body.data(), body.size(), ec);
    for (int c : p.handler().count)
        if (c > 1) return true;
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
        if (keyIs(key, "host")) {
            if (value.is_string()) j.host = std::string(value.get_string());
        } else if (keyIs(key, "port")) {
            if (value.is_int64()) j.port = value.get_int64();
        } else if (keyIs(key, "timeoutms")) {
            if (value.is_int64()) j.timeoutMs = value.get_int64();
        } else if (keyIs(key, "base64")) {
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
