// The state file's reader and writer.
//  - decodeState on the input as file content: a refused content leaves the
//    list as it was; whatever list it gives survives encodeState and
//    decodeState unchanged.
//  - For content in valid UTF-8 where "printers" is not named twice,
//    decodeState does what a reading through Boost.JSON's document form
//    does: a text that is not valid JSON (trailing data included) is refused
//    and changes nothing; otherwise null empties the list, an array of
//    strings becomes it, anything else leaves it.
//  - The input read as a list of texts (split at line feeds): encodeState
//    writes valid JSON that decodeState reads back as the same list, for
//    every list of valid UTF-8 texts (the only texts a list can hold).
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>

#include "fuzz_keys.hpp"
#include "fuzz_util.hpp"
#include "state.hpp"

namespace {

using fuzzutil::fail;

std::string joined(const std::vector<std::string>& l) {
    std::string s;
    for (const auto& x : l) s += x + "\n";
    return s;
}

void roundTrip(const std::vector<std::string>& list, std::string_view origin) {
    std::string text = dorvel::encodeState(list);
    boost::system::error_code ec;
    boost::json::parse(text, ec);
    if (ec) fail("encodeState writes text that is not JSON", text);
    std::vector<std::string> back = {"sentinel"};
    if (!dorvel::decodeState(text, back)) fail("decodeState refuses what encodeState wrote", text);
    if (back != list) fail("a list does not survive encodeState and decodeState", joined(list) + "--\n" + std::string(origin));
}

// What decoding the content should do to the list, or nothing when this
// reading cannot say (bad UTF-8, a repeated "printers").
std::optional<std::pair<bool, std::vector<std::string>>> reference(std::string_view content,
                                                                   std::vector<std::string> list) {
    if (!fuzzutil::validUtf8(content)) return std::nullopt;
    if (fuzzutil::topKeys(content)["printers"] > 1) return std::nullopt;
    boost::json::parse_options opts;
    opts.max_depth = 10000;
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(content, ec, {}, opts);
    if (ec) return std::make_pair(false, list);
    if (const auto* obj = v.if_object()) {
        for (const auto& [key, value] : *obj) {
            if (!fuzzutil::keyIs(key, "printers")) continue;
            if (value.is_null()) {
                list.clear();
            } else if (const auto* arr = value.if_array()) {
                std::vector<std::string> texts;
                bool strings = true;
                for (const auto& e : *arr) {
                    if (!e.is_string()) { strings = false; break; }
                    texts.emplace_back(e.get_string());
                }
                if (strings) list = std::move(texts);
            }
        }
    }
    return std::make_pair(true, list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);

    const std::vector<std::string> before = {"192.168.1.20", "10.0.0.5"};
    std::vector<std::string> list = before;
    bool ok = dorvel::decodeState(in, list);
    if (!ok && list != before) fail("a refused content changed the list", in);
    if (auto want = reference(in, before)) {
        if (ok != want->first)
            fail(ok ? "decodeState takes a content that is not valid JSON" : "decodeState refuses valid JSON", in);
        if (list != want->second) fail("decodeState gives another list than the document form", in);
    }
    roundTrip(list, in);

    std::vector<std::string> lines;
    std::string_view rest = in;
    while (!rest.empty() && lines.size() < 64) {
        std::size_t nl = rest.find('\n');
        lines.emplace_back(rest.substr(0, nl));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    bool valid = true;
    for (const auto& l : lines) valid = valid && fuzzutil::validUtf8(l);
    if (valid) roundTrip(lines, in);
    else dorvel::encodeState(lines);  // must not fail, whatever it writes
    return 0;
}
