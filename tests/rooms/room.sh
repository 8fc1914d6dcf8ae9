#!/bin/sh
# SPDX-License-Identifier: MIT
# Compiles one include as a file of a room of the machine would: against the
# include roots the room's library is built with, and nothing else.
#   room.sh CXX HEADER INCLUDE_DIR...  exits 0 when HEADER is found
cxx=$1 header=$2
shift 2
flags=
for dir in "$@"; do flags="$flags -I$dir"; done
# shellcheck disable=SC2086
printf '#include "%s"\n' "$header" | "$cxx" -std=c++20 -fsyntax-only $flags -x c++ - 2>/dev/null
