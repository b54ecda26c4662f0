// Stand-ins for the desktop's URL launchers: scripts named like them that
// append one line to a log ("<name> <arguments>") and exit. They set their
// own PATH, so a test may leave nothing but them on its PATH.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velto::testing {

class StubLaunchers {
public:
    // Creates the scripts `names` in `directory`/bin, logging to
    // `directory`/launched.log.
    StubLaunchers(const std::filesystem::path& directory, const std::vector<std::string>& names);

    [[nodiscard]] std::filesystem::path bin() const { return m_bin; }
    [[nodiscard]] std::filesystem::path log() const { return m_log; }

    // The lines logged so far, in the order written.
    [[nodiscard]] std::vector<std::string> lines() const;

    // Adds a script with its own body, run by /bin/sh; "$LOG" names the log.
    void add(const std::string& name, const std::string& body, bool executable = true) const;

private:
    std::filesystem::path m_bin;
    std::filesystem::path m_log;
};

// The four launchers the opener knows.
inline const std::vector<std::string> k_all_launchers{"xdg-open", "gio", "gnome-open", "kde-open"};

}  // namespace velto::testing
