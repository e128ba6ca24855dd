#!/bin/sh
# Which way of scanning a horlet binary runs, as the code that ran tells
# it: the copy loop's entries that valgrind's callgrind saw called.  A
# line that comes alone in a read must run the named path's entry for
# short blocks and no other; a file of many lines, its entry for any
# block and no other.  An entry of another path fails, and so does none
# at all (a binary without symbols cannot show what ran).
# usage: path_check.sh BINARY PATH
set -eu
bin=$1
want=$2
command -v valgrind >/dev/null || { echo "valgrind is not installed"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
printf 'one line\n' >"$dir/short"
seq 1 20000 >"$dir/long"
fail=0
for case in short:few long:many; do
	input=${case%:*}
	entry=scan_${want}_${case#*:}
	valgrind --tool=callgrind --callgrind-out-file="$dir/cg" "$bin" -f 'T ' <"$dir/$input" >/dev/null 2>"$dir/log" ||
		{ cat "$dir/log"; exit 1; }
	ran=$(callgrind_annotate --auto=no --threshold=100 "$dir/cg" |
		grep -o 'scan_[a-z0-9]*_\(few\|many\)' | sort -u | tr '\n' ' ')
	ran=${ran% }
	if [ -z "$ran" ]; then
		echo "$bin, $input input: no scan entry seen (no symbols?), not $entry"
		fail=1
	elif [ "$ran" != "$entry" ]; then
		echo "$bin, $input input: ran $ran, not $entry alone"
		fail=1
	else
		echo "$bin, $input input: $ran"
	fi
done
exit $fail
