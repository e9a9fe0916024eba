#!/usr/bin/env bash
# Runs rkfind under valgrind memcheck over a session that touches every kind
# of input it handles: matches, CRLF and lone CR, NUL and high bytes, missing
# files, a directory, /dev/null, an empty name and pattern, a long line and
# input that ends before the count is used up. Any memory error or leak fails.
#
# usage: bench/valgrind_memcheck.sh [RKFIND]   (default: build/rkfind)
set -euo pipefail
cd "$(dirname "$0")/.."
rkfind=$(realpath "${1:-build/rkfind}")
out=$PWD/bench/out/valgrind
rm -rf "$out"
mkdir -p "$out/folder"
cp examples/* "$out/"
cd "$out"
printf 'ab\r\ncd\r\n\0\0a\rb\x80\xff\x01\x1a\n' > odd.txt
head -c 3000000 /dev/zero | tr '\0' 'a' > long_line.txt
{
  printf '14\n'
  printf 'genome.fa\nGATTACA\n'
  printf 'notes.txt\nthe\n'
  printf 'odd.txt\nbc\n'
  printf 'odd.txt\n\n'
  printf 'odd.txt\n\x80\n'
  printf 'odd.txt\n\xff\x01\n'
  printf 'missing.txt\nab\n'
  printf 'folder\nab\n'
  printf '/dev/null\n\n'
  printf '\n\n'
  printf 'long_line.txt\naaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n'
  printf 'long_line.txt\nb\n'
  printf 'genome.fa\nACGT'
} > session.txt

valgrind --tool=memcheck --leak-check=full --show-leak-kinds=all --errors-for-leak-kinds=all \
  --error-exitcode=99 --log-file=valgrind.log "$rkfind" < session.txt > answers.txt
grep -E 'ERROR SUMMARY|in use at exit|total heap usage' valgrind.log
echo "answer lines: $(grep -c '' answers.txt)"
