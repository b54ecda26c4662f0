#!/usr/bin/env bash
# Fails when a C++ file of the project differs from what clang-format makes
# of it with the checked-in .clang-format.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
clang-format-14 --dry-run -Werror "${files[@]}"
echo "clang-format: ${#files[@]} files formatted"
