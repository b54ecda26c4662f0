#include "start/missing_library.h"

#include <dlfcn.h>
#include <locale.h>

#include <algorithm>
#include <cstring>

namespace velto {
namespace {

// The parts of a view before and after `at`. string_view's substr may
// throw, and the thrower lives in the C++ library's shared object.
std::string_view before(std::string_view text, std::size_t at) noexcept {
    return {text.data(), at};
}
std::string_view after(std::string_view text, std::size_t at) noexcept {
    return {text.data() + at, text.size() - at};
}

// The loader's words, from glibc's dynamic loader: "<object>: <what>".
constexpr std::string_view k_separator = ": ";
constexpr std::string_view k_not_found =
    "cannot open shared object file: No such file or directory";
constexpr std::string_view k_version_wanted = "version `";

// ICU's Debian package carries the version of its libraries: libicuuc.so.72
// is in libicu72.
enum class DebianName { AsListed, WithSonameVersion };

struct KnownLibrary {
    // The whole file name; with WithSonameVersion, its part before the
    // version.
    std::string_view soname;
    DebianName debian_name;
    // As users and distributions call it.
    std::string_view name;
    std::string_view debian;  // the Debian and Ubuntu package
    std::string_view fedora;  // the Fedora package
};

// What the two modules need themselves, and what GTK brings that a system
// is most likely to lack.
constexpr KnownLibrary k_known[] = {
    {"libgtk-3.so.0", DebianName::AsListed, "GTK 3", "libgtk-3-0", "gtk3"},
    {"libgdk-3.so.0", DebianName::AsListed, "GTK 3", "libgtk-3-0", "gtk3"},
    {"libwebkit2gtk-4.1.so.0", DebianName::AsListed, "WebKitGTK 4.1", "libwebkit2gtk-4.1-0",
     "webkit2gtk4.1"},
    {"libjavascriptcoregtk-4.1.so.0", DebianName::AsListed, "JavaScriptCoreGTK 4.1",
     "libjavascriptcoregtk-4.1-0", "javascriptcoregtk4.1"},
    {"libsoup-3.0.so.0", DebianName::AsListed, "libsoup 3", "libsoup-3.0-0", "libsoup3"},
    {"libglib-2.0.so.0", DebianName::AsListed, "GLib", "libglib2.0-0", "glib2"},
    {"libgobject-2.0.so.0", DebianName::AsListed, "GLib", "libglib2.0-0", "glib2"},
    {"libgio-2.0.so.0", DebianName::AsListed, "GLib", "libglib2.0-0", "glib2"},
    {"libgmodule-2.0.so.0", DebianName::AsListed, "GLib", "libglib2.0-0", "glib2"},
    {"libgdk_pixbuf-2.0.so.0", DebianName::AsListed, "GdkPixbuf", "libgdk-pixbuf-2.0-0",
     "gdk-pixbuf2"},
    {"libcairo.so.2", DebianName::AsListed, "cairo", "libcairo2", "cairo"},
    {"libpango-1.0.so.0", DebianName::AsListed, "Pango", "libpango-1.0-0", "pango"},
    {"libatk-1.0.so.0", DebianName::AsListed, "ATK", "libatk1.0-0", "atk"},
    {"libdbus-1.so.3", DebianName::AsListed, "D-Bus", "libdbus-1-3", "dbus-libs"},
    {"libicuuc.so.", DebianName::WithSonameVersion, "ICU", "libicu", "libicu"},
    {"libicui18n.so.", DebianName::WithSonameVersion, "ICU", "libicu", "libicu"},
    {"libicudata.so.", DebianName::WithSonameVersion, "ICU", "libicu", "libicu"},
    {"libbrotlidec.so.1", DebianName::AsListed, "Brotli", "libbrotli1", "libbrotli"},
    {"libbrotlienc.so.1", DebianName::AsListed, "Brotli", "libbrotli1", "libbrotli"},
    {"libarchive.so.13", DebianName::AsListed, "libarchive", "libarchive13", "libarchive"},
    {"libsodium.so.23", DebianName::AsListed, "libsodium", "libsodium23", "libsodium"},
    {"libcurl.so.4", DebianName::AsListed, "libcurl", "libcurl4", "libcurl"},
    {"libstdc++.so.6", DebianName::AsListed, "the C++ runtime", "libstdc++6", "libstdc++"},
    {"libgcc_s.so.1", DebianName::AsListed, "the GCC runtime", "libgcc-s1", "libgcc"},
};

// Whether `text` is a library's version: digits and dots.
bool is_version(std::string_view text) noexcept {
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

const KnownLibrary* known_library(std::string_view soname) noexcept {
    for (const auto& known : k_known) {
        if (known.debian_name == DebianName::AsListed) {
            if (soname == known.soname) return &known;
        } else if (soname.starts_with(known.soname) &&
                   is_version(after(soname, known.soname.size()))) {
            return &known;
        }
    }
    return nullptr;
}

// A line of text built in a caller's buffer, cut when full.
class Line {
public:
    explicit Line(std::span<char> out) noexcept : m_out(out) {
        if (!m_out.empty()) m_out[0] = '\0';
    }

    Line& operator<<(std::string_view part) noexcept {
        if (m_out.empty()) return *this;
        const std::size_t taken = std::min(part.size(), m_out.size() - 1 - m_used);
        std::memcpy(m_out.data() + m_used, part.data(), taken);
        m_used += taken;
        m_out[m_used] = '\0';
        return *this;
    }

private:
    std::span<char> m_out;
    std::size_t m_used = 0;
};

// "GTK 3 (libgtk-3.so.0)", or "the library libfoo.so.1".
void name_library(Line& line, const KnownLibrary* known, std::string_view soname) noexcept {
    if (known != nullptr) {
        line << known->name << " (" << soname << ")";
    } else {
        line << "the library " << soname;
    }
}

// "<verb> the package libgtk-3-0 (Debian, Ubuntu) or gtk3 (Fedora)".
void name_packages(Line& line, std::string_view verb, const KnownLibrary* known,
                   std::string_view soname) noexcept {
    line << verb << " the package ";
    if (known == nullptr) {
        line << "that provides it";
        return;
    }
    line << known->debian;
    if (known->debian_name == DebianName::WithSonameVersion) {
        line << after(soname, known->soname.size());
    }
    line << " (Debian, Ubuntu) or " << known->fedora << " (Fedora)";
}

}  // namespace

std::optional<MissingLibrary> missing_library(std::string_view loader_text,
                                              std::string_view module) {
    // The module itself missing or damaged, or lacking a symbol, is not a
    // library's fault.
    if (!module.empty() && loader_text.starts_with(module) &&
        after(loader_text, module.size()).starts_with(k_separator)) {
        return std::nullopt;
    }
    const std::size_t separator = loader_text.find(k_separator);
    if (separator == std::string_view::npos || separator == 0) return std::nullopt;
    const std::string_view object = before(loader_text, separator);
    const std::string_view said = after(loader_text, separator + k_separator.size());

    MissingLibrary missing;
    // A library the loader did not find is named as the module's needs name
    // it; one it found, by its path.
    const std::size_t slash = object.rfind('/');
    if (slash == std::string_view::npos) {
        missing.soname = object;
    } else {
        missing.soname = after(object, slash + 1);
        missing.path = object;
    }
    if (missing.soname.empty()) return std::nullopt;

    if (said == k_not_found) {
        missing.fault = LibraryFault::NotInstalled;
        return missing;
    }
    if (said.starts_with(k_version_wanted)) {
        // "version `GLIBCXX_3.4.30' not found (required by ...)"
        const std::string_view rest = after(said, k_version_wanted.size());
        const std::size_t end = rest.find('\'');
        if (end != std::string_view::npos && end > 0) {
            missing.fault = LibraryFault::TooOld;
            missing.detail = before(rest, end);
            return missing;
        }
    }
    missing.fault = LibraryFault::Unloadable;
    missing.detail = said;
    return missing;
}

const char* loader_problem() noexcept {
    // dlerror translates the loader's text into the locale's language when
    // it is called, and GTK has set the locale from the environment by the
    // time the shell module is loaded; missing_library reads English only.
    const locale_t english = newlocale(LC_ALL_MASK, "C", nullptr);
    if (english == nullptr) return dlerror();
    const locale_t previous = uselocale(english);
    const char* text = dlerror();
    uselocale(previous);
    freelocale(english);
    return text;
}

void describe_missing_library(const MissingLibrary& missing, std::span<char> out) noexcept {
    const KnownLibrary* known = known_library(missing.soname);
    Line line(out);
    switch (missing.fault) {
        case LibraryFault::NotInstalled:
            line << "Velto Studio needs ";
            name_library(line, known, missing.soname);
            line << ", which is not installed. ";
            name_packages(line, "Install", known, missing.soname);
            if (known == nullptr) {
                line << " (on Debian or Ubuntu, apt-file search " << missing.soname
                     << " names it; on Fedora, dnf provides '*/" << missing.soname << "')";
            }
            line << ", then start Velto Studio again.";
            break;
        case LibraryFault::Unloadable:
            line << "Velto Studio needs ";
            name_library(line, known, missing.soname);
            line << ", but the installed one cannot be loaded ("
                 << (missing.path.empty() ? missing.soname : missing.path) << ": " << missing.detail
                 << "). ";
            name_packages(line, "Reinstall", known, missing.soname);
            line << ", then start Velto Studio again.";
            break;
        case LibraryFault::TooOld:
            line << "Velto Studio needs a newer version of ";
            name_library(line, known, missing.soname);
            line << " than the one installed, which lacks version " << missing.detail << ". ";
            name_packages(line, "Update", known, missing.soname);
            line << ", then start Velto Studio again.";
            break;
    }
}

}  // namespace velto
