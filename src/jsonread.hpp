// Reading the members of a small JSON object (the state file, the hello
// answer) with the streaming parser, so that Boost.JSON's value types and
// their allocator never enter the program.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dorvel {

struct jsonMember {
    enum kind { null, text, texts, other };
    std::string key;
    kind k = other;
    std::string value;               // for text
    std::vector<std::string> list;   // for an array of texts only
};

// Reads the first JSON value of the text and gives the members of it when
// it is an object (in order; nested values are summarised as `other`).
// False when the text does not start with a whole, well-formed JSON value.
// With whole set, the text must hold that one value and nothing but white
// space after it.
bool readObject(std::string_view text, bool& isObject, std::vector<jsonMember>& members,
                bool whole = false);

}  // namespace dorvel
