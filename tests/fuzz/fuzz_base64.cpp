// The base64 decoder. The input is used twice:
//  - as a base64 text: decodeBase64 accepts exactly what the textbook decoder
//    in fuzz_util.hpp accepts and gives the same bytes, and the streaming
//    decoder fed in pieces agrees with both;
//  - as print data: its padded encoding, with line breaks put in at places
//    chosen from the input, decodes back to the same bytes.
#include <cstddef>
#include <cstdint>

#include "fuzz_util.hpp"
#include "server.hpp"

using fuzzutil::fail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto want = fuzzutil::referenceBase64(text);

    std::vector<unsigned char> got;
    bool ok = dorvel::decodeBase64(text, got);
    if (ok != want.has_value()) fail(ok ? "decoder accepts a text the reference rejects"
                                        : "decoder rejects a text the reference accepts", text);
    if (ok && got != *want) fail("decoder gives other bytes than the reference", text);

    fuzzutil::rng r(text);
    for (int mode = 0; mode < 3; ++mode) {
        std::vector<unsigned char> streamed;
        dorvel::base64Decoder d(streamed);
        for (auto piece : fuzzutil::split(text, r, mode)) d.put(piece);
        bool sok = d.finish();
        if (sok != ok) fail("decoding in pieces changes the verdict", text);
        if (sok && streamed != got) fail("decoding in pieces changes the bytes", text);
    }

    // Round trip of the input as data.
    std::vector<unsigned char> bytes(data, data + size);
    std::string encoded = fuzzutil::encodeBase64(bytes);
    std::string broken;
    for (char c : encoded) {
        switch (r.below(16)) {
            case 0: broken += '\n'; break;
            case 1: broken += "\r\n"; break;
            default: break;
        }
        broken += c;
    }
    for (const std::string* t : {&encoded, &broken}) {
        std::vector<unsigned char> back;
        if (!dorvel::decodeBase64(*t, back)) fail("a padded encoding is rejected", *t);
        if (back != bytes) fail("a padded encoding decodes to other bytes", *t);
    }
    // Without its padding the same text is refused (when it had any).
    if (!encoded.empty() && encoded.back() == '=') {
        std::string bare = encoded.substr(0, encoded.find('='));
        std::vector<unsigned char> back;
        if (dorvel::decodeBase64(bare, back)) fail("an unpadded text is accepted", bare);
    }
    return 0;
}
