// A mount made for one test (a bind mount, a small tmpfs), undone with the
// object. Mounting needs root; valid() tells whether the mount was made.
#pragma once

#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace velto::testing {

class ScopedMount {
public:
    ScopedMount(const std::vector<std::string>& mount_arguments, std::filesystem::path target)
        : m_target(std::move(target)) {
        if (::geteuid() != 0) return;
        std::vector<std::string> argv{"/usr/bin/mount"};
        argv.insert(argv.end(), mount_arguments.begin(), mount_arguments.end());
        argv.push_back(m_target.native());
        m_mounted = succeeds(argv);
    }
    ~ScopedMount() {
        if (m_mounted) (void)succeeds({"/usr/bin/umount", m_target.native()});
    }
    ScopedMount(const ScopedMount&) = delete;
    ScopedMount& operator=(const ScopedMount&) = delete;
    [[nodiscard]] bool valid() const { return m_mounted; }

private:
    // Runs argv[0] by its path, without a shell, and tells whether it
    // exited with status 0.
    static bool succeeds(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const auto& argument : argv) args.push_back(const_cast<char*>(argument.c_str()));
        args.push_back(nullptr);
        gint status = 0;
        const gboolean ran = g_spawn_sync(
            nullptr, args.data(), nullptr,
            static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
            nullptr, nullptr, nullptr, nullptr, &status, nullptr);
        return ran && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    std::filesystem::path m_target;
    bool m_mounted = false;
};

}  // namespace velto::testing
