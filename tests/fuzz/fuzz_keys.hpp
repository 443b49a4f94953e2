// Counts the keys of a JSON text's top-level object, folded to lower case
// (ASCII), as they appear: Boost.JSON's document form keeps one member per
// key and so cannot tell whether a key was repeated.
#pragma once

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <map>
#include <string>
#include <string_view>

namespace fuzzutil {

// Whether a key names the field, letter case aside (ASCII), written here
// apart from the program's own compare so that the fuzzers check it.
bool keyIs(std::string_view key, std::string_view name) {
    if (key.size() != name.size()) return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        char c = key[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != name[i]) return false;
    }
    return true;
}


struct keyCounter {
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);
    using ec_t = boost::system::error_code;
    using sv = boost::json::string_view;
    int depth = 0;
    std::string key;
    std::map<std::string, int> count;
    bool on_document_begin(ec_t&) { return true; }
    bool on_document_end(ec_t&) { return true; }
    bool on_object_begin(ec_t&) { ++depth; return true; }
    bool on_object_end(std::size_t, ec_t&) { --depth; return true; }
    bool on_array_begin(ec_t&) { ++depth; return true; }
    bool on_array_end(std::size_t, ec_t&) { --depth; return true; }
    bool on_key_part(sv s, std::size_t, ec_t&) { key.append(s.data(), s.size()); return true; }
    bool on_key(sv s, std::size_t, ec_t&) {
        key.append(s.data(), s.size());
        if (depth == 1) {
            for (char& c : key)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            ++count[key];
        }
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

// How often each top-level key (lower case) appears in the first value.
inline std::map<std::string, int> topKeys(std::string_view text) {
    boost::json::parse_options opts;
    opts.max_depth = 10000;
    opts.allow_invalid_utf8 = true;
    boost::json::basic_parser<keyCounter> p(opts);
    boost::system::error_code ec;
    p.write_some(false, text.data(), text.size(), ec);
    return p.handler().count;
}

}  // namespace fuzzutil
