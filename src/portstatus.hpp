// Status asked on the print port itself, without sockets: the real-time
// requests of ESC/POS (DLE EOT n) and ZPL (~HS), a reader of the answers
// that takes bytes as they come and skips whatever is not an answer, and
// what the answers say in the words the SNMP status uses.
//
// Asking is only ever done when the caller names the printer's language: a
// printer of another language takes the request for print data and prints
// it as text (a label printer would feed a label with "~HS" on it).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "snmp.hpp"

namespace dorvel::portstatus {

enum class language { escpos, zpl };

// "escpos" or "zpl" (ASCII letters in any case); nothing for another text.
std::optional<language> languageOf(std::string_view text);

// The request bytes: ESC/POS DLE EOT 1, 2, 3 and 4 (10 04 01 ... 10 04 04),
// ZPL "~HS".
std::vector<unsigned char> request(language l);

// How many answers a whole status holds: 4 bytes (ESC/POS), 3 strings (ZPL).
std::size_t answersWanted(language l);

// Reads the answers out of the bytes that come back, in any pieces.
//
// ESC/POS: every byte with (b & 0x93) == 0x12 is the answer to the next
// request, in order (n = 1 to 4); any other byte is skipped.
//
// ZPL: a string is STX, up to maxZplString bytes, ETX; the CR LF after it
// and anything outside a string are skipped. An STX inside a string starts
// it again (what came before was cut off), and a string that grows past the
// limit is dropped. Only strings of the form ~HS gives count, by their
// number of comma-separated fields: 12 for the first, 11 for the second, 2
// for the third; each counts only in its place, after the one before it.
// A second set of three is not read.
class reader {
public:
    explicit reader(language l) : lang_(l) {}
    language lang() const { return lang_; }

    void feed(const unsigned char* data, std::size_t size);
    // All answers are in.
    bool complete() const { return answers() == answersWanted(lang_); }
    // The answers read so far (ESC/POS bytes, or ZPL strings).
    std::size_t answers() const { return lang_ == language::escpos ? bytes_.size() : strings_.size(); }
    const std::vector<unsigned char>& escposAnswers() const { return bytes_; }
    // Each string's fields, without STX and ETX.
    const std::vector<std::vector<std::string>>& zplAnswers() const { return strings_; }

    static constexpr std::size_t maxZplString = 128;

private:
    void zplByte(unsigned char b);
    language lang_;
    std::vector<unsigned char> bytes_;
    std::vector<std::vector<std::string>> strings_;
    bool inString_ = false;
    std::string current_;
};

// The printer's state and problems from the answers read so far, in the
// SNMP status's words (name left empty: the print port does not say it).
// Nothing when there is no answer at all.
//
// ESC/POS, per answer: n = 1: 0x08 "offline", 0x04 clear "drawer open" (the
// drawer's pin 3 low; a printer without a drawer reads high); n = 2: 0x04
// "door open" (the cover), 0x20 "no paper", 0x40 "error"; n = 3: 0x04,
// 0x08 (autocutter), 0x20, 0x40 "error"; n = 4: 0x0C "low paper", 0x60
// "no paper". State "down" when offline, "idle" otherwise.
//
// ZPL: first string: paper out "no paper", pause "paused", corrupt RAM,
// under or over temperature "error"; second: head up "head open", ribbon
// out "ribbon out". State "down" with any of these, "printing" with
// formats in the buffer or labels left in a batch, "idle" otherwise.
std::optional<snmp::printerStatus> interpret(const reader& r);

// What ZPL silence says: the print port took the connection but no status
// string came back in time. Some Zebra firmware does not answer ~HS while
// the head is open or the media is out, so this is a status (state
// "unknown", problem "no answer"), not a failure. ESC/POS printers answer
// DLE EOT even offline: their silence is "no status".
snmp::printerStatus zplSilence();

}  // namespace dorvel::portstatus
