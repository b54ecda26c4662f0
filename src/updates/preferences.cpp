#include "updates/preferences.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/log.h"
#include "platform/result.h"

namespace velto::updates {
namespace {

constexpr std::size_t k_read_chunk = 64 * 1024;

// Closes the descriptor on every way out of the read.
class OpenFile {
public:
    explicit OpenFile(int fd) noexcept : m_fd(fd) {}
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    // close() is not retried on EINTR: on Linux the descriptor is gone either way.
    ~OpenFile() { ::close(m_fd); }
    [[nodiscard]] int get() const noexcept { return m_fd; }

private:
    int m_fd;
};

std::string describe_errno(int error) {
    return std::generic_category().message(error);
}

// The whole content of `path` when it is a regular file of at most
// k_preferences_max_size bytes. The file lies in a directory the user and
// other programs write to, so it may be anything: a FIFO must not block the
// start and a device or a huge file must not fill memory.
Result<std::string> read_regular_file(const std::filesystem::path& path) {
    // O_NONBLOCK lets a FIFO without a writer open at once; O_NOCTTY keeps a
    // terminal from becoming ours. Symbolic links are followed on purpose, as
    // users may keep their preferences elsewhere.
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail("cannot open it: " + describe_errno(errno));
    const OpenFile file(fd);

    // The type is taken from the opened descriptor: a check on the path
    // before opening could be answered by another file than the one read.
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        return fail("cannot inspect it: " + describe_errno(errno));
    }
    if (!S_ISREG(status.st_mode)) return fail("it is not a regular file");

    // The size is only a hint for the reservation; the limit is enforced on
    // what is actually read, since the file may grow meanwhile. Reading one
    // byte past the limit tells an oversized file from one exactly at it.
    std::string bytes;
    const auto size_hint = static_cast<std::uint64_t>(std::max<off_t>(status.st_size, 0));
    bytes.reserve(std::min<std::uint64_t>(size_hint, k_preferences_max_size) + 1);
    while (bytes.size() <= k_preferences_max_size) {
        const std::size_t old_size = bytes.size();
        const std::size_t wanted = std::min(k_read_chunk, k_preferences_max_size + 1 - old_size);
        bytes.resize(old_size + wanted);
        const ssize_t got = ::read(file.get(), bytes.data() + old_size, wanted);
        const int error = errno;
        bytes.resize(old_size + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        if (got == 0) return bytes;
        if (got < 0 && error != EINTR) return fail("cannot read it: " + describe_errno(error));
    }
    return fail("it is larger than " + std::to_string(k_preferences_max_size) + " bytes");
}

bool is_set(const nlohmann::json& document, const char* key) {
    const auto found = document.find(key);
    return found != document.end() && found->is_boolean() && found->get<bool>();
}

Preferences from_document(const nlohmann::json& document) {
    if (!document.is_object()) return {};
    return {is_set(document, "automatic_updates"), is_set(document, "install_next_start")};
}

}  // namespace

Preferences parse_preferences(std::string_view bytes) {
    // Without exceptions: an invalid document yields a discarded value.
    return from_document(nlohmann::json::parse(bytes, nullptr, false));
}

Preferences read_preferences(const std::filesystem::path& data_dir) {
    const auto path = data_dir / k_preferences_file;
    const auto bytes = read_regular_file(path);
    if (!bytes) {
        log::debug(log::k_updates,
                   "desktop preferences not used, " + path.string() + ": " + bytes.error().message);
        return {};
    }
    const auto document = nlohmann::json::parse(*bytes, nullptr, false);
    if (!document.is_object()) {
        log::debug(log::k_updates,
                   "desktop preferences not used, " + path.string() + ": " +
                       (document.is_discarded() ? "not valid JSON" : "not a JSON object"));
    }
    return from_document(document);
}

InstallFlag install_flag(const Preferences& preferences) {
    if (preferences.automatic_updates) return InstallFlag::On;
    return preferences.install_next_start ? InstallFlag::On : InstallFlag::Off;
}

}  // namespace velto::updates
