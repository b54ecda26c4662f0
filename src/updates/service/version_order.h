// The order in which releases follow each other. It is semantic-version
// precedence with one addition: build metadata orders too, so that a
// rebuild of the same version ("0.3.6+2" after "0.3.6+1") is offered.
#pragma once

#include <compare>

#include "platform/semver.h"

namespace velto::updates::service {

// Major, minor and patch; then pre-release (below the same version without
// one); then build metadata: none orders below any, and identifiers compare
// like pre-release ones (numbers by value and below words, words in ASCII
// order, a shorter list first when one is a prefix of the other).
[[nodiscard]] std::strong_ordering compare_releases(const SemVer& left, const SemVer& right);

// Whether `candidate` orders strictly above `current`.
[[nodiscard]] bool is_newer(const SemVer& candidate, const SemVer& current);

}  // namespace velto::updates::service
