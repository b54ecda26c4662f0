// Minisign verification against keys and signatures made by the real
// minisign tool at test time.
#include "updates/minisign.h"

#include <gtest/gtest.h>

#include <sodium.h>
#include <stdlib.h>
#include "support/temp_dir.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <glib.h>

namespace velto::updates::minisign {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

std::string read_text(const fs::path& path) {
    std::ifstream input(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& path, const Bytes& bytes) {
    std::ofstream output(path, std::ios::binary);
    output.write(reinterpret_cast<const char*>(bytes.data()),
                 static_cast<std::streamsize>(bytes.size()));
}

// Runs the minisign tool to completion; its standard input is /dev/null, so
// a password prompt cannot hang the test.
void run_minisign(std::vector<std::string> args) {
    // By convention the first argument is the program's name, and the spawn call looks it up in
    // PATH.
    args.insert(args.begin(), "minisign");
    std::vector<char*> argv;
    // The pointers refer to the strings' own buffers, so args must not change after this loop.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int status = 0;
    // The automatic cleanup matters because the fatal checks below return early.
    g_autoptr(GError) error = nullptr;
    g_autofree char* out = nullptr;
    g_autofree char* err = nullptr;
    const bool spawned = g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr,
                                      nullptr, &out, &err, &status, &error);
    // A fatal check leaves only this helper. A caller that must not go on has to ask
    // HasFatalFailure itself.
    ASSERT_TRUE(spawned) << error->message;
    ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr)) << args[1] << ": " << err;
}

std::string base64(std::string_view text) {
    // The length macro counts the terminating NUL: three bytes give 5 here, and 4 once the NUL is
    // dropped.
    std::string encoded(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL),
                        '\0');
    sodium_bin2base64(encoded.data(), encoded.size(),
                      reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    encoded.pop_back();  // the terminating NUL
    return encoded;
}

// Decodes any bytes, unlike decode_base64_text, which wants UTF-8.
std::string unbase64(std::string_view encoded) {
    // Decoded data is never longer than its base64 text, so this buffer is large enough and is
    // trimmed afterwards.
    std::string raw(encoded.size(), '\0');
    std::size_t length = 0;
    // The first null pointer means that no characters are skipped, and the last one that the
    // decoder fails unless it consumes the entire text.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), encoded.data(),
                          encoded.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        ADD_FAILURE() << "not base64: " << encoded;
    }
    raw.resize(length);
    return raw;
}

// A package, a signature file text and a public key file text, the two texts
// in the base64 form in which a manifest and the configuration carry them.
struct Material {
    Bytes package;
    std::string signature;
    std::string key;
};

// The whole check, with the package handed over in pieces of `piece` bytes.
Result<void> verify_in_pieces(const Material& material, std::size_t piece) {
    // The steps follow the streaming order: decode both texts, start, update, finish. An error at
    // any step ends the check, so a bad key or global signature is reported before a single
    // package byte is handed over.
    auto key = decode_public_key(material.key);
    if (!key) return pass_on(std::move(key));
    auto signature = decode_signature(material.signature);
    if (!signature) return pass_on(std::move(signature));
    auto verifier = Verifier::start(*signature, *key);
    if (!verifier) return pass_on(std::move(verifier));
    const std::span<const std::uint8_t> all(material.package);
    // A piece of 0 would never advance. For an empty package the loop does not run at all, and
    // finish() alone has to give the verdict.
    for (std::size_t at = 0; at < all.size(); at += piece) {
        // The last piece is cut to what is left: 307,207 bytes in pieces of 4093 make 75 full
        // pieces and one of 232 bytes.
        verifier->update(all.subspan(at, std::min(piece, all.size() - at)));
    }
    return verifier->finish();
}

// Keys and signatures are made once for the whole suite: key generation and
// signing are the slow part.
class MinisignTest : public ::testing::Test {
protected:
    // The escapes are UTF-8 for two characters outside ASCII, so the signed comment has to survive
    // as exact bytes through signing, base64 and parsing.
    static constexpr const char* k_comment = "release 0.4.0 \xC3\xBC\xE2\x9C\x93 for linux-x86_64";

    // The suffix names the key pair that signed: a or b. Only pair a signs the empty file.
    struct Files {
        Bytes package;
        Bytes empty;
        std::string key_a, key_b;
        std::string prehashed_a, legacy_a, prehashed_b, empty_prehashed_a, empty_legacy_a;
    };

    static void SetUpTestSuite() {
        s_files = std::make_unique<Files>();
        // A return value of 1 means that the library was already initialised, so only negative
        // values are failures.
        ASSERT_GE(sodium_init(), 0);
        s_scratch = std::make_unique<velto::testing::TempDir>("velto-minisign");
        s_dir = s_scratch->path();
        Files& files = *s_files;

        // Deterministic bytes with every value, larger than any read buffer.
        files.package.resize(300 * 1024 + 7);
        // A fixed seed makes the package the same in every run. The 32-bit arithmetic wraps around
        // on purpose, and the top byte is taken because the low bits of such a generator repeat
        // after short periods.
        std::uint32_t state = 12345;
        for (auto& byte : files.package) {
            state = state * 1664525U + 1013904223U;
            byte = static_cast<std::uint8_t>(state >> 24);
        }
        const fs::path package = s_dir / "package";
        const fs::path empty = s_dir / "empty";
        write_bytes(package, files.package);
        // The vector was never filled, so this creates a file of zero bytes for the tool to sign.
        write_bytes(empty, files.empty);

        for (const char* name : {"a", "b"}) {
            const std::string stem = (s_dir / name).string();
            // -W leaves the secret key without a password, so that signing needs no input later.
            run_minisign({"-G", "-W", "-p", stem + ".pub", "-s", stem + ".sec"});
        }
        // The helper's fatal checks do not leave this function by themselves. Without this line
        // signing would go on with missing keys.
        if (HasFatalFailure()) return;
        // Leaves the signature file in the scratch folder and returns its text, so the tests work
        // in memory and start no further processes.
        const auto sign = [&](const fs::path& file, const char* key, const char* out,
                              Algorithm algorithm) {
            std::vector<std::string> args = {
                "-S",          "-s", (s_dir / key).string() + ".sec", "-m",
                file.string(), "-x", (s_dir / out).string(),          "-t",
                k_comment};
            // Without -l the tool signs a hash of the file; with it, the file's bytes themselves.
            // The two kinds need different checks in the verifier.
            if (algorithm == Algorithm::Legacy) args.push_back("-l");
            run_minisign(args);
            return read_text(s_dir / out);
        };
        files.prehashed_a = sign(package, "a", "prehashed_a", Algorithm::Prehashed);
        files.legacy_a = sign(package, "a", "legacy_a", Algorithm::Legacy);
        files.prehashed_b = sign(package, "b", "prehashed_b", Algorithm::Prehashed);
        files.empty_prehashed_a = sign(empty, "a", "empty_prehashed_a", Algorithm::Prehashed);
        files.empty_legacy_a = sign(empty, "a", "empty_legacy_a", Algorithm::Legacy);
        files.key_a = read_text(s_dir / "a.pub");
        files.key_b = read_text(s_dir / "b.pub");
    }

    static void TearDownTestSuite() {
        // Static objects would otherwise live until the process ends. Resetting them removes the
        // scratch folder as soon as the suite is done.
        s_files.reset();
        s_scratch.reset();
    }

    static const Files& files() { return *s_files; }

    // Returns copies, so a test may alter a material freely without touching the files shared by
    // the suite.
    static Material material(const Bytes& package, const std::string& signature_file,
                             const std::string& key_file) {
        return {package, base64(signature_file), base64(key_file)};
    }

    static inline std::unique_ptr<velto::testing::TempDir> s_scratch;
    static inline fs::path s_dir;
    static inline std::unique_ptr<Files> s_files;
};

TEST_F(MinisignTest, AcceptsWhatTheToolSigned) {
    const Files& f = files();
    struct Case {
        const char* name;
        Material material;
        Algorithm algorithm;
    };
    const Case cases[] = {
        {"pre-hashed", material(f.package, f.prehashed_a, f.key_a), Algorithm::Prehashed},
        {"legacy", material(f.package, f.legacy_a, f.key_a), Algorithm::Legacy},
        {"other key pair", material(f.package, f.prehashed_b, f.key_b), Algorithm::Prehashed},
        {"empty, pre-hashed", material(f.empty, f.empty_prehashed_a, f.key_a),
         Algorithm::Prehashed},
        {"empty, legacy", material(f.empty, f.empty_legacy_a, f.key_a), Algorithm::Legacy},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto signature = decode_signature(c.material.signature);
        ASSERT_TRUE(signature) << signature.error().message;
        EXPECT_EQ(signature->algorithm, c.algorithm);
        // The parsed comment comes without its "trusted comment: " prefix and equals the text
        // given to the tool.
        EXPECT_EQ(signature->trusted_comment, k_comment);

        const auto whole = verify_package(c.material.package, c.material.signature, c.material.key);
        EXPECT_TRUE(whole) << whole.error().message;
        // One byte at a time, a size that never lines up with hash blocks, and 1,048,576 bytes,
        // which takes the whole package in one piece. The verdict must not depend on the split.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{4093}, std::size_t{1} << 20}) {
            const auto pieces = verify_in_pieces(c.material, piece);
            EXPECT_TRUE(pieces) << piece << ": " << pieces.error().message;
        }
    }
}

TEST_F(MinisignTest, ReadsTheFilesAsPeopleKeepThem) {
    const Files& f = files();
    // Turns each line feed into a carriage return and line feed, as an editor on another platform
    // might save the file.
    const auto crlf = [](std::string text) {
        std::string out;
        for (const char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
        return out;
    };
    // Returns the text between the first and the second line feed, which in a public key file is
    // the base64 key without its comment.
    const auto second_line = [](const std::string& text) {
        const auto start = text.find('\n') + 1;
        return text.substr(start, text.find('\n', start) - start);
    };
    std::string retitled = f.prehashed_a;
    // The first line is covered by neither signature, so changing it must not matter. The
    // replacement stops before the line feed and keeps the line structure.
    retitled.replace(0, retitled.find('\n'), "untrusted comment: edited after signing");
    std::string unterminated = f.prehashed_a;
    // Removes just the final line feed, leaving the global signature's line complete.
    unterminated.pop_back();

    struct Case {
        const char* name;
        std::string signature_file;
        std::string key_file;
    };
    const Case cases[] = {
        {"CRLF line ends", crlf(f.prehashed_a), crlf(f.key_a)},
        {"no final line end", unterminated, f.key_a.substr(0, f.key_a.size() - 1)},
        {"blank lines at the end", f.legacy_a + "\n\n", f.key_a + "\r\n"},
        {"untrusted comment edited", retitled, f.key_a},
        {"bare key line", f.prehashed_a, second_line(f.key_a)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = verify_package(f.package, base64(c.signature_file), base64(c.key_file));
        EXPECT_TRUE(result) << result.error().message;
    }
}

// Each change of a good package, signature or key must be refused, by the
// check whose kind `kind` names, whether the package is given whole or in
// pieces.
TEST_F(MinisignTest, RefusesEveryChange) {
    const Files& f = files();
    using Change = std::function<void(Material&)>;

    // Edits the decoded file text behind a base64 text.
    const auto edit_file = [](std::string& encoded, const std::function<void(std::string&)>& edit) {
        std::string text = unbase64(encoded);
        edit(text);
        encoded = base64(text);
    };
    const auto line_start = [](const std::string& text, int line) {
        std::size_t at = 0;
        for (int i = 0; i < line; ++i) at = text.find('\n', at) + 1;
        return at;
    };
    // Replaces line `line` (from 0) of a file text.
    const auto set_line = [&](std::string& encoded, int line, std::string value) {
        edit_file(encoded, [&](std::string& text) {
            const std::size_t start = line_start(text, line);
            // The range ends before the line feed, which stays. In a last line without one the
            // count reaches past the end and replace() clamps it.
            text.replace(start, text.find('\n', start) - start, value);
        });
    };
    const auto get_line = [&](const std::string& encoded, int line) {
        const std::string text = unbase64(encoded);
        const std::size_t start = line_start(text, line);
        return text.substr(start, text.find('\n', start) - start);
    };
    // Edits the bytes behind the base64 line `line` of a file text.
    const auto edit_binary_line = [&](std::string& encoded, int line,
                                      const std::function<void(std::string&)>& edit) {
        // The decoded line begins with two algorithm bytes and eight bytes of key id. The rest is
        // a 64-byte signature or a 32-byte public key, which makes 74 or 42 bytes in all.
        std::string raw = unbase64(get_line(encoded, line));
        edit(raw);
        set_line(encoded, line, base64(raw));
    };
    const auto flip = [](std::size_t at) {
        // Flipping one bit guarantees a different byte whatever value was there, and at() throws
        // if the offset is outside the package.
        return [at](Material& m) { m.package.at(at) ^= 0x01; };
    };
    const std::size_t last = f.package.size() - 1;
    const auto cut_after = [&](int lines) {
        // The count is captured by value, because the returned function runs after this call has
        // ended. The helpers are locals of the test and may be captured by reference.
        return [&, lines](Material& m) {
            // Keeps the first lines with their line feeds: 0 leaves an empty text, and 3 drops
            // only the global signature.
            edit_file(m.signature,
                      [&](std::string& text) { text.resize(line_start(text, lines)); });
        };
    };
    // get_line expects the outer base64 layer, so the file text is wrapped first. What comes back
    // is the key line, itself still base64.
    const std::string key_b_line = get_line(base64(f.key_b), 1);

    struct Case {
        const char* name;
        const std::string* signature_file;  // the good file the change starts from
        // May be empty, in which case the signature file itself is what is wrong for key a.
        Change change;
        // The exact kind matters, as it shows that the intended check refused and not an earlier
        // or later one.
        UpdatesError kind;
    };
    const std::string* const prehashed = &f.prehashed_a;
    const std::string* const legacy = &f.legacy_a;
    const Case cases[] = {
        // The package.
        {"first byte, pre-hashed", prehashed, flip(0), UpdatesError::Signature},
        {"last byte, pre-hashed", prehashed, flip(last), UpdatesError::Signature},
        {"middle byte, legacy", legacy, flip(150 * 1024), UpdatesError::Signature},
        {"last byte, legacy", legacy, flip(last), UpdatesError::Signature},
        {"one byte more", prehashed, [](Material& m) { m.package.push_back(0); },
         UpdatesError::Signature},
        {"one byte less, legacy", legacy, [](Material& m) { m.package.pop_back(); },
         UpdatesError::Signature},
        // The key.
        {"signed with another key", &f.prehashed_b, nullptr, UpdatesError::OtherKey},
        {"another key's signature under this key's id", &f.prehashed_b,
         [&](Material& m) {
             // Bytes 2 to 9 of the decoded key line are the key id.
             const std::string id_a = unbase64(get_line(m.key, 1)).substr(2, 8);
             // With the id of key a the signature passes the comparison of ids, so the refusal has
             // to come from cryptography. The global signature is checked before the package,
             // hence the expected kind.
             edit_binary_line(m.signature, 1, [&](std::string& raw) { raw.replace(2, 8, id_a); });
         },
         UpdatesError::GlobalSignature},
        {"key of another pair under this key's id", prehashed,
         [&](Material& m) {
             const std::string id_a = unbase64(get_line(m.key, 1)).substr(2, 8);
             std::string raw_b = unbase64(key_b_line);
             // The mirror image of the case above: the signature file stays good, while the key
             // carries the id of a and the key bytes of b.
             raw_b.replace(2, 8, id_a);
             set_line(m.key, 1, base64(raw_b));
         },
         UpdatesError::GlobalSignature},
        {"key algorithm", prehashed,
         [&](Material& m) { edit_binary_line(m.key, 1, [](std::string& raw) { raw[1] = 'D'; }); },
         UpdatesError::KeyFormat},
        {"key line cut short", prehashed,
         [&](Material& m) { set_line(m.key, 1, get_line(m.key, 1).substr(0, 52)); },
         UpdatesError::KeyFormat},
        {"text after the key", prehashed,
         [&](Material& m) { edit_file(m.key, [](std::string& t) { t += "x\n"; }); },
         UpdatesError::KeyFormat},
        // The trusted comment and the global signature.
        {"trusted comment changed", prehashed,
         [&](Material& m) { set_line(m.signature, 2, "trusted comment: release 9.9.9"); },
         UpdatesError::GlobalSignature},
        {"trusted comment extended", legacy,
         [&](Material& m) { set_line(m.signature, 2, get_line(m.signature, 2) + " "); },
         UpdatesError::GlobalSignature},
        {"global signature of another file", prehashed,
         [&](Material& m) { set_line(m.signature, 3, get_line(base64(f.legacy_a), 3)); },
         UpdatesError::GlobalSignature},
        // The algorithm bytes: the global signature does not cover them, the
        // signature check must.
        {"pre-hashed labelled legacy", prehashed,
         [&](Material& m) {
             // The label now says that the signature covers the package itself, although the tool
             // signed its hash, so the check of the package has to fail.
             edit_binary_line(m.signature, 1, [](std::string& raw) { raw[1] = 'd'; });
         },
         UpdatesError::Signature},
        {"legacy labelled pre-hashed", legacy,
         [&](Material& m) {
             // The opposite swap: the package would be hashed first, while the signature was made
             // over its bytes.
             edit_binary_line(m.signature, 1, [](std::string& raw) { raw[1] = 'D'; });
         },
         UpdatesError::Signature},
        {"unknown algorithm", prehashed,
         [&](Material& m) {
             // A label that is neither of the two known ones is refused while parsing, before any
             // signature is checked.
             edit_binary_line(m.signature, 1, [](std::string& raw) { raw[1] = 'X'; });
         },
         UpdatesError::SignatureFormat},
        // Truncated and garbled signature files.
        {"empty signature file", prehashed, cut_after(0), UpdatesError::SignatureFormat},
        {"one line", prehashed, cut_after(1), UpdatesError::SignatureFormat},
        {"two lines", prehashed, cut_after(2), UpdatesError::SignatureFormat},
        {"three lines", prehashed, cut_after(3), UpdatesError::SignatureFormat},
        {"signature line cut short", prehashed,
         [&](Material& m) {
             const std::string line = get_line(m.signature, 1);
             // Four characters are one whole base64 group, so 100 become 96 and the padding goes
             // too. The line remains valid base64 of 72 bytes, and only the check for 74 bytes can
             // refuse it.
             set_line(m.signature, 1, line.substr(0, line.size() - 4));
         },
         UpdatesError::SignatureFormat},
        {"signature line one byte longer", prehashed,
         [&](Material& m) {
             // 75 bytes encode to 100 characters, just as 74 do, so comparing the length of the
             // text would not notice the extra byte.
             edit_binary_line(m.signature, 1, [](std::string& raw) { raw += '\0'; });
         },
         UpdatesError::SignatureFormat},
        {"key line one byte longer", prehashed,
         [&](Material& m) { edit_binary_line(m.key, 1, [](std::string& raw) { raw += '\0'; }); },
         UpdatesError::KeyFormat},
        {"signature line without padding", prehashed,
         [&](Material& m) {
             std::string line = get_line(m.signature, 1);
             // Drops everything after the last character that is not padding: the line of 100
             // characters loses its single "=".
             line.erase(line.find_last_not_of('=') + 1);
             set_line(m.signature, 1, line);
         },
         UpdatesError::SignatureFormat},
        {"signature line garbled", prehashed,
         [&](Material& m) {
             std::string line = get_line(m.signature, 1);
             // An asterisk is outside the base64 alphabet. The length stays the same, so only the
             // decoder can notice.
             line[20] = '*';
             set_line(m.signature, 1, line);
         },
         UpdatesError::SignatureFormat},
        {"global signature cut short", prehashed,
         [&](Material& m) { set_line(m.signature, 3, get_line(m.signature, 3).substr(0, 84)); },
         UpdatesError::SignatureFormat},
        {"trusted comment without its prefix", prehashed,
         [&](Material& m) {
             // std::size of the literal counts its NUL, so 8 characters go and the line begins
             // with "comment: ".
             set_line(m.signature, 2, get_line(m.signature, 2).substr(std::size("trusted ") - 1));
         },
         UpdatesError::SignatureFormat},
        {"a fifth line", prehashed,
         [&](Material& m) { edit_file(m.signature, [](std::string& t) { t += "RWQ=\n"; }); },
         UpdatesError::SignatureFormat},
        // The base64 layer around both files.
        {"signature file not base64-encoded", prehashed,
         [&](Material& m) { m.signature = unbase64(m.signature); }, UpdatesError::SignatureFormat},
        {"key file not base64-encoded", prehashed, [&](Material& m) { m.key = unbase64(m.key); },
         UpdatesError::KeyFormat},
        {"signature encoding without padding", prehashed,
         [&](Material& m) {
             // A text whose length is no multiple of three has padding.
             edit_file(m.signature, [](std::string& t) {
                 while (t.size() % 3 == 0) t += "\n";
             });
             // At most one blank line was added above, and blank lines at the end are accepted, so
             // the missing padding is the only fault left.
             m.signature.erase(m.signature.find_last_not_of('=') + 1);
         },
         UpdatesError::SignatureFormat},
        {"signature file not UTF-8", prehashed,
         [&](Material& m) { set_line(m.signature, 0, "untrusted comment: \xC3("); },
         UpdatesError::SignatureFormat},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new copy with key a, so one change cannot leak into the next.
        Material m = material(f.package, *c.signature_file, f.key_a);
        if (c.change) c.change(m);
        const auto whole = verify_package(m.package, m.signature, m.key);
        ASSERT_FALSE(whole);
        EXPECT_TRUE(whole.error().is(c.kind)) << whole.error().message;
        // The streaming path must agree on the kind as well as on the refusal. For a format or key
        // error it stops before reading the package.
        const auto pieces = verify_in_pieces(m, 4096);
        ASSERT_FALSE(pieces);
        EXPECT_TRUE(pieces.error().is(c.kind)) << pieces.error().message;
    }
}

TEST_F(MinisignTest, StreamingVerifierIsSpentAfterFinish) {
    const Files& f = files();
    for (const std::string* file : {&f.prehashed_a, &f.legacy_a}) {
        // These parsers take the plain file text, without the outer base64 layer. The results are
        // dereferenced directly because the suite made both files itself.
        auto verifier = Verifier::start(*parse_signature(*file), *parse_public_key(f.key_a));
        ASSERT_TRUE(verifier);
        verifier->update(f.package);
        EXPECT_TRUE(verifier->finish());
        // A verifier that said yes once must not say it again for new bytes.
        verifier->update(f.package);
        // The extra update is accepted silently, and it is finish() that reports the misuse.
        // Answering from the earlier success would approve bytes that were never checked.
        const auto again = verifier->finish();
        ASSERT_FALSE(again);
        EXPECT_TRUE(again.error().is(UpdatesError::InvalidArgument));
    }
}

TEST(MinisignText, RefusesOversizedTextsBeforeDecoding) {
    // One byte over the limit and nothing but line feeds.
    const std::string huge(k_max_file_text + 1, '\n');
    EXPECT_FALSE(parse_signature(huge));
    EXPECT_FALSE(parse_public_key(huge));
    // Four characters carry three bytes, so this length decodes to more than the limit: a limit of
    // 100 would give 140 characters and 105 bytes. It is a multiple of four, which leaves the size
    // as the only fault.
    EXPECT_FALSE(
        decode_base64_text(std::string(k_max_file_text / 3 * 4 + 8, 'A'), UpdatesError::KeyFormat));
}

// Only the standard alphabet with its padding is base64 here: no URL-safe
// letters, no white space, no stray bits, and no byte outside ASCII, which
// libsodium's decoder would take as "/".
TEST(MinisignText, ReadsOnlyStandardBase64) {
    ASSERT_GE(sodium_init(), 0);
    // The positive control: the four letters stand for 15, 51, 60 and 63, whose 24 bits are three
    // bytes of 0x3F, the question mark. The refused texts below are mostly small changes of this
    // one.
    EXPECT_EQ(decode_base64_text("Pz8/", UpdatesError::KeyFormat).value_or(""), "???");
    // "Pw==" would be valid, so "Pw" and "Pw=" fail by their padding alone. In "Px==" the second
    // letter is 49 instead of 48, which sets a bit that belongs to no decoded byte.
    for (const char* encoded : {"Pz8\xFF", "Pz8_", "Pz8-", "Pz8/ ", " Pz8/", "Pz8\n/", "Pw",
                                "Pw=", "Px==", "Pz8/Pw", "=Pz8"}) {
        SCOPED_TRACE(encoded);
        const auto decoded = decode_base64_text(encoded, UpdatesError::SignatureFormat);
        ASSERT_FALSE(decoded);
        // The caller's kind comes back unchanged, so the same decoder can serve both keys and
        // signatures.
        EXPECT_TRUE(decoded.error().is(UpdatesError::SignatureFormat));
    }

    // A key line of all-ones bytes is mostly "/".
    const std::string raw = std::string("Ed") + std::string(40, '\xFF');
    const std::string line = base64(raw);
    // Parsing looks at the form only, so a key of all ones is accepted here. It also shows that
    // the line was good before one byte of it changes.
    ASSERT_TRUE(parse_public_key(line));
    std::string garbled = line;
    // The line begins with "RWT/", so this replaces the character at index 3 with a byte outside
    // ASCII. A decoder that took the byte for a slash would read the same key again.
    garbled[garbled.find('/')] = '\x80';
    EXPECT_FALSE(parse_public_key(garbled));
    // The same damaged line behind a comment, since a key is accepted in both forms and neither
    // may skip the check.
    EXPECT_FALSE(parse_public_key("untrusted comment: k\n" + garbled));
}

}  // namespace
}  // namespace velto::updates::minisign
