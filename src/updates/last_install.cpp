/*
 * Turns a signature text into a comparable hexadecimal string, and loads and stores the JSON
 * record that holds such a string beside two versions. Reading gives either a complete record or
 * none, so callers never handle a partial one. Writing goes through a temporary file in the same
 * directory, and an earlier record stays untouched until the final rename.
 */
#include "updates/last_install.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <sodium.h>

#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/errno_error.h"
#include "platform/log.h"
#include "platform/unique_fd.h"
#include "updates/file_contents.h"
#include "updates/install_files.h"
#include "updates/minisign_format.h"

namespace velto::updates {
namespace {

// Caps what is read from a directory that other programs can write to.
constexpr std::size_t k_max_record_size = 4096;

std::optional<std::string> text_member(const nlohmann::json& document, const char* key) {
    const auto found = document.find(key);
    if (found == document.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::string hex(std::span<const std::uint8_t> bytes) {
    // Two digits per byte plus the terminating NUL that sodium_bin2hex writes: the bytes 0a ff
    // need 5 characters and give "0aff".
    std::vector<char> text(bytes.size() * 2 + 1);
    sodium_bin2hex(text.data(), text.size(), bytes.data(), bytes.size());
    return text.data();
}

}  // namespace

std::optional<std::string> package_signature_id(std::string_view signature_text) {
    const auto signature = minisign::decode_signature(signature_text);
    if (!signature) return std::nullopt;
    // The key identifier comes first. Records are compared by this exact string, so changing the
    // order or the letter case would stop stored records from matching.
    return hex(signature->key_id) + hex(signature->signature);
}

std::optional<InstalledPackage> read_last_install(const std::filesystem::path& data_dir) {
    const auto path = data_dir / k_last_install_file;
    const auto bytes = detail::read_regular_file(path, k_max_record_size);
    if (!bytes) return std::nullopt;
    const auto document = nlohmann::json::parse(*bytes, nullptr, false);
    if (!document.is_object()) {
        log::debug(log::k_updates, path.native() + " is not a JSON object");
        return std::nullopt;
    }
    auto from = text_member(document, "from_version");
    auto version = text_member(document, "version");
    auto signature = text_member(document, "signature");
    // A single missing or non-string member voids the whole record.
    if (!from || !version || !signature) return std::nullopt;
    return InstalledPackage{std::move(*from), std::move(*version), std::move(*signature)};
}

Result<void> write_last_install(const std::filesystem::path& data_dir,
                                const InstalledPackage& installed) {
    const nlohmann::json document = {{"from_version", installed.from_version},
                                     {"version", installed.version},
                                     {"signature", installed.signature}};
    const std::string text = document.dump() + "\n";
    // rename cannot cross file systems, so the temporary file is made beside its target. mkostemp
    // replaces the X characters in this string, which afterwards holds the real name for the
    // rename and the unlink.
    std::string temporary =
        (data_dir / ("." + std::string(k_last_install_file) + ".XXXXXX")).native();
    UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!file.valid()) {
        return fail_errno(UpdatesError::Io, "Could not create " + temporary, errno);
    }
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    auto written = detail::write_all(file.get(), bytes);
    // Flush, close, then rename: each step runs only if the one before succeeded, so an incomplete
    // file never replaces the record.
    if (written && ::fsync(file.get()) != 0) written = fail(UpdatesError::Io, errno_text(errno));
    if (written) written = detail::close_written(file.release());
    const auto path = data_dir / k_last_install_file;
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
        written = fail(UpdatesError::Io, errno_text(errno));
    }
    if (!written) {
        ::unlink(temporary.c_str());
        // The error keeps its kind, but its message now names the record and not the temporary
        // file.
        return fail(written.error(), "Could not write " + path.native());
    }
    // The rename is an entry in the directory, which has to be flushed separately from the file.
    // The outcome does not alter the result, as the new record is already in place.
    detail::sync_directory(data_dir);
    return {};
}

}  // namespace velto::updates
