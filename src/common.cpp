/*
 * Decodes and vets UTF-8 characters, matches ASCII text without regard to case, breaks Unix time
 * into local fields, formats lists for the log, and normalises paths lexically. None of it keeps
 * state, and joinPath hands its joined text to cleanPath, so both give paths in the same form.
 */
#include "common.hpp"

#include <ctime>

#include "platform.hpp"

namespace dorvel {

// Reads s[i] without a bound check, so i must be below s.size(). For "é", bytes C3 A9: C3 matches
// 110xxxxx, so n is 2 and cp starts at 3. It then becomes 3<<6 | 0x29 = 0xE9, and 2 is returned.
std::size_t utf8At(std::string_view s, std::size_t i, char32_t& cp) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) { cp = c; return 1; }
    std::size_t n;
    char32_t min;
    if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; min = 0x10000; }
    else return 0;
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // min refuses overlong forms: C0 80 decodes to 0, which is below 0x80, so 0 is returned.
    // Surrogate halves and values past 0x10FFFF are refused as well.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

bool printableChar(char32_t cp) {
    if (cp < 0x20 || cp == 0x7F) return false;              // ASCII controls, DEL
    if (cp >= 0x80 && cp < 0xA0) return false;              // C1 controls, next-line among them
    if (cp == 0x00AD || cp == 0x180E) return false;         // soft hyphen, Mongolian vowel separator
    if (cp == 0x061C) return false;                         // Arabic letter mark
    if (cp >= 0x200B && cp <= 0x200F) return false;         // zero-width space and joiners, LRM, RLM
    if (cp >= 0x2028 && cp <= 0x202E) return false;         // line and paragraph separators, bidi embeddings and overrides
    if (cp >= 0x2060 && cp <= 0x206F) return false;         // word joiner, invisible operators, bidi isolates
    if (cp == 0xFEFF) return false;                         // zero-width no-break space
    if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;         // interlinear annotation
    if (cp >= 0xE0000 && cp <= 0xE007F) return false;       // tags: invisible copies of ASCII
    return true;
}

// Bytes outside A to Z are compared exactly, so non-ASCII letters match only when their bytes are
// identical.
bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// tm_year counts from 1900 and tm_mon from 0, hence the offsets in the returned fields.
localTime toLocal(std::int64_t unixSeconds) {
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::string listV(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ' ';
        out += items[i];
    }
    out += ']';
    return out;
}

std::string cleanPath(std::string_view path, char sep) {
    std::string p(path);
    for (char& c : p)
        if (c == '/' || c == '\\') c = sep;
    // A Windows drive ("C:") or a leading separator anchors the path: ".."
    // never climbs above it.
    std::string root;
    std::size_t i = 0;
    if (sep == '\\' && p.size() >= 2 && p[1] == ':' &&
        ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
        root = p.substr(0, 2);
        i = 2;
    }
    // With sep '\\', "C:\..\x" gives root "C:\" and rooted true, so the ".." is dropped and the
    // result is "C:\x".
    bool rooted = i < p.size() && p[i] == sep;
    if (rooted) {
        root += sep;
        // Keep a UNC prefix (\\server) whole.
        if (sep == '\\' && root.size() == 1 && p.size() > 1 && p[1] == sep) root += sep;
    }
    std::vector<std::string> parts;
    std::size_t start = i;
    while (start <= p.size()) {
        std::size_t end = p.find(sep, start);
        if (end == std::string::npos) end = p.size();
        std::string part = p.substr(start, end - start);
        if (part.empty() || part == ".") {
        } else if (part == "..") {
            // A ".." removes the part before it. With nothing to remove it is kept only in a
            // relative path, so "../../a" stays as it is.
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted) parts.push_back(part);
        } else {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string out = root;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += sep;
        out += parts[k];
    }
    // When everything cancels in a relative path, as in "a/..", the result is ".". A rooted path
    // keeps its root, so "/.." gives "/".
    if (out.empty()) return ".";
    return out;
}

std::string joinPath(const std::vector<std::string>& parts, char sep) {
    std::string joined;
    // An absolute later part does not restart the path: {"a", "/b"} joins to "a//b", which is
    // cleaned to "a/b".
    for (const auto& part : parts) {
        if (part.empty()) continue;
        if (!joined.empty()) joined += sep;
        joined += part;
    }
    // When every part is empty the result is an empty text, not the "." that cleanPath would give.
    if (joined.empty()) return "";
    return cleanPath(joined, sep);
}

std::string joinPath(const std::vector<std::string>& parts) {
    return joinPath(parts, pathSeparator());
}

}  // namespace dorvel
