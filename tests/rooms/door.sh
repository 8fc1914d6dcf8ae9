#!/bin/sh
# SPDX-License-Identifier: MIT
# Compiles one include as a file of a program folder would: against that
# folder's include root and what it links. The program folders reach the
# machine only through pc/pc.h, so any other machine header must not be found.
#   door.sh CXX BUILD_DIR FOLDER HEADER  exits 0 when HEADER is found
cxx=$1 build=$2 folder=$3 header=$4
printf '#include "%s"\n' "$header" |
  "$cxx" -std=c++20 -fsyntax-only -I"$build/include/$folder" -I"$build/include/timer" \
    -I"$build/include/setup" -I"$build/include/door" -x c++ - 2>/dev/null
