/*
 * Writes small shell scripts that append their name and arguments to one shared log, which lines()
 * reads back.
 */
#include "support/stub_launchers.h"

#include <fstream>

namespace velto::testing {

StubLaunchers::StubLaunchers(const std::filesystem::path& directory,
                             const std::vector<std::string>& names)
    : m_bin(directory / "bin"), m_log(directory / "launched.log") {
    std::filesystem::create_directories(m_bin);
    // Calling xdg-open with a and b logs the line "xdg-open a b".
    for (const auto& name : names) add(name, "echo \"" + name + " $*\" >> \"$LOG\"\n");
}

void StubLaunchers::add(const std::string& name, const std::string& body, bool executable) const {
    const auto script = m_bin / name;
    // The temporary stream closes at the end of this statement, so the script is complete before
    // its permissions change.
    std::ofstream(script) << "#!/bin/sh\nPATH=/usr/bin:/bin\nLOG='" << m_log.string() << "'\n"
                          << body;
    using std::filesystem::perms;
    std::filesystem::permissions(
        script, executable ? perms::owner_all : perms::owner_read | perms::owner_write);
}

std::vector<std::string> StubLaunchers::lines() const {
    std::vector<std::string> result;
    // Before any script has run there is no log, and the result is empty.
    std::ifstream input(m_log);
    for (std::string line; std::getline(input, line);) result.push_back(line);
    return result;
}

}  // namespace velto::testing
