#include "updates/install_system_package.h"

#include <string.h>

#include <algorithm>
#include <optional>
#include <string>

#include "platform/log.h"
#include "updates/install_files.h"
#include "updates/install_process.h"

namespace velto::updates {
namespace {

constexpr std::string_view k_ar_magic = "!<arch>\n";
constexpr std::size_t k_ar_header_size = 60;
constexpr std::string_view k_debian_member = "debian-binary";
constexpr std::uint8_t k_rpm_magic[] = {0xED, 0xAB, 0xEE, 0xDB};
constexpr std::size_t k_min_rpm_size = 97;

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
    const char* dir_prefix;
};

Tool tool_for(SystemPackage kind) {
    if (kind == SystemPackage::Deb) return {"dpkg", "-i", "deb", "velto-deb-update-"};
    return {"rpm", "-U", "rpm", "velto-rpm-update-"};
}

bool is_deb(std::span<const std::uint8_t> package) {
    if (package.size() < k_ar_magic.size() + k_ar_header_size) return false;
    const std::string_view text(reinterpret_cast<const char*>(package.data()),
                                k_ar_magic.size() + k_ar_header_size);
    if (!text.starts_with(k_ar_magic)) return false;
    const std::string_view header = text.substr(k_ar_magic.size());
    // The member name fills 16 bytes, padded with spaces, and may carry the
    // "/" that GNU ar puts after a name; the header ends with "`\n".
    const std::string_view name = header.substr(0, 16);
    if (!name.starts_with(k_debian_member)) return false;
    std::string_view rest = name.substr(k_debian_member.size());
    if (rest.starts_with('/')) rest.remove_prefix(1);
    if (rest.find_first_not_of(' ') != std::string_view::npos) return false;
    return header.substr(58, 2) == "`\n";
}

bool is_rpm(std::span<const std::uint8_t> package) {
    return package.size() >= k_min_rpm_size &&
           std::equal(std::begin(k_rpm_magic), std::end(k_rpm_magic), package.begin());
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
    return fail(std::string("Could not run ") + tool.program + " with administrator rights");
}

}  // namespace

bool has_package_format(SystemPackage kind, std::span<const std::uint8_t> package) {
    return kind == SystemPackage::Deb ? is_deb(package) : is_rpm(package);
}

Result<void> install_system_package(SystemPackage kind, std::span<const std::uint8_t> package,
                                    const std::vector<std::filesystem::path>& temp_locations) {
    const Tool tool = tool_for(kind);
    if (!has_package_format(kind, package)) {
        if (kind == SystemPackage::Deb) log::warning(log::k_updates, k_not_a_deb_diagnostic);
        return fail(std::string("invalid ") + tool.extension + " package format");
    }
    const std::string file_name = std::string("package.") + tool.extension;
    for (const auto& location : temp_locations) {
        auto dir = detail::FreshDir::create(location, tool.dir_prefix);
        if (!dir) {
            log::debug(log::k_updates, dir.error().message);
            continue;
        }
        const auto file = dir->path() / file_name;
        if (auto written = detail::write_new_file(file, package, 0600); !written) {
            log::debug(log::k_updates, written.error().message);
            continue;
        }
        // The directory goes when `dir` does, whatever the tools answered.
        return run_with_rights(tool, file.native());
    }
    return fail("Could not write the update package to a temporary directory");
}

}  // namespace velto::updates
