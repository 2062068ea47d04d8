#!/bin/sh
# Runs a compile that makes a precompiled header after removing the header it is about to make.
# The compile includes the header's source, and GCC, finding last build's precompiled header beside
# it, would read that one instead of the source while it preprocesses. The compiler cache then keys
# the new header on the old one, whose bytes hold the path of the tree it was made in: a checkout in
# another folder would never find the header, nor any compile that uses it, in the cache.
prev=
for arg in "$@"; do
    [ "$prev" = -o ] && rm -f "$arg"
    prev=$arg
done
exec "$@"
