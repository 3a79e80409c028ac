#!/usr/bin/env bash
# Lays out every C and C++ source of the project (src, tests, bench, fuzz) as .clang-format says.
#   scripts/format.sh           rewrites the files in place
#   scripts/format.sh --check   changes nothing; fails and shows each difference (the FormatCheck test)
# The layout is clang-format 14's (Debian 12); other versions may disagree on details.
# CLANG_FORMAT=/path/to/clang-format picks the program.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=format
case "${1:-}" in
    --check) mode=check ;;
    "") ;;
    *) echo "usage: scripts/format.sh [--check]" >&2; exit 2 ;;
esac

# The FormatCheck test counts this status as skipped.
readonly SKIP=77

clang_format=${CLANG_FORMAT:-}
if [ -z "$clang_format" ]; then
    for candidate in clang-format-14 clang-format; do
        if command -v "$candidate" > /dev/null; then
            clang_format=$candidate
            break
        fi
    done
fi
if [ -z "$clang_format" ] || ! command -v "$clang_format" > /dev/null; then
    echo "clang-format is not installed (scripts/setup.sh installs it): the layout is not checked" >&2
    [ "$mode" = check ] && exit "$SKIP"
    exit 1
fi
version=$("$clang_format" --version)
case "$version" in
    *"version 14."*) ;;
    *) echo "note: $version is not clang-format 14; its layout may differ in details" >&2 ;;
esac

dirs=()
for dir in src tests bench fuzz; do
    if [ -d "$dir" ]; then dirs+=("$dir"); fi
done
mapfile -d '' files < <(find "${dirs[@]}" -type f \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print0 | sort -z)

if [ "$mode" = check ]; then
    "$clang_format" --dry-run -Werror "${files[@]}"
    echo "${#files[@]} files laid out as .clang-format says"
else
    "$clang_format" -i "${files[@]}"
    echo "formatted ${#files[@]} files"
fi
