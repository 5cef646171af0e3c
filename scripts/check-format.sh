#!/usr/bin/env bash
# Fails, naming each file and line, when clang-format (Debian 12's, version 14,
# with the root .clang-format) would change a C or C++ file of the tree: those
# in git and new ones not ignored. Run from anywhere in the checkout.
set -euo pipefail
cd "$(dirname "$0")/.."
git ls-files -z --cached --others --exclude-standard -- '*.c' '*.cpp' '*.h' |
  xargs -0 clang-format-14 --dry-run --Werror
echo "clang-format-14: no file would change"
