// Installed printers on a build without a spooler to ask (a Linux build
// without libcups): there are none.
#include "spooler.hpp"

namespace dorvel::spooler {

listing listPrinters() {
    listing out;
    out.ok = true;
    return out;
}

std::optional<installed> findPrinter(const std::string&, std::string& error) {
    error.clear();
    return std::nullopt;
}

result printRaw(const std::string&, const std::string&, const std::vector<unsigned char>&) {
    result r;
    r.error = "no such printer";
    return r;
}

}  // namespace dorvel::spooler

namespace dorvel::spooler {

askTarget findAskTarget(const std::string&) {
    askTarget t;
    t.error = "no such printer";
    return t;
}

portAnswer askThroughSpooler(const std::string&, portstatus::language, std::chrono::milliseconds) {
    return {std::nullopt, cannotAsk};
}

}  // namespace dorvel::spooler
