/*
 * Gives the installation tests real files, real child processes and packages signed with a
 * throwaway key. Everything external goes through run(), which reports a failed start as a test
 * failure and a status of -1, so callers need only compare the status with 0. SignedPackages first
 * makes a key pair in its folder; make() then writes a package, signs it, reads the key and
 * signature back and verifies the open file, whose descriptor goes into the result.
 */
#include "install_test_support.h"

#include <fcntl.h>
#include <glib.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace velto::updates::install_test {

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

std::string read_file(const fs::path& path) {
    // A missing file reads as an empty text and raises no failure here.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, std::string_view text, fs::perms mode) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    // Set explicitly after writing, so the umask has no influence on the result.
    fs::permissions(path, mode);
}

mode_t mode_of(const fs::path& path) {
    struct stat seen {};
    // Uses lstat, so a symlink is reported itself and not its target.
    if (::lstat(path.c_str(), &seen) != 0) return 0;
    return seen.st_mode & 07777;
}

std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        found.insert(fs::relative(entry.path(), root).native());
    }
    return found;
}

ProgramRun run(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
    std::vector<char*> args;
    // The arrays borrow the strings' buffers, so argv and environment must outlive the call. The
    // cast only satisfies the exec-style signature.
    for (const auto& argument : argv) args.push_back(const_cast<char*>(argument.c_str()));
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const auto& entry : environment) env.push_back(const_cast<char*>(entry.c_str()));
    env.push_back(nullptr);
    gchar* out = nullptr;
    gint wait_status = 0;
    GError* error = nullptr;
    ProgramRun result;
    if (!g_spawn_sync(nullptr, args.data(), environment.empty() ? nullptr : env.data(),
                      G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr, &out, nullptr, &wait_status,
                      &error)) {
        ADD_FAILURE() << argv.front() << ": " << error->message;
        g_error_free(error);
        return result;
    }
    result.output = out != nullptr ? out : "";
    g_free(out);
    // A program ended by a signal has no exit code and counts as -1.
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    return result;
}

SignedPackages::SignedPackages(const fs::path& key_dir) : m_key_dir(key_dir) {
    fs::create_directories(key_dir);
    // -W makes a key without a password, so nothing prompts, and -f lets a second signer replace
    // the pair in the same folder.
    const auto made = run({"/usr/bin/minisign", "-G", "-W", "-f", "-p",
                           (key_dir / "key.pub").native(), "-s", (key_dir / "key.sec").native()});
    EXPECT_EQ(made.status, 0) << "minisign -G";
}

VerifiedPackage SignedPackages::make(const fs::path& path, std::string_view bytes) const {
    write_file(path, bytes, fs::perms(0600));
    // Kept with the keys, so that only the package appears in the install's working directory.
    const fs::path signature_file = m_key_dir / "package.minisig";
    const auto signed_ = run({"/usr/bin/minisign", "-S", "-s", (m_key_dir / "key.sec").native(),
                              "-m", path.native(), "-x", signature_file.native()});
    EXPECT_EQ(signed_.status, 0) << "minisign -S";
    auto signature = minisign::parse_signature(read_file(signature_file));
    auto key = minisign::parse_public_key(read_file(m_key_dir / "key.pub"));
    // The failure is recorded but does not stop the caller, so a package without an open file is
    // returned.
    if (!signature || !key) {
        ADD_FAILURE() << "cannot read the test key or signature";
        return VerifiedPackage(UniqueFd(), path, 0, {}, {}, {});
    }
    UniqueFd file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    auto digest = verify_file(file.get(), *signature, *key);
    EXPECT_TRUE(digest) << (digest ? "" : digest.error().message);
    return VerifiedPackage(std::move(file), path, bytes.size(),
                           digest ? *digest : minisign::MessageHash{}, std::move(*signature), *key);
}

}  // namespace velto::updates::install_test
