// The process-wide logger: one line per message, under one lock.
#pragma once

#include <string>
#include <string_view>

namespace dorvel {

// Writes one line: "YYYY/MM/DD HH:MM:SS message\n" in local time. The line
// feed is added only when the message does not already end with one.
void logLine(std::string_view message);

// Builds a line as logLine writes it (for tests): the header for the given
// local broken-down time, then the message.
std::string formatLogLine(int year, int month, int day, int hour, int minute, int second,
                          std::string_view message);

// Adds "helper.log" in the data folder in front of standard error. Deletes a
// file larger than 512 KiB first. Failures are silent.
void openLog();

inline constexpr unsigned long long logSizeLimit = 524288;

}  // namespace dorvel
