/*
 * Runs backups and copies on real directory trees in temporary directories and checks what they
 * leave on disk. A typical test fills data(), calls backup_data() and compares a snapshot() of the
 * new set with expected_backup(), which derives the wanted tree from the source. sets_in() tells
 * finished sets from partial ones, so the failure tests can check that a failed run leaves a
 * partial set and no finished one. The naming of sets and updates::copy() are also tested
 * directly. Helpers control the umask and root's read privileges, which could otherwise hide a
 * wrong result.
 */
#include "updates/backup.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace velto::updates {
namespace {

namespace fs = std::filesystem;

// Gives these tests their own name prefix and lets a test choose the file system by passing a
// parent directory; the base class creates and removes the directory.
class ScratchDir : public velto::testing::TempDir {
public:
    explicit ScratchDir(const fs::path& under = fs::temp_directory_path())
        : velto::testing::TempDir("velto-backup", under) {}
};

// Sets the process umask for one test, so that kept modes cannot come from it.
class UmaskGuard {
public:
    // umask() installs the new mask and returns the old one, so a single call both sets and saves
    // it. The mask belongs to the whole process, including threads the test starts.
    explicit UmaskGuard(mode_t mask) : m_previous(::umask(mask)) {}
    ~UmaskGuard() { ::umask(m_previous); }

private:
    mode_t m_previous;
};

// Sets the mode with chmod() after writing, since the umask would trim a mode given at creation:
// under 027, 0666 would become 0640. The stream is a temporary, closed before the chmod(). A
// failed assertion returns from this helper but does not stop its caller.
void write_file(const fs::path& path, const std::string& bytes, mode_t mode = 0644) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Sizes the buffer from the file's length, so a missing file throws here. Holes in a sparse file
// read back as zero bytes.
std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::string bytes(fs::file_size(path), '\0');
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return bytes;
}

// Uses lstat() so that a link is described itself and not its target. The mask 07777 keeps the
// setuid, setgid and sticky bits beside the nine permission bits.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// The same seed gives the same bytes on each run, so a failure can be repeated. Bytes are filled
// eight at a time and the last step copies what is left: a size of 3 MiB + 17 ends with a step of
// one byte.
std::string random_bytes(size_t size, unsigned seed) {
    std::mt19937_64 generator(seed);
    std::string bytes(size, '\0');
    for (size_t at = 0; at < size; at += 8) {
        const auto word = generator();
        std::memcpy(bytes.data() + at, &word, std::min<size_t>(8, size - at));
    }
    return bytes;
}

// What a tree holds, by path relative to its root: the kind, the permission
// bits and, for files, the bytes.
struct Node {
    char kind;  // 'd'irectory, 'f'ile, 'l'ink, 'o'ther
    mode_t mode;
    std::string bytes;
    bool operator==(const Node&) const = default;
};
using Tree = std::map<std::string, Node>;

// Failures print the size, not megabytes of bytes.
void PrintTo(const Node& node, std::ostream* out) {
    *out << node.kind << " 0" << std::oct << node.mode << std::dec << " " << node.bytes.size()
         << " bytes";
}

// The iterator lists links without descending through them and throws on a directory it cannot
// read. The root itself is not in the result, so tests check its mode separately. Keys are sorted
// by the map, so the order in which the file system lists entries does not matter.
Tree snapshot(const fs::path& root) {
    Tree tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const auto relative = entry.path().lexically_relative(root).native();
        // Does not follow links; with status() a link would take on the kind of its target and 'l'
        // would not be seen.
        const auto status = entry.symlink_status();
        // Sockets, FIFOs and devices keep this 'o' and are not opened, as reading a FIFO could
        // block.
        Node node{'o', mode_of(entry.path()), {}};
        if (fs::is_symlink(status)) {
            node.kind = 'l';
        } else if (fs::is_directory(status)) {
            node.kind = 'd';
        } else if (fs::is_regular_file(status)) {
            node.kind = 'f';
            node.bytes = read_file(entry.path());
        }
        tree.emplace(relative, std::move(node));
    }
    return tree;
}

// The tree a backup of `data_dir` must hold: everything but the top-level
// update-backups and the entries without data, with private directories.
Tree expected_backup(const fs::path& data_dir) {
    Tree expected;
    for (auto& [path, node] : snapshot(data_dir)) {
        // The slash in the prefix keeps siblings whose names merely begin the same way, and a path
        // such as project/update-backups does not match because the comparison starts at the root.
        if (path == k_backups_dir || path.starts_with(std::string(k_backups_dir) + "/")) continue;
        // Links are not dropped: one outside the earlier sets makes a backup fail, so it has no
        // place in a tree compared this way.
        if (node.kind == 'o') continue;
        if (node.kind == 'd') node.mode = 0700;
        expected.emplace(path, node);
    }
    return expected;
}

struct Sets {
    std::vector<std::string> finished;
    std::vector<std::string> partial;
};

// Needs the backups directory to exist, as the iterator throws otherwise. The names come in no
// particular order, so tests compare whole lists only when they hold a single name.
Sets sets_in(const fs::path& data_dir) {
    Sets sets;
    for (const auto& entry : fs::directory_iterator(data_dir / k_backups_dir)) {
        const auto name = entry.path().filename().native();
        (name.starts_with(k_partial_prefix) ? sets.partial : sets.finished).push_back(name);
    }
    return sets;
}

// Accepts a number in one spelling only: "0" passes, "007" and the empty name do not.
bool is_set_name(const std::string& name) {
    return !name.empty() && name.size() <= 39 && (name == "0" || name[0] != '0') &&
           name.find_first_not_of("0123456789") == std::string::npos;
}

// Runs `work` on a thread of its own that lacks the capabilities which let
// root read any file, so that permission bits refuse it too. Capabilities
// belong to the thread, so the rest of the process keeps them.
template <class Work>
auto without_read_override(Work work) {
    auto confined = [work]() {
        if (::geteuid() == 0) {
            __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
            __user_cap_data_struct data[2]{};
            EXPECT_EQ(::syscall(SYS_capget, &header, data), 0);
            // This version of the interface splits the capability bits into 32-bit words. The two
            // numbers are 1 and 2, so both fall into data[0], as bits 1 and 2. Only the effective
            // set is reduced.
            for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
                data[capability / 32].effective &= ~(1u << (capability % 32));
            }
            EXPECT_EQ(::syscall(SYS_capset, &header, data), 0);
        }
        return work();
    };
    // The async policy is needed: a deferred call would run on the caller's thread inside get()
    // and strip that thread of its capabilities. get() waits for the end, so references captured
    // by the work stay valid.
    return std::async(std::launch::async, confined).get();
}

// GoogleTest makes a new fixture object for each test, so each starts with an empty data
// directory. That directory lies one level below the scratch directory, which leaves room beside
// it for files a backup must not pick up.
class BackupTest : public ::testing::Test {
protected:
    [[nodiscard]] fs::path data() const { return m_scratch.path() / "data"; }
    void SetUp() override { fs::create_directory(data()); }

    ScratchDir m_scratch;
};

TEST(BackupSetName, IsTheNanosecondsSinceTheEpochInDecimal) {
    struct Case {
        timespec clock;
        std::optional<std::string> name;  // nothing: the clock gives no name
    };
    // The name is seconds times 1000000000 plus nanoseconds, so {1700000000, 5} gives
    // 1700000000000000005, with the zeros kept between the two parts. {-1, 999999999} is one
    // nanosecond before the epoch and already has no name.
    const Case cases[] = {
        {{0, 0}, "0"},
        {{0, 7}, "7"},
        {{1, 0}, "1000000000"},
        {{1700000000, 5}, "1700000000000000005"},
        {{1700000000, 999999999}, "1700000000999999999"},
        // Past 2262 the count no longer fits 64 bits.
        {{std::numeric_limits<time_t>::max(), 999999999}, "9223372036854775807999999999"},
        {{-1, 999999999}, std::nullopt},
        {{-1700000000, 0}, std::nullopt},
    };
    for (const auto& [clock, name] : cases) {
        SCOPED_TRACE(std::to_string(clock.tv_sec) + "." + std::to_string(clock.tv_nsec));
        const auto formed = backup_set_name(clock);
        // Both must agree before either is dereferenced below.
        ASSERT_EQ(formed.has_value(), name.has_value());
        if (name) {
            EXPECT_EQ(*formed, *name);
        } else {
            EXPECT_TRUE(formed.error().is(UpdatesError::Clock));
        }
    }
}

TEST_F(BackupTest, EmptyDataDirectoryGivesAFinishedEmptySet) {
    // With no mask at all, the modes of 0700 checked below must have been asked for by the backup
    // itself.
    const UmaskGuard umask(0);
    const auto set = backup_data(data());
    ASSERT_TRUE(set) << set.error().message;

    const auto name = set->filename().native();
    EXPECT_TRUE(is_set_name(name)) << name;
    EXPECT_EQ(*set, data() / k_backups_dir / name);
    EXPECT_TRUE(fs::is_directory(*set));
    // The backups directory lies inside the data directory, so an empty set also shows that it was
    // not copied into itself.
    EXPECT_TRUE(fs::is_empty(*set));
    EXPECT_EQ(mode_of(*set), 0700u);
    EXPECT_EQ(mode_of(data() / k_backups_dir), 0700u);
    const auto sets = sets_in(data());
    EXPECT_EQ(sets.finished, std::vector<std::string>{name});
    EXPECT_TRUE(sets.partial.empty());
}

TEST_F(BackupTest, EarlierSetsAreLeftAloneAndNotCopied) {
    const auto backups = data() / k_backups_dir;
    write_file(backups / "1000" / "old.txt", "old set");
    write_file(backups / ".partial-999" / "left.txt", "left over");
    // A backup that walked into the earlier sets would meet this link and fail.
    fs::create_symlink("/etc/hostname", backups / "1000" / "link");  // theirs, not ours
    // Opened up on purpose: the check at the end shows that an existing backups directory is made
    // private again.
    ASSERT_EQ(::chmod(backups.c_str(), 0755), 0);
    write_file(data() / "notes.txt", "my notes");
    // Only the top-level directory of that name holds sets.
    write_file(data() / "project" / "update-backups" / "keep.txt", "mine");
    // Holds the entries below the backups directory but not its own mode, so the change from 0755
    // to 0700 does not disturb the later comparison.
    const auto earlier = snapshot(backups);

    const auto set = backup_data(data());
    ASSERT_TRUE(set) << set.error().message;

    EXPECT_EQ(snapshot(*set), expected_backup(data()));
    EXPECT_TRUE(fs::exists(*set / "project" / "update-backups" / "keep.txt"));
    auto now = snapshot(backups);
    // Removes the new set from the second snapshot, so that what remains can be compared with the
    // first. erase() returns the next entry, which keeps the iteration valid.
    for (auto it = now.begin(); it != now.end();) {
        const bool in_new_set = it->first == set->filename().native() ||
                                it->first.starts_with(set->filename().native() + "/");
        it = in_new_set ? now.erase(it) : std::next(it);
    }
    EXPECT_EQ(now, earlier);
    EXPECT_EQ(mode_of(backups), 0700u);
}

TEST_F(BackupTest, SymbolicLinkAnywhereFailsAndKeepsTheWorkingCopy) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* copied_before;  // a directory the working copy must hold, or null
    };
    const Case cases[] = {
        {"link to a file deep down",
         [](const fs::path& d) {
             write_file(d / "target.txt", "target");
             fs::create_directories(d / "a" / "b");
             // The target is resolved from the link's own directory, so it leads to target.txt at
             // the top of the data. Even a valid link that stays inside the data is refused.
             fs::create_symlink("../../target.txt", d / "a" / "b" / "link");
         },
         "a/b"},
        {"link to a directory outside",
         [](const fs::path& d) {
             fs::create_directories(d / "a");
             fs::create_directory_symlink("/usr", d / "a" / "outside");
         },
         "a"},
        {"dangling link at the top",
         [](const fs::path& d) { fs::create_symlink("/nonexistent/velto", d / "dangling"); },
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new directory for each case, since a partial set left by one case would spoil the
        // count in the next.
        const ScratchDir scratch;
        const auto d = scratch.path() / "data";
        fs::create_directory(d);
        c.make(d);

        const auto set = backup_data(d);
        ASSERT_FALSE(set);
        EXPECT_TRUE(set.error().is(UpdatesError::LinkedData)) << set.error().message;

        const auto sets = sets_in(d);
        EXPECT_TRUE(sets.finished.empty());
        ASSERT_EQ(sets.partial.size(), 1u);
        const auto partial = d / k_backups_dir / sets.partial.front();
        EXPECT_TRUE(is_set_name(sets.partial.front().substr(k_partial_prefix.size())));
        if (c.copied_before != nullptr) {
            // Shows that the copy had reached the directory holding the link before it stopped.
            EXPECT_TRUE(fs::is_directory(partial / c.copied_before));
        }
        // Nothing reached through a link lands in the copy.
        for (const auto& [path, node] : snapshot(partial)) EXPECT_NE(node.kind, 'l') << path;
        // The loop above looks for links only; a followed link would show up as an ordinary
        // directory, which this check catches.
        EXPECT_FALSE(fs::exists(partial / "a" / "outside"));
    }

    const ScratchDir scratch;
    fs::create_symlink("/etc", scratch.path() / "link");
    // copy() must also refuse a link given as the source itself and not just one found during the
    // walk.
    const auto copied = updates::copy(scratch.path() / "link", scratch.path() / "copy");
    ASSERT_FALSE(copied);
    EXPECT_TRUE(copied.error().is(UpdatesError::LinkedData)) << copied.error().message;
    // symlink_status() would notice even a dangling link at the destination, which a plain
    // exists() on the path reports as missing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(scratch.path() / "copy")));
}

TEST_F(BackupTest, SocketsFifosAndDevicesAreSkippedWithoutOpening) {
    write_file(data() / "sub" / "kept.txt", "kept");
    const auto fifo = data() / "sub" / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto socket_path = (data() / "socket").native();
    // sun_path is a short fixed array, so a long temporary directory path fails here and not in
    // the memcpy(), which also copies the terminating null.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A device node needs a privilege containers often withhold.
    const bool have_device = ::mknod((data() / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;

    // A copy that opened the FIFO would wait for a writer for ever; the test
    // plays that writer after a while so that it fails instead of hanging.
    auto running = std::async(std::launch::async, [this] { return backup_data(data()); });
    if (running.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // Without a reader, a non-blocking open for writing fails at once, so the test cannot hang
        // here itself. With one, opening and closing the FIFO gives the blocked reader its end of
        // file.
        const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
        ADD_FAILURE() << "the backup opened the FIFO";
    }
    const auto set = running.get();
    ::close(listener);
    ASSERT_TRUE(set) << set.error().message;

    const Tree expected = {
        {"sub", {'d', 0700, {}}},
        {"sub/kept.txt", {'f', 0644, "kept"}},
    };
    // The expected tree is the same whether or not the device node could be made; the flag only
    // helps to explain a failure.
    EXPECT_EQ(snapshot(*set), expected) << "device node made: " << have_device;

    // Given directly as the source, a FIFO counts as a success that creates nothing.
    auto copied = updates::copy(fifo, m_scratch.path() / "fifo-copy");
    EXPECT_TRUE(copied) << copied.error().message;
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_scratch.path() / "fifo-copy")));
}

TEST_F(BackupTest, FilesKeepTheirPermissionBitsAndDirectoriesBecomePrivate) {
    // This mask would turn 0666 into 0640 and 0755 into 0750, so modes that merely come from file
    // creation show up as a mismatch.
    const UmaskGuard umask(027);
    const std::pair<const char*, mode_t> files[] = {
        {"plain.txt", 0644}, {"private.txt", 0600}, {"shared.txt", 0666},
        {"tool.sh", 0755},   {"frozen.txt", 0444},  {"setuid-tool", 04755},
    };
    const std::pair<const char*, mode_t> directories[] = {
        {"open", 0755}, {"group", 0770}, {"read-only", 0500}, {"everyone", 0777}};
    for (const auto& [name, mode] : directories) {
        for (const auto& [file, file_mode] : files) {
            write_file(data() / name / file, std::string(name) + file, file_mode);
        }
        // Done after the files are in place, because an ordinary user could not create them in a
        // directory of mode 0500.
        ASSERT_EQ(::chmod((data() / name).c_str(), mode), 0);
    }
    for (const auto& [file, file_mode] : files) write_file(data() / file, file, file_mode);

    const auto set = backup_data(data());
    ASSERT_TRUE(set) << set.error().message;
    EXPECT_EQ(snapshot(*set), expected_backup(data()));
    // These two modes are written out so that a mistake in expected_backup() cannot hide a wrong
    // result.
    EXPECT_EQ(mode_of(*set / "plain.txt"), 0644u);
    EXPECT_EQ(mode_of(*set / "open"), 0700u);
}

TEST_F(BackupTest, TwoBackupsInARowGiveTwoSetsTheLaterLarger) {
    write_file(data() / "a.txt", "a");
    const auto first = backup_data(data());
    ASSERT_TRUE(first) << first.error().message;
    // The first set already lies in the data directory now, so this run also shows that it is not
    // copied into the second.
    const auto second = backup_data(data());
    ASSERT_TRUE(second) << second.error().message;

    const auto first_name = first->filename().native();
    const auto second_name = second->filename().native();
    ASSERT_TRUE(is_set_name(first_name) && is_set_name(second_name));
    // Equal-length decimals order as text; a longer one is larger.
    EXPECT_TRUE(second_name.size() > first_name.size() ||
                (second_name.size() == first_name.size() && second_name > first_name))
        << first_name << " then " << second_name;
    EXPECT_EQ(snapshot(*second), expected_backup(data()));
    const auto sets = sets_in(data());
    EXPECT_EQ(sets.finished.size(), 2u);
    EXPECT_TRUE(sets.partial.empty());
}

TEST_F(BackupTest, FailureHalfWayLeavesNoFinishedSet) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        UpdatesError kind;
    };
    const Case cases[] = {
        {"unreadable file",
         [](const fs::path& d) {
             write_file(d / "a" / "first.txt", "first");
             write_file(d / "a" / "secret.txt", "secret", 0000);
         },
         UpdatesError::Io},
        {"unreadable directory",
         [](const fs::path& d) {
             write_file(d / "b" / "inner" / "x.txt", "x");
             ASSERT_EQ(::chmod((d / "b" / "inner").c_str(), 0000), 0);
         },
         UpdatesError::Io},
        {"directories nested too deeply",
         [](const fs::path& d) {
             fs::path deep = d;
             // One-letter names keep the path short, about 400 bytes for 200 levels, so the depth
             // is what the copy refuses and not the length of the path.
             for (int level = 0; level < 200; ++level) deep /= "n";
             write_file(deep / "bottom.txt", "bottom");
         },
         UpdatesError::TooDeep},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ScratchDir scratch;
        const auto d = scratch.path() / "data";
        fs::create_directory(d);
        c.make(d);

        // Root would otherwise read past mode 0000, and the two unreadable cases would succeed.
        const auto set = without_read_override([&d] { return backup_data(d); });
        ASSERT_FALSE(set);
        EXPECT_TRUE(set.error().is(c.kind)) << set.error().message;
        const auto sets = sets_in(d);
        EXPECT_TRUE(sets.finished.empty());
        // The working copy stays behind after a failure under its partial name, so it cannot be
        // taken for a finished set.
        EXPECT_EQ(sets.partial.size(), 1u);
    }
}

// Contents every copy must reproduce: an empty file, small and larger ones,
// and sparse files with holes at the start, the middle and the end.
void make_contents(const fs::path& d) {
    write_file(d / "empty", "");
    write_file(d / "small.txt", "hello\n");
    // The odd size leaves a short last piece for any buffer of even length. This call also creates
    // the nested directory, which the open() below relies on.
    write_file(d / "nested" / "random.bin", random_bytes(3 * 1024 * 1024 + 17, 1));
    // Each pair is an offset and a length. sparse-middle has data from 0 to 1 MiB and from 9 MiB
    // to 10 MiB + 5 bytes, with a hole between them; sparse-none has no data, just a hole of 16
    // MiB.
    const std::pair<const char*, std::vector<std::pair<off_t, size_t>>> sparse[] = {
        {"sparse-middle", {{0, 1 << 20}, {9 << 20, (1 << 20) + 5}}},
        {"sparse-start", {{6 << 20, 4096}}},
        {"sparse-none", {}},
    };
    for (const auto& [name, stretches] : sparse) {
        const auto path = d / "nested" / name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        unsigned seed = 2;
        for (const auto& [offset, size] : stretches) {
            const auto bytes = random_bytes(size, seed++);
            // Writing past the current end leaves the skipped range as a hole on file systems that
            // support them.
            ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), offset),
                      static_cast<ssize_t>(bytes.size()));
        }
        ASSERT_EQ(::ftruncate(fd, off_t{16} << 20), 0);  // a hole up to the end
        ::close(fd);
    }
}

// Counts the space really allocated, on Linux in units of 512 bytes, so holes add nothing here
// although they count in the file size.
blkcnt_t blocks_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_blocks : -1;
}

TEST_F(BackupTest, ContentsAreCopiedByteForByteAndHolesStayHoles) {
    make_contents(data());
    const auto set = backup_data(data());
    ASSERT_TRUE(set) << set.error().message;
    // Holes read back as zeros, so this comparison cannot tell a hole from written zeros; the
    // block counts below do that.
    EXPECT_EQ(snapshot(*set), expected_backup(data()));
    EXPECT_EQ(fs::file_size(*set / "nested" / "sparse-none"), std::uintmax_t{16} << 20);
    for (const char* name : {"sparse-middle", "sparse-start", "sparse-none"}) {
        // The allowance of 64 blocks is 32 KiB for differences in allocation. A sparse-none
        // written out in full would take 32768 blocks.
        EXPECT_LE(blocks_of(*set / "nested" / name), blocks_of(data() / "nested" / name) + 64)
            << name;
    }
}

TEST(BackupCopy, CopiesAcrossFileSystemsAndOverExistingFiles) {
    // Between two file systems the kernel refuses its own copy, and the
    // bytes go through the buffer instead.
    struct Case {
        const char* name;
        fs::path source_root;
    };
    const Case cases[] = {
        {"same file system", fs::temp_directory_path()},
        {"from memory to disk", "/dev/shm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Passes over a source root this system does not have.
        if (!fs::is_directory(c.source_root)) continue;
        const ScratchDir from(c.source_root);
        const ScratchDir to;
        make_contents(from.path() / "tree");
        // Differs from 0700, so the private mode of the destination checked below cannot have been
        // taken from the source.
        ASSERT_EQ(::chmod((from.path() / "tree").c_str(), 0755), 0);

        // Missing parents of a directory's destination are created.
        const auto destination = to.path() / "deeper" / "still" / "tree";
        // The trailing slash must not change the meaning: the contents of tree land directly in
        // the destination.
        auto copied = updates::copy(from.path() / "tree/", destination);
        ASSERT_TRUE(copied) << copied.error().message;
        // Built here and not with expected_backup(), since that helper also leaves out the backups
        // directory, a rule of backups.
        auto expected = snapshot(from.path() / "tree");
        for (auto& [path, node] : expected) {
            if (node.kind == 'd') node.mode = 0700;
        }
        EXPECT_EQ(snapshot(destination), expected);
        EXPECT_EQ(mode_of(destination), 0700u);

        // A file over a longer one: created or truncated, never appended.
        write_file(to.path() / "over.txt", std::string(5000, 'x'), 0600);
        // The target goes from 5000 bytes with mode 0600 to the 6 bytes of small.txt with mode
        // 0644, so an existing file takes over the source's mode as well.
        copied = updates::copy(from.path() / "tree" / "small.txt", to.path() / "over.txt");
        ASSERT_TRUE(copied) << copied.error().message;
        EXPECT_EQ(read_file(to.path() / "over.txt"), "hello\n");
        EXPECT_EQ(mode_of(to.path() / "over.txt"), 0644u);
    }
}

}  // namespace
}  // namespace velto::updates
