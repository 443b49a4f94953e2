#include "log.hpp"

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include "common.hpp"
#include "platform.hpp"
#include "state.hpp"

namespace dorvel {

namespace {

std::mutex logMu;                   // held while one line is handed to the output
std::unique_ptr<appendFile> logFile;  // set once by openLog, under logMu

}  // namespace

std::string formatLogLine(int year, int month, int day, int hour, int minute, int second,
                          std::string_view message) {
    char head[32];
    std::snprintf(head, sizeof head, "%04d/%02d/%02d %02d:%02d:%02d ", year, month, day, hour,
                  minute, second);
    std::string line = head;
    line.append(message);
    if (line.back() != '\n') line += '\n';
    return line;
}

void logLine(std::string_view message) {
    localTime t = toLocal(std::time(nullptr));
    std::string line = formatLogLine(t.year, t.month, t.day, t.hour, t.minute, t.second, message);
    std::lock_guard lock(logMu);
    // The file first: a windowed program has no standard error, and a failure
    // there must never keep the line out of the file.
    if (logFile && !logFile->write(line.data(), line.size())) return;
    writeStderr(line.data(), line.size());
}

void openLog() {
    std::string path = joinPath({dataDir(), "helper.log"});
    if (auto size = fileSize(path); size && *size > logSizeLimit) removeFile(path);
    auto file = openAppend(path);
    if (!file) return;
    std::lock_guard lock(logMu);
    logFile = std::move(file);
}

}  // namespace dorvel
