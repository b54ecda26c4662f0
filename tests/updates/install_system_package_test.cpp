// The Debian and RPM procedures with real child processes: the package
// tools and password dialogs are shell scripts on PATH that record how they
// were called, and the Debian package is made by dpkg-deb.
#include "updates/install_system_package.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install_test_support.h"

namespace velto::updates {
namespace {

// The path through which the installer named its sealed copy of the
// package: /proc/<this process>/fd/<descriptor>. Empty when the log names
// none.
std::string package_file_in(const std::string& log) {
    // The installer runs inside the test process, so the descriptor belongs to this process id
    // even though child processes open the path.
    const std::string prefix = "/proc/" + std::to_string(::getpid()) + "/fd/";
    const auto at = log.find(prefix);
    if (at == std::string::npos) return {};
    // The log wraps each argument in angle brackets, so the digits stop at ">":
    // "</proc/4711/fd/9>" yields "/proc/4711/fd/9".
    auto end = at + prefix.size();
    while (end < log.size() && log[end] >= '0' && log[end] <= '9') ++end;
    // A prefix with no digit after it names no descriptor and counts as no path.
    if (end == at + prefix.size()) return {};
    return log.substr(at, end - at);
}

using namespace install_test;

// How one stub program behaves; a stub that is absent is not on PATH.
struct Stub {
    Stub(int exit_status, std::string printed) : status(exit_status), output(std::move(printed)) {}
    // A stub that runs `text` instead of printing and exiting.
    static Stub scripted(std::string text) {
        // These two values are placeholders: once a script is set, answer() uses neither the
        // status nor the output.
        Stub stub(0, "");
        stub.script = std::move(text);
        return stub;
    }

    int status;
    std::string output;
    // While this is empty, the stub prints its output and exits with its status.
    std::string script;
};

// The tests fill this by position, so the order of the fields matters: {refused, cancelled,
// Stub{0, "k-pass\n"}, 0, 1} lets kdialog answer, "sudo -S" succeed and plain "sudo" fail.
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
    // The directory is made even if no stub follows, so PATH can point at an existing, empty
    // place.
    explicit StubTools(const fs::path& dir) : m_dir(dir) { fs::create_directories(bin()); }

    // Stubs are added but never removed, so each new set needs a directory of its own.
    void install(const StubSet& stubs) const {
        if (stubs.pkexec) write_stub("pkexec", answer(*stubs.pkexec));
        if (stubs.zenity) write_stub("zenity", answer(*stubs.zenity));
        if (stubs.kdialog) write_stub("kdialog", answer(*stubs.kdialog));
        if (stubs.has_sudo) {
            // One script plays both forms of sudo and tells them apart by its first argument.
            write_stub("sudo", "if [ \"$1\" = -S ]; then exit " +
                                   std::to_string(stubs.sudo_with_password) + "; fi\nexit " +
                                   std::to_string(stubs.sudo) + "\n");
        }
    }

    [[nodiscard]] fs::path bin() const { return m_dir / "bin"; }
    [[nodiscard]] std::string log() const { return read_file(m_dir / "calls.log"); }
    [[nodiscard]] std::string environments() const { return read_file(m_dir / "env.log"); }
    [[nodiscard]] std::string seen_package() const { return read_file(m_dir / "seen-package"); }
    // Every stub appends to the call log before doing anything else, so the log's existence shows
    // that some stub ran.
    [[nodiscard]] bool anything_ran() const { return fs::exists(m_dir / "calls.log"); }

private:
    // The output is placed between single quotes in the script and so must not contain one. printf
    // '%s' adds no newline, which lets a test decide whether the answer ends with one.
    static std::string answer(const Stub& stub) {
        if (!stub.script.empty()) return stub.script;
        return "printf '%s' '" + stub.output + "'\nexit " + std::to_string(stub.status) + "\n";
    }

    // A call is logged as "sudo <-S> <dpkg> <-i> <path>", then "stdin:", the input and "|". cat
    // reads to the end of input, so a caller that kept the pipe open would hang the stub. Helper
    // programs have absolute paths because PATH holds only stubs. The last argument stays in
    // $last, where a scripted tail can use it.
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
    // The old value is copied before setenv replaces it, and stays absent if PATH was not set, so
    // that the destructor can restore either state.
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
    // A copy would restore PATH a second time, possibly after someone else had changed it.
    PathOverride(const PathOverride&) = delete;
    PathOverride& operator=(const PathOverride&) = delete;

private:
    std::optional<std::string> m_saved;
};

// A Debian package made by dpkg-deb.
std::string make_deb(const fs::path& scratch) {
    const fs::path root = scratch / "deb-root";
    write_file(root / "DEBIAN" / "control",
               "Package: velto-install-test\nVersion: 1.0\nArchitecture: all\n"
               "Maintainer: Velto <dev@example.invalid>\nDescription: test package\n");
    write_file(root / "usr" / "share" / "velto-install-test" / "README", "hello\n");
    const fs::path out = scratch / "test.deb";
    // The package builder has an absolute path and doesn't depend on PATH. The check is an EXPECT
    // because ASSERT can't be used in a function that returns a value.
    EXPECT_EQ(run({"/usr/bin/dpkg-deb", "--root-owner-group", "-Zgzip", "--build", root.native(),
                   out.native()})
                  .status,
              0);
    // Only the bytes are kept; each test later writes them out as a signed package of its own.
    const std::string text = read_file(out);
    fs::remove_all(root);
    fs::remove(out);
    return text;
}

// An RPM lead of `size` bytes.
std::string make_rpm(std::size_t size) {
    std::string rpm(size, '\0');
    // The length is given explicitly because the sixth byte is zero: read as a C string, the text
    // would end after five bytes.
    rpm.replace(0, 6, "\xED\xAB\xEE\xDB\x03\x00", 6);
    return rpm;
}

class SystemPackageTest : public ::testing::Test {
protected:
    [[nodiscard]] fs::path temp() const { return m_scratch.path() / "tmp"; }
    [[nodiscard]] const fs::path& scratch() const { return m_scratch.path(); }
    [[nodiscard]] VerifiedPackage package(const std::string& bytes) const {
        fs::create_directories(temp());
        // Each call reuses the same path, so the previous package is removed first. On the first
        // call there is nothing to remove, which is not an error.
        fs::remove(temp() / "package");
        return m_packages.make(temp() / "package", bytes);
    }

private:
    ScratchDir m_scratch;
    // Members are initialised in the order they are declared, so this one must stay below
    // m_scratch, whose path it uses.
    SignedPackages m_packages{m_scratch.path() / "keys"};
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
    // The search resumes behind the inserted text, so a replacement that contains the searched
    // text isn't replaced again: "a" to "aa" turns "aba" into "aabaa". The searched text must not
    // be empty, as that would match everywhere.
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
    // With this status from pkexec the installer goes on to the password dialogs.
    const Stub refused{126, ""};
    const Stub cancelled{1, ""};
    // In "zenity password" pkexec refuses, zenity prints "  s3cret pass \n", and "sudo -S" reads
    // "s3cret pass" and a newline: the ends are trimmed, the inner space stays. As that succeeds,
    // neither kdialog nor plain sudo is called. A wrong password isn't asked for again; plain sudo
    // is next. Without any password "sudo -S" is skipped, even in the row where it would have
    // succeeded.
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
        std::string package;
    };
    // The RPM is one byte longer than the 96 bytes that the format test below expects to be
    // refused.
    const std::vector<Kind> kinds{
        {SystemPackage::Deb, "<dpkg> <-i>", "deb", make_deb(scratch())},
        {SystemPackage::Rpm, "<rpm> <-U>", "rpm", make_rpm(97)},
    };
    for (const auto& kind : kinds) {
        for (const auto& sequence : sequences) {
            SCOPED_TRACE(std::string(kind.extension) + ": " + sequence.name);
            // The logs are appended to and stubs stay in place, so a shared directory would carry
            // calls and tools over from the previous sequence.
            const ScratchDir run_dir(scratch());
            StubTools tools(run_dir.path());
            tools.install(sequence.stubs);
            const VerifiedPackage verified = package(kind.package);

            // Declared outside the block so that the result outlives the PATH override and is
            // checked with the real PATH back in place.
            Result<void> installed;
            {
                // With only the stub directory on PATH, a tool left out of the set can't be found,
                // and the machine's real sudo is out of reach.
                PathOverride path(tools.bin());
                installed = install_system_package(kind.kind, verified);
            }

            EXPECT_EQ(installed.has_value(), sequence.installed);
            if (!installed) {
                EXPECT_TRUE(installed.error().is(UpdatesError::PackageTool))
                    << installed.error().message;
            }
            const std::string log = tools.log();
            // The descriptor number isn't known in advance, so the path is taken from the log and
            // put into the expected text.
            const std::string file = package_file_in(log);
            if (!sequence.calls.empty()) {
                ASSERT_FALSE(file.empty()) << log;
                // The dialogs' last argument is a prompt and not a file, so this copy comes from
                // the last call that was given the package.
                EXPECT_EQ(tools.seen_package(), kind.package);
            }
            // For a Debian package "pkexec TOOL <FILE>" becomes "pkexec <dpkg> <-i> <path>".
            // Comparing the whole log checks the order of the calls, their arguments and that none
            // is left over.
            const std::string expected =
                replace_all(replace_all(sequence.calls, "FILE", file), "TOOL", kind.tool);
            EXPECT_EQ(log, expected);
            // A password may reach sudo only through standard input: the log comparison covers the
            // arguments, and this covers the environment of every stub that ran.
            for (const char* password : {"s3cret", "k-pass", "wrong"}) {
                EXPECT_EQ(tools.environments().find(password), std::string::npos);
            }
            // The script that leaves a process behind writes its id next to the stub. The process
            // would sleep on long after the test, so it is ended here; in the other sequences the
            // file is missing and the text empty.
            if (const auto left = read_file(tools.bin() / "zenity.left"); !left.empty()) {
                ::kill(std::stoi(left), SIGKILL);
            }
        }
    }
}

TEST_F(SystemPackageTest, PackageOfTheWrongFormatIsRefusedBeforeAnyCommandRuns) {
    // The text starts like an ar archive, but its first member has another name. Padding to 200
    // bytes keeps the length from being the reason for the refusal.
    std::string not_debian = "!<arch>\ncontrol.tar.gz  ";
    not_debian.resize(200, ' ');
    std::string rpm_without_magic = make_rpm(200);
    // Only the first byte differs from an otherwise accepted lead.
    rpm_without_magic[0] = '\xEE';
    const struct {
        const char* name;
        SystemPackage kind;
        std::string package;
    } cases[] = {
        {"RPM of 96 bytes", SystemPackage::Rpm, make_rpm(96)},
        {"RPM without its magic", SystemPackage::Rpm, rpm_without_magic},
        {"Debian package given as RPM", SystemPackage::Rpm, make_deb(scratch())},
        {"empty Debian package", SystemPackage::Deb, {}},
        {"ar archive without debian-binary", SystemPackage::Deb, not_debian},
        {"RPM given as Debian package", SystemPackage::Deb, make_rpm(200)},
    };
    StubTools tools(scratch());
    // Every stub would succeed, so a package that slipped past the format check would be reported
    // as installed and fail the test.
    tools.install({Stub{0, ""}, Stub{0, "pw"}, Stub{0, "pw"}, 0, 0});
    PathOverride path(tools.bin());
    for (const auto& refused : cases) {
        SCOPED_TRACE(refused.name);
        const auto installed = install_system_package(refused.kind, package(refused.package));
        ASSERT_FALSE(installed);
        EXPECT_TRUE(installed.error().is(UpdatesError::PackageFormat)) << installed.error().message;
        // One log serves all rows, since it must not come into being in any of them.
        EXPECT_FALSE(tools.anything_ran());
    }
}

TEST_F(SystemPackageTest, TheToolWithRightsGetsBytesThatNoProcessCanChange) {
    // A process of the user's rewrites whatever file it can find while the
    // password is asked for: here the stand-in for pkexec itself tries, on
    // the very path it was given, before it looks at the package.
    StubTools tools(scratch());
    // The "rewritten" file appears only if writing to the package path worked. The script then
    // copies what the path holds after the attempt, and exits with 0 whatever happened, so the
    // verdict rests on the two files.
    tools.install({Stub::scripted("printf unsigned > \"$last\" 2>/dev/null && echo rewritten >> '" +
                                  (scratch() / "rewritten").native() + "'\n/bin/cp \"$last\" '" +
                                  (scratch() / "after").native() + "'\nexit 0\n"),
                   std::nullopt, std::nullopt, 1, 1});
    const std::string rpm = make_rpm(4096);
    const VerifiedPackage verified = package(rpm);
    {
        PathOverride path(tools.bin());
        ASSERT_TRUE(install_system_package(SystemPackage::Rpm, verified));
    }
    // Both checks are needed: the first shows that the write was turned down, the second that the
    // bytes read afterwards are still those of the package.
    EXPECT_FALSE(fs::exists(scratch() / "rewritten"));
    EXPECT_EQ(read_file(scratch() / "after"), rpm);
}

TEST_F(SystemPackageTest, APackageChangedAfterItsVerificationIsRefused) {
    StubTools tools(scratch());
    tools.install({Stub{0, ""}, std::nullopt, std::nullopt, 0, 0});
    const VerifiedPackage verified = package(make_rpm(4096));
    std::string changed = make_rpm(4096);
    // This byte lies behind the magic and the length stays the same, so the file still looks like
    // an RPM. The refusal must come from the signature, not from the format.
    changed[100] = 'x';
    // The file is replaced at the path that the verified package already refers to, after the
    // verification and before the install.
    write_file(verified.path(), changed, fs::perms(0600));
    PathOverride path(tools.bin());
    const auto installed = install_system_package(SystemPackage::Rpm, verified);
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().is(UpdatesError::Signature)) << installed.error().message;
    EXPECT_FALSE(tools.anything_ran());
}

TEST_F(SystemPackageTest, NoWritableTemporaryLocationEndsTheInstall) {
    // The only candidate doesn't exist, and it isn't created to make do.
    const auto none = system_package_dir(SystemPackage::Rpm, {scratch() / "missing"});
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().is(UpdatesError::NoWorkDir)) << none.error().message;
    // A location that can't be used is skipped and the next one is tried, so the directory ends up
    // directly under the second.
    const auto made = system_package_dir(SystemPackage::Deb, {scratch() / "missing", scratch()});
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(made->path().parent_path(), scratch());
    EXPECT_TRUE(made->path().filename().native().starts_with("velto-deb-update-"));
}

}  // namespace
}  // namespace velto::updates
