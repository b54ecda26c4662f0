// The release tool against the shell's own update client: releases it
// writes with keys and signatures of the real minisign tool, served by the
// test HTTPS service and read, fetched, verified and installed as a running
// shell would; and the mistakes it must refuse to publish.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "service_fixture.h"
#include "service_support.h"
#include "updates/package_download.h"
#include "updates/service/client.h"
#include "updates/updater.h"

namespace velto::updates::service::test {
namespace {

namespace fs = std::filesystem;

// run_release_tool sets or removes this variable for each run, and the protected-key test looks
// for its name in the tool's message.
constexpr const char* k_password_variable = "VELTO_RELEASE_KEY_PASSWORD";

// Reads the whole file without newline translation. A file that cannot be opened yields an empty
// string rather than an error, so a comparison with known contents fails instead of throwing.
std::string read_text(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Replaces the contents of an existing file and closes it before returning. The parent directory
// has to exist already, because a failed open is not reported.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Used for package bodies, which must travel inside JSON routes, and for the public key setting.
// The returned std::string is a copy made before g_autofree releases GLib's buffer.
std::string base64(const std::string& bytes) {
    g_autofree char* encoded =
        g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    return encoded;
}

// The generator is seeded once per process and then carries on, so two calls give different bytes
// and no test can rely on particular contents.
std::string random_bytes(std::size_t size) {
    static std::mt19937_64 generator{std::random_device{}()};
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(generator() & 0xFF);
    return bytes;
}

struct ToolRun {
    int status = -1;     // the exit status; -1 when it did not exit by itself
    std::string output;  // standard output, then standard error
    std::string errors;  // standard error alone
};

// Runs `command` (looked up on PATH) to its end with its output captured
// and standard input not a terminal, as in a build job.
ToolRun run_captured(const std::vector<std::string>& command, gchar** environment = nullptr) {
    std::vector<char*> argv;
    // The pointers borrow the strings of `command`, which outlive the call because it waits for
    // the program to end. GLib takes a non-const array, hence the cast, and finds its end by the
    // null pointer.
    for (const std::string& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    g_autofree char* out = nullptr;
    g_autofree char* errors = nullptr;
    g_autoptr(GError) error = nullptr;
    int wait_status = 0;
    // False means that the program could not be started. A program that ran and failed still
    // returns true here, with its result in wait_status. A null environment lets the child inherit
    // the one of the test.
    if (!g_spawn_sync(nullptr, argv.data(), environment, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                      &out, &errors, &wait_status, &error)) {
        // The reason goes into `output`, which the callers print when their check of the status
        // fails.
        return {-1, "cannot run " + command.front() + ": " + error->message, {}};
    }
    ToolRun run;
    run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    run.errors = errors ? errors : "";
    run.output = std::string(out ? out : "") + run.errors;
    return run;
}

// Runs the release tool; `password`, when given, goes in the environment
// variable the tool reads.
ToolRun run_release_tool(const std::vector<std::string>& arguments,
                         const char* password = nullptr) {
    std::vector<std::string> command{VELTO_PYTHON, VELTO_RELEASE_TOOL};
    command.insert(command.end(), arguments.begin(), arguments.end());
    // g_get_environ returns a copy, so the test's own environment stays as it is. The set and
    // unset calls take that list over and may return another, which is why the result is assigned
    // back and freed once at the end. Without a password the variable is removed, so that one set
    // in the developer's shell cannot reach the tool.
    gchar** environment = g_get_environ();
    environment = password ? g_environ_setenv(environment, k_password_variable, password, TRUE)
                           : g_environ_unsetenv(environment, k_password_variable);
    ToolRun run = run_captured(command, environment);
    g_strfreev(environment);
    return run;
}

// The tokens of `text` between ASCII white space, as the shell splits a
// trusted comment.
std::vector<std::string> tokens_of(const std::string& text) {
    std::vector<std::string> tokens;
    std::string token;
    // The added space ends the last token: "a  b" is read as "a  b " and gives "a" and "b". The
    // check for an empty token drops the gaps between neighbouring white space.
    for (const char c : text + ' ') {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            if (!token.empty()) tokens.push_back(std::move(token));
            // A moved-from string has unspecified contents, so it must be cleared before the next
            // token is collected in it.
            token.clear();
        } else {
            token += c;
        }
    }
    return tokens;
}

// One package of a build: its file, and the route that serves it.
struct Built {
    std::string file;
    std::string route;  // the file name as the manifest's URL writes it
};

// This archive and k_appimage both count as AppImage packages, and the tool refuses two packages
// for the key linux-x86_64-appimage. A release that carries both therefore gives one of them an
// explicit key, as in "linux-x86_64=" + k_appimage.file.
const Built k_archive{"Velto_0.3.7.AppImage.tar.gz", "/Velto_0.3.7.AppImage.tar.gz"};
const Built k_appimage{"Velto_0.3.7_amd64.AppImage", "/Velto_0.3.7_amd64.AppImage"};
// A space and a "#" that only percent-encoding keeps in the path.
const Built k_deb{"Velto Studio #0.3.7_amd64.deb", "/Velto%20Studio%20%230.3.7_amd64.deb"};
const Built k_rpm{"velto-0.3.7-1.x86_64.rpm", "/velto-0.3.7-1.x86_64.rpm"};

// Fixture that prepares two key pairs and a build folder with one package of each kind. A test
// builds a command line with release_arguments, runs the tool into an output folder, and may then
// publish that folder with serve and point a client or an updater at it. The build folder keeps
// the untouched originals that results are compared with.
class ReleaseTool : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        // "key" is the pair that client_settings trusts, and "other" plays the foreign signer. -W
        // creates the secret keys without a password, so signing with them needs no environment
        // variable.
        for (const char* name : {"key", "other"}) {
            run_program({"minisign", "-G", "-W", "-p", (dir() / (std::string(name) + ".pub")), "-s",
                         (dir() / (std::string(name) + ".sec"))});
        }
        fs::create_directories(build() / "inner");
        // Random bytes behind the headers the packages' types are known by.
        write_text(build() / k_appimage.file,
                   "\x7f"
                   "ELF" +
                       random_bytes(40000));
        // The literal is split after \x7f because a hex escape takes in every hex digit that
        // follows, and the E of ELF is one. The size differs from that of k_appimage, 30005 bytes
        // against 40004, so the two programs cannot be mistaken for each other.
        m_inner_appimage =
            "\x7f"
            "ELF" +
            random_bytes(30001);
        write_text(build() / "inner" / "README", "read me first");
        write_text(build() / "inner" / "Velto.AppImage", m_inner_appimage);
        // The tool refuses an archived AppImage that its owner cannot execute, and write_text
        // creates plain files.
        fs::permissions(build() / "inner" / "Velto.AppImage", fs::perms::owner_exec,
                        fs::perm_options::add);
        // README is packed ahead of the AppImage, so whoever reads the archive has to look past
        // the first entry.
        run_program({"tar", "-czf", build() / k_archive.file, "-C", build() / "inner", "README",
                     "Velto.AppImage"});
        // An ar archive whose first member is debian-binary. The size field of 4 in its header has
        // to match the content "2.0\n", which is four bytes long.
        write_text(build() / k_deb.file,
                   "!<arch>\ndebian-binary   0           0     0     100644  4         `\n2.0\n" +
                       random_bytes(3000));
        write_text(build() / k_rpm.file, "\xED\xAB\xEE\xDB" + random_bytes(2000));
        // The newlines at the end are there to be trimmed: the first test expects the notes to
        // stop after "many.". The dash is three bytes of UTF-8 that must come through the manifest
        // unchanged.
        write_text(build() / "NOTES", "Opens faster.\nFixes \xE2\x80\x94 many.\n\n");
    }

    [[nodiscard]] const fs::path& dir() const { return m_dir.path(); }
    [[nodiscard]] fs::path build() const { return dir() / "build"; }

    // The arguments of a release of 0.3.7 from the packages of the build,
    // signed with `key`, published for the test service.
    [[nodiscard]] std::vector<std::string> release_arguments(
        const fs::path& out, const std::vector<std::string>& packages,
        const std::string& key = "key") const {
        // Each option is followed directly by its value and the packages come last. Tests rely on
        // this when they look up an option and overwrite the element behind it.
        std::vector<std::string> arguments{"--version",    "0.3.7",
                                           "--notes-file", build() / "NOTES",
                                           "--base-url",   https().url("/"),
                                           "--secret-key", dir() / (key + ".sec"),
                                           "--out",        out};
        for (const std::string& package : packages) {
            const auto equals = package.find('=');
            // A package may be given as "key=file", and only the file part gets the build folder
            // put before it. In "linux-x86_64=Velto_0.3.7_amd64.AppImage" the sign is at index 12,
            // so the first 13 characters are kept and the path follows them.
            arguments.push_back(equals == std::string::npos
                                    ? (build() / package).string()
                                    : package.substr(0, equals + 1) +
                                          (build() / package.substr(equals + 1)).string());
        }
        return arguments;
    }

    // Serves the release in `out` at the manifest's URLs, each package as
    // `tamper` leaves it.
    void serve(const fs::path& out, const std::vector<Built>& packages,
               const std::function<void(std::string&)>& tamper = {}) const {
        nlohmann::json routes{{"/latest.json", answer(200, read_text(out / "latest.json"))}};
        for (const Built& package : packages) {
            // Tampering changes this copy in memory only; the files in `out` stay as the tool
            // wrote them.
            std::string bytes = read_text(out / package.file);
            if (tamper) tamper(bytes);
            routes[package.route] = {{"status", 200}, {"body_base64", base64(bytes)}};
        }
        https().set_routes(routes);
    }

    // The updater of an AppImage shell at `program`, with its data and its
    // temporary folders in `place`.
    [[nodiscard]] Result<std::unique_ptr<Updater>> appimage_updater(const fs::path& place,
                                                                    const fs::path& program) {
        UpdaterConfig config;
        config.service = client_settings("appimage");
        config.target.type = PackageType::AppImage;
        config.target.program = program;
        config.target.temp_locations = {place};
        // `place` is captured by value because the updater calls this function later, when the
        // reference passed in may no longer be valid.
        config.data_dir = [place] { return Result<fs::path>(place / "data"); };
        return Updater::create(std::move(config), m_installs);
    }

    // The trusted key is the base64 of the whole text of key.pub, whichever key signed the
    // release. A release signed with "other" is therefore foreign to these settings without
    // further preparation.
    [[nodiscard]] ServiceSettings client_settings(const std::string& bundle_type) const {
        ServiceSettings settings = settings_for({https().url("/latest.json")});
        settings.updater.pubkey = base64(read_text(dir() / "key.pub"));
        settings.bundle_type = bundle_type;
        return settings;
    }

    // A fixture member, so that it outlives the updaters, which are local to the test bodies.
    InstallCounter m_installs;
    TempDir m_dir;
    // What the installed program must hold after an update from k_archive.
    std::string m_inner_appimage;
};

TEST_F(ReleaseTool, TheShellFindsFetchesAndVerifiesEveryPackageOfARelease) {
    const fs::path out = dir() / "out";
    // k_archive takes the key linux-x86_64-appimage by its type, so the bare AppImage is given the
    // generic key linux-x86_64. The four packages then have four different keys, which the four
    // cases below ask for in turn.
    const ToolRun tool = run_release_tool(release_arguments(
        out, {k_archive.file, k_deb.file, k_rpm.file, "linux-x86_64=" + k_appimage.file}));
    ASSERT_EQ(tool.status, 0) << tool.output;
    serve(out, {k_archive, k_appimage, k_deb, k_rpm});

    const std::string other_key = base64(read_text(dir() / "other.pub"));
    struct Case {
        const char* bundle_type;
        Built package;
    };
    // An unknown package type falls back to the key without one.
    for (const Case& c : {Case{"appimage", k_archive}, Case{"deb", k_deb}, Case{"rpm", k_rpm},
                          Case{"unknown", k_appimage}}) {
        SCOPED_TRACE(c.bundle_type);
        const ServiceSettings settings = client_settings(c.bundle_type);
        const auto release = check_for_update(settings);
        ASSERT_TRUE(release) << release.error().message;
        ASSERT_TRUE(release->has_value()) << "0.3.7 is newer than the running 0.3.6";
        EXPECT_EQ((*release)->version_text, "0.3.7");
        EXPECT_EQ((*release)->notes, "Opens faster.\nFixes \xE2\x80\x94 many.");
        EXPECT_TRUE((*release)->pub_date.has_value());
        // For the Debian package this also checks the percent-encoding: the space must appear as
        // %20 and the "#" as %23, or the client would request a shorter path.
        EXPECT_EQ((*release)->download_url.href(), https().url(c.package.route));

        // Fetched and verified as the update run does, which also holds the
        // version in the signature's trusted comment against the offer.
        const fs::path fetched = dir() / (std::string(c.bundle_type) + ".package");
        const auto package =
            download_verified(**release, settings, settings.updater.pubkey, fetched, 0);
        ASSERT_TRUE(package) << package.error().message;
        // Compared with the file in the build folder, not with the copy in `out`, so a change made
        // by the tool while publishing would show.
        EXPECT_EQ(read_text(fetched), read_text(build() / c.package.file))
            << "the build's own bytes";
        // The same release is fetched again with the other public key. The error has to be
        // OtherKey in particular, so a failed download would not pass for a refused signature.
        const auto foreign =
            download_verified(**release, settings, other_key, dir() / "foreign.package", 0);
        ASSERT_FALSE(foreign);
        EXPECT_TRUE(foreign.error().is(UpdatesError::OtherKey)) << foreign.error().message;

        // The files beside the manifest serve anyone who checks by hand.
        EXPECT_NO_THROW(
            run_program({"minisign", "-V", "-p", dir() / "key.pub", "-m", out / c.package.file,
                         "-x", out / (c.package.file + ".minisig")}));
    }
}

// The shell refuses a signed package whose trusted comment names another
// version than the one offered: it takes the first token that starts with
// "version:", and a file name may hold spaces and such a token.
TEST_F(ReleaseTool, EverySignatureNamesTheOfferedVersionFirstInItsTrustedComment) {
    // Split at white space, this name yields a token "version:0.3.6" of its own, while the release
    // offers 0.3.7. The check holds only if the tool writes its version token before the file
    // name.
    const std::string spaced = "Velto Studio version:0.3.6 build.AppImage";
    write_text(build() / spaced,
               "\x7f"
               "ELF" +
                   random_bytes(1000));
    struct Case {
        const char* version;  // as given to the tool
        std::vector<std::string> packages;
    };
    for (const Case& c : {Case{"0.3.7", {k_archive.file, k_deb.file, k_rpm.file}},
                          Case{"v1.0.0-rc.1+build.5", {"linux-x86_64=" + k_appimage.file}},
                          Case{"0.3.7", {spaced}}}) {
        SCOPED_TRACE(c.version);
        TempDir place;
        const fs::path out = place.path() / "out";
        // release_arguments puts "--version" into every list with its value behind it, so the
        // lookup below needs no check for a missing option.
        std::vector<std::string> arguments = release_arguments(out, c.packages);
        *(std::find(arguments.begin(), arguments.end(), "--version") + 1) = c.version;
        const ToolRun tool = run_release_tool(arguments);
        ASSERT_EQ(tool.status, 0) << tool.output;
        // The expected version comes from the manifest and not from c.version, since the shell
        // compares with what is offered, however the version was spelled for the tool, as in
        // "v1.0.0-rc.1+build.5".
        const std::string offered =
            nlohmann::json::parse(read_text(out / "latest.json")).at("version").get<std::string>();

        for (const std::string& package : c.packages) {
            // Without an equals sign find returns npos, and npos + 1 wraps around to 0, so the
            // whole string is kept. With a key such as "linux-x86_64=" the name starts at index
            // 13.
            const std::string file = fs::path(package.substr(package.find('=') + 1)).filename();
            SCOPED_TRACE(file);
            // Verifying with -V also prints the trusted comment, so one run both proves the
            // signature and supplies the text examined below.
            const ToolRun checked = run_captured({"minisign", "-V", "-p", dir() / "key.pub", "-m",
                                                  out / file, "-x", out / (file + ".minisig")});
            ASSERT_EQ(checked.status, 0) << checked.output;
            const std::string label = "Trusted comment: ";
            const auto at = checked.output.find(label);
            ASSERT_NE(at, std::string::npos) << checked.output;
            const auto end = checked.output.find('\n', at);
            const std::string trusted =
                checked.output.substr(at + label.size(), end - at - label.size());
            const std::vector<std::string> tokens = tokens_of(trusted);
            const auto version =
                std::find_if(tokens.begin(), tokens.end(),
                             [](const std::string& t) { return t.starts_with("version:"); });
            ASSERT_NE(version, tokens.end()) << trusted;
            EXPECT_EQ(*version, "version:" + offered) << trusted;
            // minisign's own tokens stay for anyone who checks by hand.
            EXPECT_NE(trusted.find("timestamp:"), std::string::npos) << trusted;
            // Searched for in the whole comment and not among the tokens, because a name with
            // spaces is spread over several of them.
            EXPECT_NE(trusted.find("file:" + file), std::string::npos) << trusted;
        }
    }
}

// Runs the complete update for one good release and two bad ones. The tool succeeds in all three
// rounds, so a refusal has to come from the updater.
TEST_F(ReleaseTool, TheUpdaterInstallsTheReleaseAndRefusesTamperedOrForeignOnes) {
    struct Case {
        const char* what;
        const char* key;
        bool tampered;
        Outcome outcome;
    };
    for (const Case& c : {Case{"as published", "key", false, Outcome::Restarting},
                          Case{"one byte changed", "key", true, Outcome::Failure},
                          Case{"signed by another key", "other", false, Outcome::Failure}}) {
        SCOPED_TRACE(c.what);
        TempDir place;
        const fs::path out = place.path() / "out";
        const ToolRun tool = run_release_tool(release_arguments(out, {k_archive.file}, c.key));
        ASSERT_EQ(tool.status, 0) << tool.output;
        serve(out, {k_archive}, [&](std::string& bytes) {
            // Flipping the lowest bit always changes the byte, for example 0x40 to 0x41, and
            // leaves the length alone, so a check of the size would not notice it.
            if (c.tampered) bytes[bytes.size() / 2] ^= 0x01;
        });
        const fs::path program = place.path() / "Velto.AppImage";
        write_text(program, "old program");
        // The data folder that appimage_updater configures is made here, before the updater is
        // created.
        fs::create_directories(place.path() / "data");

        auto updater = appimage_updater(place.path(), program);
        ASSERT_TRUE(updater) << updater.error().message;

        const UpdateRunResult result = (*updater)->run(InstallFlag::On);
        EXPECT_EQ(result.outcome, c.outcome) << result.sentence;
        if (c.outcome == Outcome::Restarting) {
            EXPECT_EQ(read_text(program), m_inner_appimage) << "the AppImage inside the archive";
            EXPECT_TRUE(result.installed.counted());
        } else {
            // Both refusals end in the same sentence, and the program on disk must still hold its
            // old bytes.
            EXPECT_EQ(result.sentence, k_download_failed_sentence);
            EXPECT_EQ(read_text(program), "old program");
        }
    }
}

// Each AppImage goes out as it is and in a .tar.gz that holds it, both
// signed; the manifest names the one asked for, and the shell installs
// either as the same program with the old file's mode.
TEST_F(ReleaseTool, PublishesAnAppImageAlsoAsATarGzAndTheManifestNamesTheFormAskedFor) {
    // The archive that the tool makes of k_appimage. Its name and route are those of the AppImage
    // with .tar.gz appended.
    const Built archived{k_appimage.file + ".tar.gz", k_appimage.route + ".tar.gz"};
    struct Case {
        const char* what;
        std::vector<std::string> options;
        Built named;
    };
    for (const Case& c : {Case{"by default", {}, k_appimage},
                          Case{"the archive asked for", {"--appimage-form", "tar.gz"}, archived}}) {
        SCOPED_TRACE(c.what);
        TempDir place;
        const fs::path out = place.path() / "out";
        std::vector<std::string> arguments = release_arguments(out, {k_appimage.file});
        // The extra options go to the front of the list, ahead of the packages; an empty list
        // inserts nothing.
        arguments.insert(arguments.begin(), c.options.begin(), c.options.end());
        const ToolRun tool = run_release_tool(arguments);
        ASSERT_EQ(tool.status, 0) << tool.output;
        // Both forms have to be published and signed in either round, whichever one the manifest
        // names.
        for (const Built& published : {k_appimage, archived}) {
            const ToolRun checked =
                run_captured({"minisign", "-V", "-p", dir() / "key.pub", "-m", out / published.file,
                              "-x", out / (published.file + ".minisig")});
            EXPECT_EQ(checked.status, 0) << published.file << ": " << checked.output;
        }
        // One entry, which a user who unpacks it by hand can run.
        const ToolRun listed = run_captured({"tar", "-tvzf", out / archived.file});
        // The second condition demands a single line: the first newline must be the last
        // character, so a listing of 80 bytes has it at index 79. Owner and mode are fixed values,
        // whoever runs the build.
        EXPECT_TRUE(listed.output.starts_with("-rwxr-xr-x root/root ") &&
                    listed.output.find('\n') + 1 == listed.output.size() &&
                    listed.output.ends_with(" " + k_appimage.file + "\n"))
            << listed.output;

        serve(out, {k_appimage, archived});
        // The requests are compared exactly at the end of the round, so the log must hold only
        // what the updater asks for.
        https().clear_log();
        const fs::path program = place.path() / "apps" / "Velto.AppImage";
        fs::create_directories(program.parent_path());
        write_text(program, "old program");
        // This is mode 0750, which differs from the 0755 inside the archive, so a mode taken from
        // the package would be noticed.
        const auto old_mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
        fs::permissions(program, old_mode);
        fs::create_directories(place.path() / "data");

        auto updater = appimage_updater(place.path(), program);
        ASSERT_TRUE(updater) << updater.error().message;
        const UpdateRunResult result = (*updater)->run(InstallFlag::On);
        EXPECT_EQ(result.outcome, Outcome::Restarting) << result.sentence;
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print some 40 KB of binary data when
        // it fails.
        EXPECT_TRUE(read_text(program) == read_text(build() / k_appimage.file))
            << "the program is not the published AppImage";
        EXPECT_EQ(fs::status(program).permissions(), old_mode);

        const nlohmann::json manifest = nlohmann::json::parse(read_text(out / "latest.json"));
        EXPECT_EQ(manifest.at("platforms").at("linux-x86_64-appimage").at("url"),
                  https().url(c.named.route));
        // An AppImage's control file is asked for first (not served here, so
        // the whole package follows); an archive has none.
        std::vector<std::string> asked{"/latest.json"};
        // By default three requests are expected, in order: the manifest,
        // Velto_0.3.7_amd64.AppImage.zsync and the AppImage itself. For the archive there are two,
        // the manifest and the .tar.gz.
        if (c.named.route == k_appimage.route) asked.push_back(k_appimage.route + ".zsync");
        asked.push_back(c.named.route);
        EXPECT_EQ(https().targets(), asked) << "the named form alone";
    }
}

// The header of a zsync control file: its "Key: value" lines up to the
// first empty one.
std::map<std::string, std::string> zsync_header(const std::string& control) {
    std::map<std::string, std::string> header;
    std::size_t at = 0;
    // The loop stops at an empty line, where the newline found is at `at` itself. In "Length:
    // 5\nURL: x\n\n" the newlines are at 9 and 16; the next search starts at 17 and finds 17, so
    // the binary data behind it is never split into lines.
    for (std::size_t end; (end = control.find('\n', at)) != std::string::npos && end > at;
         at = end + 1) {
        const std::string line = control.substr(at, end - at);
        // Only the first ": " separates key and value, so the colon within a URL stays in the
        // value.
        const auto colon = line.find(": ");
        if (colon != std::string::npos) header[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return header;
}

// Beside each AppImage given as it is goes its zsync control file, which
// gives the AppImage's URL and, given the AppImage as the seed, rebuilds it
// byte for byte; the .tar.gz forms get none.
TEST_F(ReleaseTool, PublishesAZsyncControlFileBesideEachAppImageOnly) {
    const std::string spaced = "Velto Studio #0.3.7.AppImage";
    // The 40004 bytes of k_appimage come first, so the file still begins with the ELF header, and
    // 5000 more make it a different AppImage of 45004 bytes.
    write_text(build() / spaced, read_text(build() / k_appimage.file) + random_bytes(5000));
    struct Case {
        const char* what;
        std::vector<std::string> packages;
        std::vector<Built> described;  // the AppImages that get a control file
    };
    const std::vector<Case> cases{
        {"an AppImage beside other packages",
         {k_appimage.file, k_deb.file, k_rpm.file},
         {k_appimage}},
        {"a name that needs percent-encoding",
         {"linux-x86_64=" + spaced},
         {{spaced, "/Velto%20Studio%20%230.3.7.AppImage"}}},
        {"an AppImage in a .tar.gz", {k_archive.file}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir place;
        std::vector<std::string> controls;
        // The same release is made twice, so that the control files of both runs can be compared
        // byte for byte further down.
        for (const char* out : {"out", "again"}) {
            const ToolRun tool =
                run_release_tool(release_arguments(place.path() / out, c.packages));
            ASSERT_EQ(tool.status, 0) << tool.output;
        }
        // No case expects more than one control file, so the unspecified order of the directory
        // listing does not affect the comparison.
        for (const auto& entry : fs::directory_iterator(place.path() / "out")) {
            if (entry.path().extension() == ".zsync") controls.push_back(entry.path().filename());
        }
        std::vector<std::string> expected;
        // For the archive case this list stays empty, and the comparison then requires that no
        // control file exists at all.
        for (const Built& appimage : c.described) expected.push_back(appimage.file + ".zsync");
        ASSERT_EQ(controls, expected);

        for (const Built& appimage : c.described) {
            SCOPED_TRACE(appimage.file);
            const fs::path control = place.path() / "out" / (appimage.file + ".zsync");
            const std::string bytes = read_text(build() / appimage.file);
            g_autofree char* sha1 = g_compute_checksum_for_data(
                G_CHECKSUM_SHA1, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
            const auto header = zsync_header(read_text(control));
            EXPECT_EQ(header.at("Filename"), appimage.file);
            EXPECT_EQ(header.at("URL"), https().url(appimage.route)) << "where it is published";
            EXPECT_EQ(header.at("Length"), std::to_string(bytes.size()));
            EXPECT_EQ(header.at("SHA-1"), sha1);
            // A file time would make every release of the same AppImage
            // differ.
            EXPECT_FALSE(header.contains("MTime"));
            EXPECT_EQ(read_text(control),
                      read_text(place.path() / "again" / (appimage.file + ".zsync")));

            // The zsync client, given the AppImage as its seed, finds every
            // block in it and needs no download.
            const fs::path rebuilt = place.path() / "rebuilt.AppImage";
            // The control file is read from disk and the seed from the build folder. The test does
            // not call serve, so the blocks have to come from the seed.
            const ToolRun zsync = run_captured(
                {"zsync", "-q", "-i", build() / appimage.file, "-o", rebuilt, control});
            ASSERT_EQ(zsync.status, 0) << zsync.output;
            EXPECT_TRUE(read_text(rebuilt) == bytes) << "not rebuilt byte for byte";
        }
    }
}

// First puts flawed packages into the build folder, then runs the tool once per case against an
// output folder that already holds a manifest. Each run has to fail with a message that names the
// mistake and leave that folder as it was.
TEST_F(ReleaseTool, RefusesToPublishMistakesAndLeavesThePreviousReleaseAlone) {
    run_program(
        {"tar", "-czf", build() / "Empty.AppImage.tar.gz", "-C", build() / "inner", "README"});
    // A package named as the .tar.gz that the tool makes of an AppImage.
    fs::copy_file(build() / k_archive.file, build() / (k_appimage.file + ".tar.gz"));
    // Archives whose AppImage is fine but for its mode, or for its name.
    fs::create_directories(build() / "odd");
    // The byte 0xFF never occurs in valid UTF-8, so this name is a legal file name on Linux but
    // cannot be written as JSON text.
    const std::string not_utf8 = "Velto-\xff.AppImage";
    write_text(build() / "odd" / not_utf8, m_inner_appimage);
    fs::permissions(build() / "odd" / not_utf8, fs::perms::owner_exec, fs::perm_options::add);
    run_program({"tar", "-czf", build() / "OddName.tar.gz", "-C", build() / "odd", not_utf8});
    write_text(build() / "odd" / "Velto.AppImage", m_inner_appimage);
    // This sets mode 0611: group and others may execute the file and its owner may not. A check
    // for just any execute bit would let it through.
    fs::permissions(build() / "odd" / "Velto.AppImage",
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_exec |
                        fs::perms::others_exec);
    run_program(
        {"tar", "-czf", build() / "NotExecutable.tar.gz", "-C", build() / "odd", "Velto.AppImage"});
    write_text(build() / not_utf8, read_text(build() / k_appimage.file));
    write_text(build() / "Random.deb", random_bytes(3000));
    // An intact RPM under the name that the tool gives its own control file. The case passes it
    // with an explicit key, so the clash of names is what has to be refused.
    fs::copy_file(build() / k_rpm.file, build() / (k_appimage.file + ".zsync"));
    const fs::path stalling = dir() / "stalling-minisign";
    // exec replaces the shell with sleep, so the process the tool started is the one it waits for,
    // and ending it leaves no child behind. It sleeps for 60 seconds against a timeout of 1.
    write_text(stalling, "#!/bin/sh\nexec sleep 60\n");
    fs::permissions(stalling, fs::perms::owner_all);

    struct Case {
        const char* what;
        std::vector<std::string> packages;
        std::vector<std::string> options;  // replace the defaults of the same name
        // Text that has to appear somewhere in the tool's combined output.
        const char* says;
    };
    const std::vector<Case> cases{
        {"two digits of a version", {k_rpm.file}, {"--version", "0.3"}, "not a semantic version"},
        {"a leading zero", {k_rpm.file}, {"--version", "0.03.7"}, "not a semantic version"},
        {"no secret key", {k_rpm.file}, {"--secret-key", dir() / "missing.sec"}, "missing.sec"},
        {"two AppImage packages", {k_appimage.file, k_archive.file}, {}, "linux-x86_64-appimage"},
        {"a package in the place of an AppImage's .tar.gz",
         {"linux-x86_64=" + k_appimage.file, k_appimage.file + ".tar.gz"},
         {},
         "would overwrite the .tar.gz made of"},
        {"a package in the place of an AppImage's zsync control file",
         {k_appimage.file, "linux-x86_64-zsync=" + k_appimage.file + ".zsync"},
         {},
         "would overwrite the zsync control file of"},
        {"an archive without an AppImage", {"Empty.AppImage.tar.gz"}, {}, "no regular file"},
        {"a .deb that is none", {"Random.deb"}, {}, "not a Debian package"},
        {"an archived AppImage its owner cannot run",
         {"NotExecutable.tar.gz"},
         {},
         "not executable by its owner"},
        {"an archived AppImage whose name is not UTF-8", {"OddName.tar.gz"}, {}, "not UTF-8"},
        {"a file name that is not UTF-8", {not_utf8}, {}, "Velto-\\xff.AppImage' is not UTF-8"},
        {"notes that are not UTF-8", {k_rpm.file}, {"--notes", "Fixes \xff"}, "not UTF-8"},
        {"a key for another type", {"linux-x86_64-deb=" + k_rpm.file}, {}, "linux-x86_64-deb"},
        {"a date that is none", {k_rpm.file}, {"--pub-date", "2024-02-30T10:00:00Z"}, "RFC 3339"},
        {"packages over plain HTTP", {k_rpm.file}, {"--base-url", "http://127.0.0.1/"}, "https"},
        {"a signature another key checks",
         {k_rpm.file},
         {"--public-key", dir() / "other.pub"},
         "could not verify"},
        {"a minisign that never ends",
         {k_rpm.file},
         {"--minisign", stalling, "--timeout", "1"},
         "within 1 seconds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir place;
        const fs::path out = place.path() / "out";
        fs::create_directories(out);
        write_text(out / "latest.json", "the previous release");

        std::vector<std::string> arguments = release_arguments(out, c.packages);
        // Options come as pairs of name and value. With four entries i takes the values 0 and 2;
        // with none the body does not run.
        for (std::size_t i = 0; i + 1 < c.options.size(); i += 2) {
            // Notes given as text take the place of the notes file.
            const std::string replaced = c.options[i] == "--notes" ? "--notes-file" : c.options[i];
            const auto same = std::find(arguments.begin(), arguments.end(), replaced);
            if (same != arguments.end()) {
                *same = c.options[i];
                *(same + 1) = c.options[i + 1];
            } else {
                // An option that the defaults lack goes to the front with its value, ahead of the
                // packages. One that they contain is overwritten in place above, so the tool never
                // gets it twice.
                arguments.insert(arguments.begin(), {c.options[i], c.options[i + 1]});
            }
        }
        const ToolRun tool = run_release_tool(arguments);
        EXPECT_EQ(tool.status, 1) << tool.output;
        EXPECT_NE(tool.output.find(c.says), std::string::npos) << tool.output;
        // Python also exits with status 1 after an uncaught exception, so the status alone would
        // not tell a deliberate refusal from a crash of the tool.
        EXPECT_EQ(tool.output.find("Traceback"), std::string::npos) << tool.output;
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(out))
            left.push_back(entry.path().filename());
        // The iterator lists hidden entries too, so a temporary file or folder left in `out` would
        // fail this comparison.
        EXPECT_EQ(left, std::vector<std::string>{"latest.json"}) << "nothing staged stays behind";
        EXPECT_EQ(read_text(out / "latest.json"), "the previous release");
    }
}

// A shell whose own type has no key falls back to the generic key
// linux-x86_64; a Debian or RPM shell cannot install an AppImage found there.
TEST_F(ReleaseTool, WarnsButPublishesWhenTheGenericKeyServesShellsThatCannotInstallIt) {
    // Put before a file name, this gives the package the generic key instead of the one for its
    // type.
    const std::string generic = "linux-x86_64=";
    struct Case {
        const char* what;
        std::vector<std::string> packages;
        std::vector<std::string> named;  // the keys the warning names; none for no warning
    };
    const std::vector<Case> cases{
        {"an AppImage alone",
         {generic + k_appimage.file},
         {"linux-x86_64-deb", "linux-x86_64-rpm"}},
        {"an AppImage beside a Debian package",
         {generic + k_appimage.file, k_deb.file},
         {"linux-x86_64-rpm"}},
        {"an archived AppImage beside an RPM package",
         {generic + k_archive.file, k_rpm.file},
         {"linux-x86_64-deb"}},
        {"an AppImage beside both", {generic + k_appimage.file, k_deb.file, k_rpm.file}, {}},
        {"typed keys only", {k_archive.file, k_deb.file, k_rpm.file}, {}},
        {"a Debian package alone",
         {generic + k_deb.file},
         {"linux-x86_64-appimage", "linux-x86_64-rpm"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir place;
        const fs::path out = place.path() / "out";
        const ToolRun tool = run_release_tool(release_arguments(out, c.packages));
        ASSERT_EQ(tool.status, 0) << tool.output;
        EXPECT_TRUE(fs::exists(out / "latest.json")) << "published all the same";
        if (c.named.empty()) {
            // Standard error has to be completely empty here, so any other message from the tool
            // fails the case as well.
            EXPECT_EQ(tool.errors, "");
            continue;
        }
        EXPECT_NE(tool.errors.find("warning: linux-x86_64 carries"), std::string::npos)
            << tool.errors;
        // Each typed key is checked in both directions: it must be named when it is listed and
        // absent when it is not. With an AppImage and a Debian package, only linux-x86_64-rpm may
        // appear.
        for (const char* key : {"linux-x86_64-appimage", "linux-x86_64-deb", "linux-x86_64-rpm"}) {
            const bool named = std::find(c.named.begin(), c.named.end(), key) != c.named.end();
            EXPECT_EQ(tool.errors.find(key) != std::string::npos, named)
                << key << ": " << tool.errors;
        }
    }
}

TEST_F(ReleaseTool, AProtectedKeyTakesItsPasswordFromTheEnvironmentAndNeverShowsIt) {
    const std::string password = "correct horse 7";
    // After the script, "sh" becomes $0, the password $1 and the two key files $2 and $3. The
    // password is printed twice because minisign asks for it again to confirm, and the quotes keep
    // its spaces together.
    run_program({"sh", "-c", "printf '%s\\n%s\\n' \"$1\" \"$1\" | minisign -G -p \"$2\" -s \"$3\"",
                 "sh", password, dir() / "locked.pub", dir() / "locked.sec"});
    const fs::path out = dir() / "out";
    const auto arguments = release_arguments(out, {k_rpm.file}, "locked");

    // The variable is unset and standard input is no terminal, so the tool cannot get the password
    // at all. It has to fail and say which variable it expects.
    const ToolRun without = run_release_tool(arguments);
    EXPECT_EQ(without.status, 1);
    EXPECT_NE(without.output.find(k_password_variable), std::string::npos) << without.output;

    const ToolRun right = run_release_tool(arguments, password.c_str());
    ASSERT_EQ(right.status, 0) << right.output;
    EXPECT_NO_THROW(run_program({"minisign", "-V", "-p", dir() / "locked.pub", "-m",
                                 out / k_rpm.file, "-x", out / (k_rpm.file + ".minisig")}));
    // Both outputs are searched, standard error included, because a password could slip into an
    // error message as well as into a normal report.
    for (const ToolRun* run : {&without, &right})
        EXPECT_EQ(run->output.find(password), std::string::npos) << run->output;
}

}  // namespace
}  // namespace velto::updates::service::test
