// The Debian and RPM procedures with real child processes: the package
// tools and password dialogs are shell scripts on PATH that record how they
// were called, and the Debian package is made by dpkg-deb.
#include "updates/install_system_package.h"

#include <signal.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install_test_support.h"

namespace velto::updates {
namespace {

// The package file the installer made, as the log names it: `prefix`, six
// letters or digits, then `suffix`. Empty when the log names none.
std::string package_file_in(const std::string& log, const std::string& prefix,
                            const std::string& suffix) {
    constexpr std::size_t k_id_length = 6;
    for (auto at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
        const std::size_t id = at + prefix.size();
        if (id + k_id_length > log.size()) break;
        bool alphanumeric = true;
        for (std::size_t i = id; i < id + k_id_length; ++i) {
            const char c = log[i];
            alphanumeric = alphanumeric && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                            (c >= '0' && c <= '9'));
        }
        if (alphanumeric && log.compare(id + k_id_length, suffix.size(), suffix) == 0) {
            return log.substr(at, prefix.size() + k_id_length + suffix.size());
        }
    }
    return {};
}

using namespace install_test;

// How one stub program behaves; a stub that is absent is not on PATH.
struct Stub {
    Stub(int exit_status, std::string printed) : status(exit_status), output(std::move(printed)) {}
    // A stub that runs `text` instead of printing and exiting.
    static Stub scripted(std::string text) {
        Stub stub(0, "");
        stub.script = std::move(text);
        return stub;
    }

    int status;
    std::string output;
    std::string script;
};

struct StubSet {
    std::optional<Stub> pkexec;
    std::optional<Stub> zenity;
    std::optional<Stub> kdialog;
    int sudo_with_password = 1;  // "sudo -S"
    int sudo = 1;                // plain "sudo"
    bool has_sudo = true;
};

// Scripts that log each call (name, arguments, standard input) and keep a
// copy of the file named by their last argument, then answer as told.
class StubTools {
public:
    explicit StubTools(const fs::path& dir) : m_dir(dir) { fs::create_directories(bin()); }

    void install(const StubSet& stubs) const {
        if (stubs.pkexec) write_stub("pkexec", answer(*stubs.pkexec));
        if (stubs.zenity) write_stub("zenity", answer(*stubs.zenity));
        if (stubs.kdialog) write_stub("kdialog", answer(*stubs.kdialog));
        if (stubs.has_sudo) {
            write_stub("sudo", "if [ \"$1\" = -S ]; then exit " +
                                   std::to_string(stubs.sudo_with_password) + "; fi\nexit " +
                                   std::to_string(stubs.sudo) + "\n");
        }
    }

    [[nodiscard]] fs::path bin() const { return m_dir / "bin"; }
    [[nodiscard]] std::string log() const { return read_file(m_dir / "calls.log"); }
    [[nodiscard]] std::string environments() const { return read_file(m_dir / "env.log"); }
    [[nodiscard]] std::string seen_package() const { return read_file(m_dir / "seen-package"); }
    [[nodiscard]] bool anything_ran() const { return fs::exists(m_dir / "calls.log"); }

private:
    static std::string answer(const Stub& stub) {
        if (!stub.script.empty()) return stub.script;
        return "printf '%s' '" + stub.output + "'\nexit " + std::to_string(stub.status) + "\n";
    }

    void write_stub(const std::string& name, const std::string& tail) const {
        const std::string dir = m_dir.native();
        write_file(bin() / name,
                   "#!/bin/sh\n"
                   "{ printf '%s' \"${0##*/}\"; for a in \"$@\"; do printf ' <%s>' \"$a\"; done\n"
                   "  printf '\\nstdin:'; /bin/cat; printf '|\\n'; } >> '" +
                       dir +
                       "/calls.log'\n"
                       "/usr/bin/env >> '" +
                       dir +
                       "/env.log'\n"
                       "eval \"last=\\${$#}\"\n"
                       "if [ -f \"$last\" ]; then /bin/cp \"$last\" '" +
                       dir + "/seen-package'; fi\n" + tail,
                   fs::perms(0755));
    }

    fs::path m_dir;
};

// Points PATH at one directory while it lives.
class PathOverride {
public:
    explicit PathOverride(const fs::path& dir) {
        if (const char* old = std::getenv("PATH")) m_saved = old;
        ::setenv("PATH", dir.c_str(), 1);
    }
    ~PathOverride() {
        if (m_saved) {
            ::setenv("PATH", m_saved->c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
    }
    PathOverride(const PathOverride&) = delete;
    PathOverride& operator=(const PathOverride&) = delete;

private:
    std::optional<std::string> m_saved;
};

// A Debian package made by dpkg-deb.
Bytes make_deb(const fs::path& scratch) {
    const fs::path root = scratch / "deb-root";
    write_file(root / "DEBIAN" / "control",
               "Package: velto-install-test\nVersion: 1.0\nArchitecture: all\n"
               "Maintainer: Velto <dev@example.invalid>\nDescription: test package\n");
    write_file(root / "usr" / "share" / "velto-install-test" / "README", "hello\n");
    const fs::path out = scratch / "test.deb";
    EXPECT_EQ(run({"/usr/bin/dpkg-deb", "--root-owner-group", "-Zgzip", "--build", root.native(),
                   out.native()})
                  .status,
              0);
    const std::string text = read_file(out);
    fs::remove_all(root);
    fs::remove(out);
    return bytes_of(text);
}

// An RPM lead of `size` bytes.
Bytes make_rpm(std::size_t size) {
    Bytes rpm(size, 0);
    const std::uint8_t magic[] = {0xED, 0xAB, 0xEE, 0xDB, 3, 0};
    std::copy(std::begin(magic), std::end(magic), rpm.begin());
    return rpm;
}

class SystemPackageTest : public ::testing::Test {
protected:
    [[nodiscard]] fs::path temp() const { return m_scratch.path() / "tmp"; }
    [[nodiscard]] const fs::path& scratch() const { return m_scratch.path(); }

private:
    ScratchDir m_scratch;
};

struct Sequence {
    const char* name;
    StubSet stubs;
    bool installed;
    // The calls, "FILE" standing for the package's path and "TOOL" for the
    // package tool and its option.
    std::string calls;
};

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

TEST_F(SystemPackageTest, ElevationAttemptsRunInOrderUntilOneSucceeds) {
    const std::string zenity_call =
        "zenity <--password> <--title=Authentication Required> "
        "<--text=Enter your password to install the update:>\nstdin:|\n";
    const std::string kdialog_call =
        "kdialog <--password> <Enter your password to install the update:>\nstdin:|\n";
    const std::string pkexec_call = "pkexec TOOL <FILE>\nstdin:|\n";
    const std::string sudo_call = "sudo TOOL <FILE>\nstdin:|\n";
    const Stub refused{126, ""};
    const Stub cancelled{1, ""};
    const std::vector<Sequence> sequences{
        {"pkexec", {Stub{0, ""}, cancelled, cancelled, 1, 1}, true, pkexec_call},
        {"zenity password",
         {refused, Stub{0, "  s3cret pass \n"}, cancelled, 0, 1},
         true,
         pkexec_call + zenity_call + "sudo <-S> TOOL <FILE>\nstdin:s3cret pass\n|\n"},
        {"kdialog password",
         {refused, cancelled, Stub{0, "k-pass\n"}, 0, 1},
         true,
         pkexec_call + zenity_call + kdialog_call + "sudo <-S> TOOL <FILE>\nstdin:k-pass\n|\n"},
        {"no zenity",
         {refused, std::nullopt, Stub{0, "k-pass"}, 0, 1},
         true,
         pkexec_call + kdialog_call + "sudo <-S> TOOL <FILE>\nstdin:k-pass\n|\n"},
        {"wrong password, then sudo",
         {refused, Stub{0, "wrong"}, cancelled, 1, 0},
         true,
         pkexec_call + zenity_call + "sudo <-S> TOOL <FILE>\nstdin:wrong\n|\n" + sudo_call},
        {"no password, then sudo",
         {refused, cancelled, cancelled, 0, 0},
         true,
         pkexec_call + zenity_call + kdialog_call + sudo_call},
        {"nothing succeeds",
         {refused, cancelled, cancelled, 1, 1},
         false,
         pkexec_call + zenity_call + kdialog_call + sudo_call},
        {"only sudo on PATH", {std::nullopt, std::nullopt, std::nullopt, 1, 0}, true, sudo_call},
        {"no tools at all", {std::nullopt, std::nullopt, std::nullopt, 1, 1, false}, false, ""},
        // A hostile dialog: endless output is cut off and counts as no answer.
        {"zenity floods its output",
         {refused, Stub::scripted("/usr/bin/yes s3cret | /usr/bin/head -c 10000000\nexit 0\n"),
          Stub{0, "k-pass"}, 0, 1},
         true,
         pkexec_call + zenity_call + kdialog_call + "sudo <-S> TOOL <FILE>\nstdin:k-pass\n|\n"},
        // The answer counts once the dialog has ended, even while something
        // it started still holds its output open.
        {"zenity leaves a process behind",
         {refused, Stub::scripted("/bin/sleep 1000 &\necho $! > \"$0.left\"\nprintf k-pass\n"),
          cancelled, 0, 1},
         true,
         pkexec_call + zenity_call + "sudo <-S> TOOL <FILE>\nstdin:k-pass\n|\n"},
    };
    struct Kind {
        SystemPackage kind;
        const char* tool;
        const char* extension;
        Bytes package;
    };
    const std::vector<Kind> kinds{
        {SystemPackage::Deb, "<dpkg> <-i>", "deb", make_deb(scratch())},
        {SystemPackage::Rpm, "<rpm> <-U>", "rpm", make_rpm(97)},
    };
    for (const auto& kind : kinds) {
        for (const auto& sequence : sequences) {
            SCOPED_TRACE(std::string(kind.extension) + ": " + sequence.name);
            const ScratchDir run_dir(scratch());
            const fs::path tmp = run_dir.path() / "tmp";
            fs::create_directories(tmp);
            StubTools tools(run_dir.path());
            tools.install(sequence.stubs);

            Result<void> installed;
            {
                PathOverride path(tools.bin());
                // The first location does not exist and is passed over.
                installed = install_system_package(kind.kind, kind.package,
                                                   {run_dir.path() / "missing", tmp});
            }

            EXPECT_EQ(installed.has_value(), sequence.installed);
            const std::string log = tools.log();
            const std::string file =
                package_file_in(log, tmp.native() + "/velto-" + kind.extension + "-update-",
                                std::string("/package.") + kind.extension);
            if (!sequence.calls.empty()) {
                ASSERT_FALSE(file.empty()) << log;
                EXPECT_EQ(tools.seen_package(),
                          std::string(kind.package.begin(), kind.package.end()));
            }
            const std::string expected =
                replace_all(replace_all(sequence.calls, "FILE", file), "TOOL", kind.tool);
            EXPECT_EQ(log, expected);
            for (const char* password : {"s3cret", "k-pass", "wrong"}) {
                EXPECT_EQ(tools.environments().find(password), std::string::npos);
            }
            EXPECT_TRUE(tree(tmp).empty());
            if (const auto left = read_file(tools.bin() / "zenity.left"); !left.empty()) {
                ::kill(std::stoi(left), SIGKILL);
            }
        }
    }
}

TEST_F(SystemPackageTest, PackageOfTheWrongFormatIsRefusedBeforeAnyCommandRuns) {
    Bytes not_debian = bytes_of("!<arch>\ncontrol.tar.gz  ");
    not_debian.resize(200, ' ');
    Bytes rpm_magic_short = make_rpm(96);
    Bytes rpm_without_magic = make_rpm(200);
    rpm_without_magic[0] = 0xEE;
    const struct {
        const char* name;
        SystemPackage kind;
        Bytes package;
    } cases[] = {
        {"RPM of 96 bytes", SystemPackage::Rpm, rpm_magic_short},
        {"RPM without its magic", SystemPackage::Rpm, rpm_without_magic},
        {"Debian package given as RPM", SystemPackage::Rpm, make_deb(scratch())},
        {"empty Debian package", SystemPackage::Deb, {}},
        {"ar archive without debian-binary", SystemPackage::Deb, not_debian},
        {"RPM given as Debian package", SystemPackage::Deb, make_rpm(200)},
    };
    StubTools tools(scratch());
    tools.install({Stub{0, ""}, Stub{0, "pw"}, Stub{0, "pw"}, 0, 0});
    fs::create_directories(temp());
    PathOverride path(tools.bin());
    for (const auto& refused : cases) {
        SCOPED_TRACE(refused.name);
        const auto installed = install_system_package(refused.kind, refused.package, {temp()});
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.error().message, refused.kind == SystemPackage::Deb
                                                 ? "invalid deb package format"
                                                 : "invalid rpm package format");
        EXPECT_FALSE(tools.anything_ran());
        EXPECT_TRUE(tree(temp()).empty());
    }
}

TEST_F(SystemPackageTest, NoWritableTemporaryLocationEndsTheInstall) {
    StubTools tools(scratch());
    tools.install({Stub{0, ""}, std::nullopt, std::nullopt, 0, 0});
    PathOverride path(tools.bin());
    const auto installed =
        install_system_package(SystemPackage::Rpm, make_rpm(97), {scratch() / "missing"});
    ASSERT_FALSE(installed);
    EXPECT_FALSE(tools.anything_ran());
}

}  // namespace
}  // namespace velto::updates
