/*
 * Turns a printer's language into the bytes that ask it for status, collects the answers from the
 * bytes that come back, and turns them into a state and a list of problems. A reader is fed each
 * piece as it arrives. Once it is complete, or the asking has ended, interpret reads only the
 * answers it kept, so a partial set still gives a partial status.
 */
#include "portstatus.hpp"

#include <algorithm>

#include "common.hpp"

namespace dorvel::portstatus {

namespace {

constexpr unsigned char STX = 0x02;
constexpr unsigned char ETX = 0x03;

// The fields of each ~HS string, in order.
constexpr std::size_t zplFields[3] = {12, 11, 2};

// Splits at commas; nothing unless there are exactly want fields, each of
// one or more digits.
std::optional<std::vector<std::string>> zplFieldsOf(std::string_view s, std::size_t want) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        // An empty field rejects the whole string: "1,,2" fails, and so does a trailing comma as
        // in "1,2,", whose last field is empty.
        std::size_t comma = s.find(',', start);
        std::string_view f = s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        if (f.empty() || !std::all_of(f.begin(), f.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        out.emplace_back(f);
        // Stops as soon as there are too many fields rather than splitting the rest of a long
        // string.
        if (out.size() > want) return std::nullopt;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (out.size() != want) return std::nullopt;
    return out;
}

// A flag or a count: set when any digit is not 0.
bool set(const std::string& field) {
    // "000" is clear and "010" is set, so the field's width does not matter.
    return std::any_of(field.begin(), field.end(), [](char c) { return c != '0'; });
}

void add(std::vector<std::string>& problems, const char* word) {
    // Each problem word is listed once, in the order first found: "no paper" from both ESC/POS
    // answer 2 and answer 4 appears once.
    if (std::find(problems.begin(), problems.end(), word) == problems.end()) problems.emplace_back(word);
}

}  // namespace

std::optional<language> languageOf(std::string_view text) {
    if (equalFold(text, "escpos")) return language::escpos;
    if (equalFold(text, "zpl")) return language::zpl;
    return std::nullopt;
}

std::vector<unsigned char> request(language l) {
    if (l == language::zpl) return {'~', 'H', 'S'};
    // The four requests go in order, and the reader takes the answers in that same order, so each
    // kept byte's position says which request it answers.
    return {0x10, 0x04, 0x01, 0x10, 0x04, 0x02, 0x10, 0x04, 0x03, 0x10, 0x04, 0x04};
}

std::size_t answersWanted(language l) { return l == language::escpos ? 4 : 3; }

void reader::feed(const unsigned char* data, std::size_t size) {
    // Bytes after the last wanted answer are dropped, so a ZPL reader never holds more than three
    // strings.
    for (std::size_t i = 0; i < size && !complete(); ++i) {
        unsigned char b = data[i];
        if (lang_ == language::escpos) {
            if ((b & 0x93) == 0x12) bytes_.push_back(b);
        } else {
            zplByte(b);
        }
    }
}

void reader::zplByte(unsigned char b) {
    // An STX is taken even outside a string, so a string that starts mid-stream is still caught.
    if (b == STX) {
        // A new string, or one that starts again after a cut.
        inString_ = true;
        current_.clear();
        return;
    }
    if (!inString_) return;
    if (b == ETX) {
        inString_ = false;
        // strings_.size() is at most 2 here because feed stops once three strings are in. It picks
        // the field count for the next place, so a string with the wrong count is skipped and the
        // next string must fill the same place.
        if (auto fields = zplFieldsOf(current_, zplFields[strings_.size()])) strings_.push_back(std::move(*fields));
        current_.clear();
        return;
    }
    if (current_.size() >= maxZplString) {
        // Too long for a status string: not one.
        inString_ = false;
        current_.clear();
        return;
    }
    current_.push_back(static_cast<char>(b));
}

std::optional<snmp::printerStatus> interpret(const reader& r) {
    if (r.answers() == 0) return std::nullopt;
    snmp::printerStatus st;
    auto& p = st.problems;
    if (r.lang() == language::zpl) {
        const auto& s = r.zplAnswers();
        bool busy = false;
        // First string: aaa,b,c,dddd,eee,f,g,h,iii,j,k,l.
        const auto& one = s[0];
        if (set(one[1])) add(p, "no paper");
        if (set(one[2])) add(p, "paused");
        if (set(one[9]) || set(one[10]) || set(one[11])) add(p, "error");
        if (set(one[4])) busy = true;
        // Second string: mmm,n,o,p,q,r,s,t,uuuuuuuu,v,www.
        if (s.size() > 1) {
            const auto& two = s[1];
            if (set(two[2])) add(p, "head open");
            if (set(two[3])) add(p, "ribbon out");
            if (set(two[8])) busy = true;
        }
        // Any problem outranks busy: a paused printer with labels queued is "down".
        st.state = !p.empty() ? "down" : busy ? "printing" : "idle";
        return st;
    }
    const auto& a = r.escposAnswers();
    bool offline = false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char b = a[i];
        switch (i) {
            case 0:
                if (b & 0x08) {
                    offline = true;
                    add(p, "offline");
                }
                if (!(b & 0x04)) add(p, "drawer open");
                break;
            case 1:
                if (b & 0x04) add(p, "door open");
                if (b & 0x20) add(p, "no paper");
                if (b & 0x40) add(p, "error");
                break;
            case 2:
                // 0x6C covers bits 0x04, 0x08, 0x20 and 0x40 of the third answer.
                if (b & 0x6C) add(p, "error");
                break;
            case 3:
                if (b & 0x60) add(p, "no paper");
                else if ((b & 0x0C) && std::find(p.begin(), p.end(), "no paper") == p.end()) add(p, "low paper");
                break;
        }
    }
    // Only offline makes the state "down"; a printer with the door open or no paper stays "idle"
    // with those problems listed.
    st.state = offline ? "down" : "idle";
    return st;
}

snmp::printerStatus zplSilence() {
    snmp::printerStatus st;
    st.state = "unknown";
    st.problems = {"no answer"};
    return st;
}

}  // namespace dorvel::portstatus
