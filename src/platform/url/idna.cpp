#include "platform/url/idna.h"

#include <unicode/uidna.h>

#include <cstdint>

#include "platform/url/domain_bytes.h"
#include "platform/utf8.h"

namespace velto::url::detail {

namespace {

// CheckBidi and CheckJoiners on, nontransitional processing, no STD3 rules.
// CheckHyphens and VerifyDnsLength are off, which ICU cannot be told, so their
// errors are masked out below instead.
constexpr std::uint32_t k_options = UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                    UIDNA_NONTRANSITIONAL_TO_ASCII |
                                    UIDNA_NONTRANSITIONAL_TO_UNICODE;

constexpr std::uint32_t k_ignored_errors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// ICU's UTS #46 object is immutable once opened and may be shared by threads.
const UIDNA* uts46() {
    static const UIDNA* const instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* idna = uidna_openUTS46(k_options, &status);
        return U_SUCCESS(status) ? idna : nullptr;
    }();
    return instance;
}

bool run_uts46(std::string_view domain, std::string& out) {
    const UIDNA* idna = uts46();
    if (idna == nullptr || domain.size() > INT32_MAX / 4) return false;
    const std::size_t base = out.size();
    std::int32_t capacity = static_cast<std::int32_t>(domain.size()) * 2 + 64;
    for (int attempt = 0; attempt < 2; ++attempt) {
        out.resize(base + static_cast<std::size_t>(capacity));
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const std::int32_t length =
            uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<std::int32_t>(domain.size()),
                                   out.data() + base, capacity, &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            capacity = length;
            continue;
        }
        if (U_FAILURE(status) || (info.errors & ~k_ignored_errors) != 0) {
            out.resize(base);
            return false;
        }
        out.resize(base + static_cast<std::size_t>(length));
        return true;
    }
    out.resize(base);
    return false;
}

}  // namespace

bool domain_to_ascii(std::string_view domain, std::string& out) {
    const std::size_t base = out.size();
    // The URL Standard only lowercases an all-ASCII domain, even when UTS #46
    // would reject one of its "xn--" labels: sites are served under such
    // names. A domain with any other code point is held to UTS #46 whole, so
    // its "xn--" labels are validated as well.
    if (is_ascii(domain)) return append_plain_ascii_domain(domain, out);
    if (!run_uts46(domain, out)) return false;
    if (out.size() == base) return false;
    for (std::size_t i = base; i < out.size(); ++i) {
        const auto c = static_cast<unsigned char>(out[i]);
        if (c < 0x80 && k_domain_byte[c] == 0) {
            out.resize(base);
            return false;
        }
    }
    return true;
}

}  // namespace velto::url::detail
