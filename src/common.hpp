// Names, records and small text helpers shared by every unit of the helper.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#ifndef DORVEL_WEB_APP_ORIGIN
#define DORVEL_WEB_APP_ORIGIN "https://app.dorvel.example"
#endif

namespace dorvel {

inline constexpr unsigned short helperPort = 9109;
inline constexpr unsigned short printerPort = 9100;
inline constexpr const char* displayName = "Dorvel printer helper";
inline constexpr const char* helperVersion = "1.2.0";
inline constexpr const char* identity = "dorvel";
// The web app's production https origin: a setting of the build.
inline constexpr const char* webAppOrigin = DORVEL_WEB_APP_ORIGIN;
inline const std::string webAppURL = std::string(webAppOrigin) + "/app";

// A SHA-256 digest.
using digest = std::array<unsigned char, 32>;

// The bridge's request record, read from the JSON body of a POST.
struct job {
    std::string host;
    // "printer": an installed printer's name instead of a host; a value that
    // is not a text leaves printer empty (a null counts as absent).
    bool hasPrinter = false;
    std::string printer;
    std::int64_t port = 0;
    std::int64_t timeoutMs = 0;
    // The "base64" text is decoded while the body is read: dataOk tells
    // whether it was a whole, padded standard base64 text, data holds the
    // bytes. A missing text is not ok.
    bool dataOk = false;
    std::vector<unsigned char> data;
    // "jobId", when given (a null counts as absent): its text, cut after 65
    // characters, which is already too long; a value that is not a text
    // leaves jobIdBad set.
    bool hasJobId = false;
    bool jobIdBad = false;
    std::string jobId;
    // With a job id: the SHA-256 of data, made while the body was read.
    digest sum{};
    // "ask" (/status on the print port), when given (a null counts as
    // absent): its text, cut after 17 characters; a value that is not a text
    // leaves askBad set.
    bool hasAsk = false;
    bool askBad = false;
    std::string ask;
    // "installed": true asks /printers for the printers installed in the
    // system as well; any other value leaves it false.
    bool installed = false;
};

// The bridge's reply record; also the outcome of a print connection.
struct result {
    bool ok = false;
    std::string error;
    std::vector<std::string> found;
    // For a print: whether the connection to the printer was made, so that
    // some of the data may have reached it. Not part of the answer.
    bool reached = false;
};

// ---- text --------------------------------------------------------------------

// The UTF-8 sequence at s[i]: its length and code point; 0 when it is not
// valid UTF-8 (overlong, surrogate, cut short, or a stray byte).
std::size_t utf8At(std::string_view s, std::size_t i, char32_t& cp);

// Whether a character can be shown as it is in a line of text from outside
// (a caller's text in the log, a printer's name): false for C0 and C1
// controls (next-line among them), DEL, line and paragraph separators,
// bidirectional marks, embeddings, overrides and isolates, and zero-width
// and other invisible format characters. Letters of any script, symbols and
// emoji are printable.
bool printableChar(char32_t cp);

// Whether two texts are equal when ASCII letters are compared without
// regard to case (how JSON keys are matched to fields).
bool equalFold(std::string_view a, std::string_view b);

// The local wall-clock time of t, broken down.
struct localTime {
    int year, month, day, hour, minute, second;
};
localTime toLocal(std::int64_t unixSeconds);

// ---- log placeholders ------------------------------------------------------

// %v of a list of texts: [a b c], [] when empty.
std::string listV(const std::vector<std::string>& items);

// %v of a flag.
inline const char* boolV(bool b) { return b ? "true" : "false"; }

// ---- paths -----------------------------------------------------------------

// Joins the components with sep, dropping empty ones, and cleans the result
// lexically: both slashes become sep, repeated separators collapse, "." and
// ".." parts are resolved, and no separator trails.
std::string joinPath(const std::vector<std::string>& parts, char sep);
std::string cleanPath(std::string_view path, char sep);

// Joins with the running platform's separator.
std::string joinPath(const std::vector<std::string>& parts);

}  // namespace dorvel
