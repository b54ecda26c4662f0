#include "testdata.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/ascii.h"
#include "platform/errors.h"

namespace velto::url::testing {

namespace {

// The code unit of a "\uXXXX" escape at `i`, or -1.
long escape_at(std::string_view text, std::size_t i) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    long value = 0;
    for (std::size_t k = 2; k < 6; ++k) {
        const int digit = ascii::hex_value(text[i + k]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

}  // namespace

std::filesystem::path testdata_dir() {
    if (const char* overridden = std::getenv("VELTO_URL_TESTDATA")) return overridden;
    return VELTO_URL_TESTDATA_DIR;
}

std::string replace_lone_surrogates(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!in_string) {
            in_string = c == '"';
            out.push_back(c);
            continue;
        }
        if (c == '"') {
            in_string = false;
            out.push_back(c);
            continue;
        }
        if (c != '\\' || i + 1 >= text.size()) {
            out.push_back(c);
            continue;
        }
        const long unit = escape_at(text, i);
        if (unit < 0) {  // another escape: copy both characters
            out.append(text.substr(i, 2));
            ++i;
            continue;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            const long next = escape_at(text, i + 6);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                out.append(text.substr(i, 12));
                i += 11;
                continue;
            }
            out.append("\\uFFFD");
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            out.append("\\uFFFD");
        } else {
            out.append(text.substr(i, 6));
        }
        i += 5;
    }
    return out;
}

Result<nlohmann::json> parse_json(std::string_view text) {
    try {
        return nlohmann::json::parse(replace_lone_surrogates(text));
    } catch (const nlohmann::json::exception& error) {
        return velto::fail(PlatformError::Format, error.what());
    }
}

Result<nlohmann::json> load_json(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return velto::fail(PlatformError::Io, "cannot read " + path.string());
    std::ostringstream text;
    text << file.rdbuf();
    return parse_json(text.str());
}

}  // namespace velto::url::testing

#include "platform/url/url.h"

namespace velto::url::testing {

nlohmann::json describe(const Url& url) {
    return {
        {"href", url.href()},         {"origin", url.origin_ascii()}, {"protocol", url.protocol()},
        {"username", url.username()}, {"password", url.password()},   {"host", url.host()},
        {"hostname", url.hostname()}, {"port", url.port()},           {"pathname", url.pathname()},
        {"search", url.search()},     {"hash", url.hash()},
    };
}

nlohmann::json describe_parse(std::string_view input, const std::string* base) {
    const nlohmann::json failure = {{"failure", true}};
    if (base == nullptr) {
        const auto url = Url::parse(input);
        return url ? describe(*url) : failure;
    }
    const auto base_url = Url::parse(*base);
    if (!base_url) return failure;
    const auto url = Url::parse(input, &*base_url);
    return url ? describe(*url) : failure;
}

}  // namespace velto::url::testing
