// Package downloads of whole update runs that take long, are stopped or
// break off, against a real HTTPS update service on 127.0.0.1 that paces,
// cuts and resumes its answers, with packages signed by the real minisign
// tool and an AppImage replaced in place.
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "service_fixture.h"
#include "service_support.h"
#include "updates/updater.h"

namespace velto::updates {
namespace {

using nlohmann::json;
using service::test::answer;
using service::test::base64;
using service::test::header_values;
using service::test::read_text;
using service::test::run_program;
using service::test::TempDir;
using service::test::write_text;
using Clock = std::chrono::steady_clock;

// A broken connection, a stopped run and a package whose signature does not match all end in this
// one sentence, so the tests tell them apart by what is left in the part and in the installed
// program.
const char* const k_download_failed =
    "Download or signature verification failed. Your installed version is unchanged.";

// A program of `size` bytes that no two sizes or seeds share.
std::string program_of(std::size_t size, char seed) {
    // The literal is split because a hex escape takes in every hex digit after it: written in one
    // piece, the E of "ELF" would become part of the escape. It yields five bytes: 0x7F, E, L, F
    // and a space.
    std::string bytes =
        "\x7F"
        "ELF ";
    bytes.reserve(size);
    // Filling starts after the five header bytes. With seed 'o' (111), byte 5 is (655 + 0 + 111) &
    // 0xFF = 0xFE. The i / 251 term shifts the pattern as it goes, so it does not simply repeat
    // every 256 bytes and a rest joined at the wrong offset shows up in a comparison.
    for (std::size_t i = bytes.size(); i < size; ++i) {
        bytes.push_back(static_cast<char>((i * 131 + i / 251 + seed) & 0xFF));
    }
    return bytes;
}

// One progress call and the moment it arrived. The clock is steady, so the gaps between reports do
// not depend on changes to the system time.
struct Report {
    Clock::time_point at;
    DownloadProgress progress;
};

class ResumedDownload : public service::test::ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        // Each test gets its own key pair. -W leaves the secret key without a password, so neither
        // this call nor sign() has to wait for input.
        run_program({"minisign", "-G", "-W", "-p", (m_dir.path() / "key.pub").string(), "-s",
                     (m_dir.path() / "key.sec").string()});
        std::filesystem::create_directories(data_dir());
        // These 64 bytes are the installed program. Tests compare against the same program_of(64,
        // 'o') to show that a failed run left it alone.
        write_text(program(), program_of(64, 'o'));
        std::filesystem::permissions(program(), std::filesystem::perms::owner_all);
    }

    [[nodiscard]] std::filesystem::path data_dir() const { return m_dir.path() / "data"; }
    [[nodiscard]] std::filesystem::path program() const { return m_dir.path() / "Velto.AppImage"; }
    // SetUp does not create this directory. It is left to the run that keeps a part, and the stop
    // test checks the mode it gets.
    [[nodiscard]] std::filesystem::path kept_dir() const { return m_dir.path() / "cache" / "kept"; }
    [[nodiscard]] std::filesystem::path part() const { return kept_dir() / "package.part"; }

    // Signs through a scratch file that each call overwrites. The version goes into minisign's
    // trusted comment, which the signature covers too, and the signature is read back from the
    // .minisig file minisign writes beside the package.
    [[nodiscard]] std::string sign(const std::string& bytes, const std::string& version) const {
        const auto package = m_dir.path() / "package";
        write_text(package, bytes);
        run_program({"minisign", "-S", "-s", (m_dir.path() / "key.sec").string(), "-m",
                     package.string(), "-t", "version:" + version});
        return read_text(package.string() + ".minisig");
    }

    // Serves `served` as the package of `version`, signed as `signed_bytes`,
    // with the service's options for this answer.
    void serve(const std::string& signed_bytes, const std::string& served, json options,
               const std::string& version = "9.9.9") {
        // The options came by value, so status and body are added to this call's copy and the
        // caller's case table stays as it was.
        options["status"] = 200;
        options["body_base64"] = base64(served);
        // The manifest's signature covers signed_bytes while /package sends served. Passing
        // different bytes for the two makes a package that downloads well but cannot verify.
        https().set_routes({{"/manifest", answer(200, service::test::flat_manifest(
                                                          version, https().url("/package"),
                                                          base64(sign(signed_bytes, version))))},
                            {"/package", options}});
        // Requests and sent lines counted after this belong to the new routes. Anything a test
        // needs from the earlier answers must be read before it calls serve() again.
        https().clear_log();
    }

    // Every call builds a new Updater over the same directories, so a part is found again through
    // the disk, as after a restart of the program.
    [[nodiscard]] std::unique_ptr<Updater> updater() {
        UpdaterConfig config;
        config.service = settings_for({https().url("/manifest")});
        config.service.updater.pubkey = base64(read_text(m_dir.path() / "key.pub"));
        config.target.program = program();
        config.target.temp_locations = {m_dir.path()};
        // The callback holds the fixture's this pointer, so the updater must not outlive the test.
        config.data_dir = [this] { return Result<std::filesystem::path>(data_dir()); };
        config.kept_download_dir = kept_dir();
        // A query must be over in two seconds; a download must move at a
        // kilobyte a second at least.
        config.start_bounds.budget = std::chrono::seconds(2);
        config.start_bounds.stall_bytes_per_second = 1024;
        config.start_bounds.stall_time = std::chrono::seconds(2);
        auto made = Updater::create(std::move(config), m_installs);
        EXPECT_TRUE(made) << made.error().message;
        return made ? std::move(*made) : nullptr;
    }

    // Requests for the package: their Range and If-Range headers.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> package_requests() const {
        // Manifest queries are left out and the order of requests is kept. A missing header
        // becomes an empty string, so a request for the whole file reads as {"", ""}.
        std::vector<std::pair<std::string, std::string>> asked;
        for (const json& request : https().requests()) {
            if (request.at("target") != "/package") continue;
            const auto range = header_values(request, "Range");
            const auto if_range = header_values(request, "If-Range");
            asked.emplace_back(range.empty() ? "" : range[0], if_range.empty() ? "" : if_range[0]);
        }
        return asked;
    }

    // Leaves the first `kept` bytes of `package` in the part: the service
    // breaks the connection there.
    void keep_part_of(const std::string& package, std::size_t kept, const std::string& etag) {
        // The etag given here is the validator a later run should send back in If-Range, so it
        // decides whether the next answer may continue this part.
        serve(package, package, {{"etag", etag}, {"cut", kept}});
        EXPECT_EQ(updater()->run(InstallFlag::On, RunKind::AtStart).sentence, k_download_failed);
        ASSERT_TRUE(read_text(part()) == package.substr(0, kept)) << "the part is the first bytes";
    }

    InstallCounter m_installs;
    TempDir m_dir;
};

TEST_F(ResumedDownload, ASlowDownloadAboveTheFloorInstallsAtStartAndReportsItsProgress) {
    // About four seconds at 24 KiB a second, twice the query's bound.
    const std::string package = program_of(96 << 10, 's');
    // 96 KiB at 24 KiB a second takes four seconds. If the two-second budget applied to the body
    // as well, this run would fail.
    serve(package, package, {{"rate", 24 << 10}});
    std::mutex lock;
    std::vector<Report> reports;
    StartRunWatch watch;
    // The lock guards the vector in case reports arrive on another thread. It is read without the
    // lock only after run() has returned.
    watch.progress = [&](const DownloadProgress& progress) {
        const std::lock_guard held(lock);
        reports.push_back({Clock::now(), progress});
    };
    const auto result = updater()->run(InstallFlag::On, RunKind::AtStart, watch);
    ASSERT_EQ(result.outcome, Outcome::Restarting) << result.sentence;
    // Comparing inside EXPECT_TRUE makes a failure print this short message instead of 96 KiB of
    // binary.
    EXPECT_TRUE(read_text(program()) == package) << "the new program";
    EXPECT_FALSE(std::filesystem::exists(part())) << "the part goes once it is installed";

    // The checks below need a first report, a last one and at least one between them.
    ASSERT_GE(reports.size(), 3U);
    EXPECT_EQ(reports.front().progress.received, 0U);
    EXPECT_EQ(reports.back().progress.received, package.size());
    EXPECT_EQ(reports.back().progress.total, package.size());
    for (std::size_t i = 1; i < reports.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reports[i].progress.version, "9.9.9");
        EXPECT_GE(reports[i].progress.received, reports[i - 1].progress.received);
        // Between the first and the last report, at most four a second.
        if (i + 1 < reports.size() && i > 1) {
            // The first gap and the last are exempt: with five reports only the gaps ending at
            // indexes 2 and 3 are measured. 240 ms leaves a little slack under the quarter second.
            EXPECT_GE(reports[i].at - reports[i - 1].at, std::chrono::milliseconds(240));
        }
    }
}

TEST_F(ResumedDownload, AStoppedDownloadKeepsItsPartAndTheNextRunFetchesOnlyTheRest) {
    const std::string package = program_of(256 << 10, 'r');
    // The whole body would take four seconds at this rate and the stop comes after about one. The
    // 3.5 second limit below therefore fails a run that ignores the stop.
    serve(package, package, {{"etag", "\"v1\""}, {"ranges", true}, {"rate", 64 << 10}});
    auto stop = std::make_shared<std::atomic<bool>>(false);
    StartRunWatch watch;
    watch.stop = stop;
    watch.progress = [&](const DownloadProgress& progress) {
        if (progress.received >= (64U << 10)) stop->store(true);
    };
    const auto started = Clock::now();
    EXPECT_EQ(updater()->run(InstallFlag::On, RunKind::AtStart, watch).sentence, k_download_failed);
    EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(3500)) << "the stop was heard";
    EXPECT_TRUE(read_text(program()) == program_of(64, 'o')) << "the old program";
    const std::string kept = read_text(part());
    // The part holds at least what had been reported when the stop was set, and less than the
    // package, so the next run has a rest to ask for.
    ASSERT_GE(kept.size(), 64U << 10);
    ASSERT_LT(kept.size(), package.size());
    EXPECT_TRUE(kept == package.substr(0, kept.size())) << "the part is the first bytes";
    struct stat seen {};
    ASSERT_EQ(::stat(kept_dir().c_str(), &seen), 0);
    // The mask drops the file type bits. Only the owner may enter the directory or read the part.
    EXPECT_EQ(seen.st_mode & 0777, 0700U);
    ASSERT_EQ(::stat(part().c_str(), &seen), 0);
    EXPECT_EQ(seen.st_mode & 0777, 0600U);
    // The service's line for the stopped body comes once it sees the client gone.
    EXPECT_EQ(https().wait_for_sent(1).size(), 1U);

    serve(package, package, {{"etag", "\"v1\""}, {"ranges", true}});
    const auto result = updater()->run(InstallFlag::On, RunKind::AtStart);
    ASSERT_EQ(result.outcome, Outcome::Restarting) << result.sentence;
    EXPECT_TRUE(read_text(program()) == package) << "the new program";
    using Asked = std::vector<std::pair<std::string, std::string>>;
    // Exactly one request, starting at the first missing byte: a part of 70000 bytes would ask for
    // "bytes=70000-", with the kept etag in If-Range.
    EXPECT_EQ(package_requests(),
              (Asked{{"bytes=" + std::to_string(kept.size()) + "-", "\"v1\""}}));
    const auto sent = https().wait_for_sent(1);
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].at("status"), 206);
    EXPECT_EQ(sent[0].at("sent"), package.size() - kept.size());
    EXPECT_FALSE(std::filesystem::exists(part()));
}

TEST_F(ResumedDownload, APartTheServiceDoesNotContinueStartsAgainAndOnlyTheSignedFileInstalls) {
    const std::string package = program_of(128 << 10, 'c');
    constexpr std::size_t k_kept = 40000;
    const std::string whole = std::to_string(package.size());
    struct Case {
        const char* what;
        json options;
        // The package requests: the first asks for the rest, the second
        // (when there is one) for everything.
        std::size_t requests;
        bool installs;
    };
    // Here this is "bytes 40000-131071/". The case that uses it appends 131073, one more than the
    // true total.
    const std::string rest =
        "bytes " + std::to_string(k_kept) + "-" + std::to_string(package.size() - 1) + "/";
    std::string other = package;
    // The changed byte lies past the 40000 kept ones, so the part still matches and only the
    // signature over the joined file can show the difference.
    other[k_kept + 10] ^= 0x55;
    // In the first two cases the service answers the range request with the whole file, so one
    // request is enough. In the others the 206 answer cannot be used or does not verify, and a
    // second request fetches everything.
    for (const Case& c : {
             Case{"a service that ignores ranges", {{"etag", "\"v1\""}}, 1, true},
             Case{"a changed file", {{"etag", "\"v2\""}, {"ranges", true}}, 1, true},
             Case{"a range that starts elsewhere",
                  {{"etag", "\"v1\""},
                   {"ranges", true},
                   {"content_range",
                    "bytes 0-" + std::to_string(package.size() - k_kept - 1) + "/" + whole}},
                  2,
                  true},
             Case{"a range of another total",
                  {{"etag", "\"v1\""},
                   {"ranges", true},
                   {"content_range", rest + std::to_string(package.size() + 1)}},
                  2,
                  true},
             Case{"other bytes under the same validator",
                  {{"etag", "\"v1\""}, {"ranges", true}},
                  2,
                  false},
         }) {
        SCOPED_TRACE(c.what);
        // Each case starts as a machine that has installed nothing yet.
        write_text(program(), program_of(64, 'o'));
        std::filesystem::remove_all(data_dir());
        std::filesystem::create_directories(data_dir());
        keep_part_of(package, k_kept, "\"v1\"");
        const bool tampered = !c.installs;
        // The signature is always made over the true package. In the tampered case the second,
        // whole download carries the changed byte too, so it fails as well.
        serve(package, tampered ? other : package, c.options);
        const auto result = updater()->run(InstallFlag::On, RunKind::AtStart);
        const auto asked = package_requests();
        ASSERT_EQ(asked.size(), c.requests);
        EXPECT_EQ(asked[0].first, "bytes=" + std::to_string(k_kept) + "-");
        if (c.requests == 2) {
            EXPECT_EQ(asked[1].first, "") << "the second asks for everything";
        }
        const auto sent = https().wait_for_sent(c.requests);
        ASSERT_EQ(sent.size(), c.requests);
        if (c.installs) {
            EXPECT_EQ(result.outcome, Outcome::Restarting) << result.sentence;
            EXPECT_TRUE(read_text(program()) == package) << "the new program";
            EXPECT_EQ(sent.back().at("sent"), package.size()) << "the whole file, once more";
        } else {
            EXPECT_EQ(result.sentence, k_download_failed);
            EXPECT_TRUE(read_text(program()) == program_of(64, 'o')) << "the old program";
            EXPECT_EQ(read_text(part()), "") << "a part that did not verify is not kept";
        }
    }
}

TEST_F(ResumedDownload, APartGoesWhenAnotherReleaseOrNoneIsOffered) {
    const std::string package = program_of(64 << 10, 'g');
    keep_part_of(package, 30000, "\"v1\"");

    // An unanswered query says nothing of the release.
    https().set_routes({{"/manifest", answer(500)}});
    (void)updater()->run(InstallFlag::On, RunKind::AtStart);
    EXPECT_EQ(read_text(part()).size(), 30000U);

    // Size and etag are the same as for the kept package, so neither of them gives the new release
    // away; the version and the signature do.
    const std::string newer = program_of(64 << 10, 'n');
    serve(newer, newer, {{"etag", "\"v1\""}}, "9.9.10");
    EXPECT_EQ(updater()->run(InstallFlag::Off, RunKind::AtStart).outcome, Outcome::Success);
    EXPECT_FALSE(std::filesystem::exists(part()));

    // The step before removed the part, so it is made anew, which also puts 9.9.9 back on offer
    // until the 204 replaces it.
    keep_part_of(package, 30000, "\"v1\"");
    https().set_routes({{"/manifest", answer(204)}});
    EXPECT_EQ(updater()->run(InstallFlag::On, RunKind::AtStart).sentence,
              "Your Studio is up to date.");
    EXPECT_FALSE(std::filesystem::exists(part()));
}

}  // namespace
}  // namespace velto::updates
