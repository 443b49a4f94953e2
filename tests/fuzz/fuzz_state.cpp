// The state file's reader and writer.
//  - decodeState on the input as file content: a refused content leaves the
//    list as it was; whatever list it gives survives encodeState and
//    decodeState unchanged.
//  - The input read as a list of texts (split at line feeds): encodeState
//    writes valid JSON that decodeState reads back as the same list, for
//    every list of valid UTF-8 texts (the only texts a list can hold).
#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);

    const std::vector<std::string> before = {"192.168.1.20", "10.0.0.5"};
    std::vector<std::string> list = before;
    bool ok = dorvel::decodeState(in, list);
    if (!ok && list != before) fail("a refused content changed the list", in);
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
