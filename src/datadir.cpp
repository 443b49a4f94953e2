/*
 * Gives the helper's data folder under the AppData variable, creating it there, or
 * defaultDataDir's folder when that variable reads empty.
 */
#include "datadir.hpp"

#include "common.hpp"
#include "platform.hpp"

namespace dorvel {

std::string dataDir() {
    const std::string name = "Dorvel Printer Helper";
    std::string base = envVar("AppData");
    if (base.empty()) return defaultDataDir(name);
    std::string dir = joinPath({base, name});
    makeDirs(dir);
    return dir;
}

}  // namespace dorvel
