// The bridge's JSON answers: compact, < > & U+2028 U+2029 escaped inside
// strings, then "\n". Reading JSON is jsonread.hpp's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "snmp.hpp"

namespace dorvel {

std::string jsonString(std::string_view s);
std::string resultJson(const result& r);
const std::string& helloJson();
// {"ok":true,"name":...,"state":...,"problems":[...]} with the members that
// are known, then "\n".
std::string statusJson(const snmp::printerStatus& st);
// {"ok":true,"printers":[{"host":...,"name":...,...}]} for the given hosts
// with what is known of each, then "\n".
std::string printersJson(const std::vector<std::string>& hosts);

}  // namespace dorvel
