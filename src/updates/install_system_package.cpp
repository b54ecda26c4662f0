#include "updates/install_system_package.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>

#include "platform/errno_error.h"
#include "platform/log.h"
#include "platform/unique_fd.h"
#include "updates/install_files.h"
#include "updates/install_process.h"
#include "updates/package_format.h"

namespace velto::updates {
namespace {

constexpr const char* k_password_prompt = "Enter your password to install the update:";

// A password, wiped from memory when it goes. Its buffer is sized once, so
// no copy is left behind by a reallocation.
class Secret {
public:
    explicit Secret(std::string text) : m_text(std::move(text)) {}
    Secret(Secret&& other) noexcept = default;
    Secret& operator=(Secret&&) = delete;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { ::explicit_bzero(m_text.data(), m_text.size()); }

    [[nodiscard]] std::string_view text() const { return m_text; }

private:
    std::string m_text;
};

struct Tool {
    const char* program;
    const char* option;
    const char* extension;
    std::string_view dir_prefix;
};

Tool tool_for(SystemPackage kind) {
    if (kind == SystemPackage::Deb) return {"dpkg", "-i", "deb", detail::k_deb_work_prefix};
    return {"rpm", "-U", "rpm", detail::k_rpm_work_prefix};
}

// The package in memory that is sealed against every change, so that the
// bytes the package tool reads are the bytes that were verified.
Result<UniqueFd> sealed_copy(const VerifiedPackage& package) {
    UniqueFd memory(::memfd_create("velto-update-package", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!memory.valid()) {
        return fail_errno(UpdatesError::Io, "cannot create memory for the package", errno);
    }
    off_t offset = 0;
    while (static_cast<std::uint64_t>(offset) < package.size()) {
        const auto left = package.size() - static_cast<std::uint64_t>(offset);
        const ssize_t sent =
            ::sendfile(memory.get(), package.fd(), &offset,
                       static_cast<std::size_t>(std::min<std::uint64_t>(left, 1 << 30)));
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0) return fail_errno(UpdatesError::Io, "cannot copy the package", errno);
        if (sent == 0) return fail(UpdatesError::Io, "the package file ended early");
    }
    constexpr int k_seals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    if (::fcntl(memory.get(), F_ADD_SEALS, k_seals) != 0) {
        return fail_errno(UpdatesError::Io, "cannot seal the package", errno);
    }
    return memory;
}

bool succeeded(const std::vector<std::string>& argv, const Result<detail::ChildEnd>& end) {
    if (!end) {
        log::debug(log::k_updates, end.error().message);
        return false;
    }
    // Arguments only: the password never travels in them.
    std::string shown;
    for (const auto& argument : argv) shown += (shown.empty() ? "" : " ") + argument;
    log::debug(log::k_updates, shown + " ended with status " + std::to_string(end->status));
    return end->status == 0;
}

// The answer of one password dialog, without the white space around it,
// followed by a line feed.
std::optional<Secret> ask_with(const std::vector<std::string>& dialog) {
    auto end = detail::run_child(dialog, {}, detail::ChildOutput::Captured);
    if (!end) {
        log::debug(log::k_updates, end.error().message);
        return std::nullopt;
    }
    Secret answer(std::move(end->output));
    if (end->status != 0) {
        log::debug(log::k_updates,
                   dialog.front() + " ended with status " + std::to_string(end->status));
        return std::nullopt;
    }
    const std::string_view text = answer.text();
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    // An empty answer still counts: a line feed alone is sudo's input then.
    if (first == std::string_view::npos) return Secret("\n");
    const auto last = text.find_last_not_of(" \t\r\n\v\f");
    // The line feed sudo expects is added here, in a buffer of the final size.
    std::string line;
    line.reserve(last - first + 2);
    line.append(text.substr(first, last - first + 1));
    line.push_back('\n');
    return Secret(std::move(line));
}

// The password from "zenity" or else "kdialog".
std::optional<Secret> ask_password() {
    if (auto answer = ask_with({"zenity", "--password", "--title=Authentication Required",
                                std::string("--text=") + k_password_prompt})) {
        return answer;
    }
    return ask_with({"kdialog", "--password", k_password_prompt});
}

Result<void> run_with_rights(const Tool& tool, const std::string& file) {
    const std::vector<std::string> with_pkexec{"pkexec", tool.program, tool.option, file};
    if (succeeded(with_pkexec,
                  detail::run_child(with_pkexec, {}, detail::ChildOutput::Inherited))) {
        return {};
    }
    if (auto password = ask_password()) {
        const std::vector<std::string> with_password{"sudo", "-S", tool.program, tool.option, file};
        if (succeeded(with_password, detail::run_child(with_password, password->text(),
                                                       detail::ChildOutput::Inherited))) {
            return {};
        }
    }
    const std::vector<std::string> with_sudo{"sudo", tool.program, tool.option, file};
    if (succeeded(with_sudo, detail::run_child(with_sudo, {}, detail::ChildOutput::Inherited))) {
        return {};
    }
    return fail(UpdatesError::PackageTool,
                std::string("Could not run ") + tool.program + " with administrator rights");
}

}  // namespace

Result<detail::FreshDir> system_package_dir(
    SystemPackage kind, const std::vector<std::filesystem::path>& temp_locations) {
    const Tool tool = tool_for(kind);
    for (const auto& location : temp_locations) {
        auto dir = detail::FreshDir::create(location, tool.dir_prefix);
        if (dir) return dir;
        log::debug(log::k_updates, dir.error().message);
    }
    return fail(UpdatesError::NoWorkDir,
                "Could not make a temporary directory for the update package");
}

Result<void> install_system_package(SystemPackage kind, const VerifiedPackage& package) {
    const Tool tool = tool_for(kind);
    auto sealed = sealed_copy(package);
    if (!sealed) return pass_on(std::move(sealed));
    auto verified = verify_file(sealed->get(), package.signature(), package.key());
    if (!verified) return fail(std::move(verified).error(), "the sealed copy of the package");
    const PackageType type = kind == SystemPackage::Deb ? PackageType::Deb : PackageType::Rpm;
    if (auto format = check_package_format(type, sealed->get()); !format) return format;
    // The shell waits for the tool, so its descriptor, and the path that
    // names it, stay valid while the tool runs.
    const std::string file =
        "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(sealed->get());
    return run_with_rights(tool, file);
}

}  // namespace velto::updates
