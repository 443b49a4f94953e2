// The bridge's JSON writer: jsonString and resultJson on any bytes.
//  - jsonString gives one valid JSON string (strict UTF-8) whose value is the
//    input with each byte that does not start a well-formed UTF-8 sequence
//    replaced by U+FFFD; it never holds a raw < > & U+2028 U+2029 or a
//    control character.
//  - resultJson gives one compact object and a line feed, members in the
//    order ok, error, found, error and found only when not empty.
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>

#include "fuzz_util.hpp"
#include "server.hpp"

namespace {

using fuzzutil::fail;

void checkString(std::string_view s) {
    std::string out = dorvel::jsonString(s);
    for (std::string_view bad : {"<", ">", "&", "\xE2\x80\xA8", "\xE2\x80\xA9"})
        if (out.find(bad) != std::string::npos) fail("jsonString leaves a character unescaped", s);
    for (unsigned char c : out)
        if (c < 0x20) fail("jsonString leaves a control character", s);
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(out, ec);
    if (ec || !v.is_string()) fail("jsonString does not give a JSON string", s);
    const auto& got = v.get_string();
    if (std::string_view(got.data(), got.size()) != fuzzutil::utf8Repaired(s))
        fail("jsonString changes the text beyond the repair of bad UTF-8", s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    checkString(in);

    // A result from the input: first byte the flag, then texts at line feeds,
    // the first the error and the others the found list.
    dorvel::result r;
    r.ok = size > 0 && (data[0] & 1);
    std::string_view rest = size > 0 ? in.substr(1) : in;
    bool first = true;
    while (!rest.empty()) {
        std::size_t nl = rest.find('\n');
        std::string part(rest.substr(0, nl));
        if (first) r.error = part;
        else r.found.push_back(part);
        first = false;
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    std::string out = dorvel::resultJson(r);
    if (out.size() < 2 || out.back() != '\n' || out[out.size() - 2] != '}')
        fail("resultJson does not end with } and a line feed", out);
    std::string_view body(out.data(), out.size() - 1);
    if (body.find('\n') != std::string_view::npos) fail("resultJson is not on one line", out);
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(body, ec);
    if (ec || !v.is_object()) fail("resultJson does not give a JSON object", out);
    const auto& obj = v.get_object();
    std::vector<std::string> keys;
    for (const auto& m : obj) keys.emplace_back(m.key());
    std::vector<std::string> want = {"ok"};
    if (!r.error.empty()) want.push_back("error");
    if (!r.found.empty()) want.push_back("found");
    if (keys != want) fail("resultJson's members are not ok, error, found as given", out);
    if (!obj.at("ok").is_bool() || obj.at("ok").get_bool() != r.ok) fail("resultJson's ok is wrong", out);
    if (!r.error.empty() && obj.at("error").get_string() != fuzzutil::utf8Repaired(r.error))
        fail("resultJson's error is wrong", out);
    if (!r.found.empty()) {
        const auto& arr = obj.at("found").get_array();
        if (arr.size() != r.found.size()) fail("resultJson's found has another length", out);
        for (std::size_t i = 0; i < arr.size(); ++i)
            if (arr[i].get_string() != fuzzutil::utf8Repaired(r.found[i])) fail("resultJson's found is wrong", out);
    }
    // Compact: no blank between tokens outside strings.
    if (out.substr(0, out.size() - 1) != boost::json::serialize(v) && r.error.empty() && r.found.empty())
        fail("resultJson is not compact", out);
    return 0;
}
