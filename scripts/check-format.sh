#!/usr/bin/env bash
# Checks that every C and C++ file of the checkout keeps the committed
# .clang-format layout; lists the files that do not. `clang-format -i FILE`
# mends one.
set -euo pipefail
cd "$(dirname "$0")/.."

command -v clang-format >/dev/null || { echo "check-format: clang-format is not installed" >&2; exit 1; }
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    echo "check-format: not a git checkout; nothing checked" >&2
    exit 0
fi
bad=()
while IFS= read -r -d '' file; do
    [ -f "$file" ] || continue
    clang-format --dry-run -Werror "$file" >/dev/null 2>&1 || bad+=("$file")
done < <(git ls-files -z -- '*.c' '*.cpp' '*.h')
if [ ${#bad[@]} -ne 0 ]; then
    echo "check-format: these files differ from .clang-format (clang-format -i mends them):" >&2
    printf '  %s\n' "${bad[@]}" >&2
    exit 1
fi
