#include "shelltext.hpp"

namespace dorvel {

std::string quoteArg(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);

    // The C runtime reads 2n backslashes before a double quote as n
    // backslashes and the quote as a delimiter, 2n+1 as n backslashes and a
    // literal quote; backslashes anywhere else are literal.
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    // Before the closing quote every backslash must be doubled.
    out.append(backslashes * 2, '\\');
    out.push_back('"');
    return out;
}

std::string commandLine(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) {
        if (!out.empty()) out.push_back(' ');
        out += quoteArg(a);
    }
    return out;
}

std::string quotePowerShell(std::string_view text) {
    std::string out = "'";
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\'') {
            out += "''";
            continue;
        }
        // U+2018..U+201B are E2 80 98..9B in UTF-8.
        if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
            static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            static_cast<unsigned char>(text[i + 2]) >= 0x98 && static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
            std::string_view quote = text.substr(i, 3);
            out += quote;
            out += quote;
            i += 2;
            continue;
        }
        out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

std::string shortcutScript(std::string_view link, std::string_view target, std::string_view workdir) {
    return "$s = (New-Object -ComObject WScript.Shell).CreateShortcut(" + quotePowerShell(link) +
           "); $s.TargetPath = " + quotePowerShell(target) + "; $s.WorkingDirectory = " +
           quotePowerShell(workdir) + "; $s.Save()";
}

std::vector<std::string> powerShellArgs(std::string_view script) {
    return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", std::string(script)};
}

cleanupCommand cleanupCommandLine(std::string_view systemDir, std::string_view installDir,
                                  std::string_view dataDir) {
    cleanupCommand c;
    std::string dir(systemDir);
    while (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
    const std::string sep = !dir.empty() && (dir.back() == '\\' || dir.back() == '/') ? "" : "\\";
    c.program = dir + sep + "cmd.exe";
    auto var = [](const char* name) { return std::string("%") + name + "%"; };
    c.commandLine = quoteArg(c.program) + " /d /v:off /s /c \"\"" + var(cleanupSystemVar) + sep +
                    "PING.EXE\" -n 3 127.0.0.1 >NUL & rmdir /s /q \"" + var(cleanupInstallVar) +
                    "\" & rmdir /s /q \"" + var(cleanupDataVar) + "\"\"";
    c.currentDir = dir;
    c.environment = {{cleanupSystemVar, dir},
                     {cleanupInstallVar, std::string(installDir)},
                     {cleanupDataVar, std::string(dataDir)}};
    return c;
}

}  // namespace dorvel
