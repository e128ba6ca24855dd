#!/bin/sh
# Makes the release into one folder (release/ by default): the source
# tarball of the commit checked out, made from git's own list of tracked
# files; the Debian package and one archive per architecture (x86_64,
# aarch64, armv7, ppc64le, s390x) of the static binary with its man page,
# README, licence and changelog, all built from that tarball; SHA256SUMS
# of them all; and, with HORLET_SIGN_KEY=KEYID, SHA256SUMS.asc, a detached
# signature of it made with gpg.  Each file is the same byte for byte when
# made again from the same commit, wherever the checkout sits and whoever
# makes it: times come from the commit, names are sorted, owners and modes
# are fixed whatever the maker's umask, TZ or locale, and gzip keeps no
# name or time.
# usage: [HORLET_SIGN_KEY=KEYID] sh pkg/release.sh [DIR]
set -eu
umask 022
TZ=UTC0 LC_ALL=C
export TZ LC_ALL
fail() {
	echo "release: $*" >&2
	exit 1
}
# The physical directory, as git names its top level, so that a checkout
# reached through a symbolic link releases too.
src=$(cd "$(dirname "$0")/.." && pwd -P)
out=${1:-release}
command -v git >/dev/null || fail "git is not installed: the release is made from git's tracked files (apt-get install git)"
[ "$(git -C "$src" rev-parse --show-toplevel 2>/dev/null)" = "$src" ] &&
	git -C "$src" rev-parse --verify -q HEAD >/dev/null ||
	fail "$src is not a git checkout with a commit: the release is made from git's tracked files"
version=$(sed -n 's/^project(horlet VERSION \([0-9.]*\) .*/\1/p' "$src/CMakeLists.txt")
[ -n "$version" ] || fail "no version in CMakeLists.txt"
name=horlet-$version
if [ -n "$(git -C "$src" status --porcelain --untracked-files=no)" ]; then
	echo "release: the work tree has changes that are not committed; the release is of $(git -C "$src" rev-parse --short HEAD) without them" >&2
fi
SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct)
export SOURCE_DATE_EPOCH

mkdir -p "$out"
out=$(cd "$out" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The source: git archive writes the commit's tree, sorted, owned by root,
# with the commit's time, its directories 0755.
git -C "$src" -c tar.umask=0022 archive --format=tar --prefix="$name/" HEAD | gzip -9n >"$scratch/$name.tar.gz"
tar tzf "$scratch/$name.tar.gz" | grep -qx "$name/CMakeLists.txt" ||
	fail "the source tarball holds no $name/CMakeLists.txt"
tar xzf "$scratch/$name.tar.gz" -C "$scratch"

# The package and the static binaries, built from the tarball alone.
log=$scratch/build.log
{ cmake -S "$scratch/$name" -B "$scratch/deb" -DCMAKE_BUILD_TYPE=Release &&
	cmake --build "$scratch/deb" &&
	(cd "$scratch/deb" && cpack -G DEB); } >"$log" 2>&1 &
deb_pid=$!
# One archive per target: the static binary, stripped, and what a user
# needs beside it, under one top directory.  They build side by side with
# the package, one job each (six at once keep two cores busy): most of a
# build's time is cmake's set-up, on one core.
targets="x86_64 aarch64 armv7 ppc64le s390x"
# Each is stripped with the strip its tool chain found (pkg/musl.cmake).
build_static() {
	cmake -S "$scratch/$name" -B "$scratch/musl-$1" -DCMAKE_TOOLCHAIN_FILE=pkg/musl.cmake \
		-DHORLET_TARGET="$1" -DCMAKE_BUILD_TYPE=Release &&
		cmake --build "$scratch/musl-$1" &&
		strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$scratch/musl-$1/CMakeCache.txt") &&
		"$strip" -o "$scratch/musl-$1/horlet.stripped" "$scratch/musl-$1/horlet"
}
for target in $targets; do
	build_static $target >"$scratch/build-$target.log" 2>&1 &
	eval "pid_$target=$!"
done
failed=
for target in $targets; do
	eval "wait \$pid_$target" || { cat "$scratch/build-$target.log"; failed="$failed $target"; }
done
wait $deb_pid || { cat "$log"; fail "the Debian package failed"; }
[ -z "$failed" ] || fail "the static binary failed for$failed"
archives=
for target in $targets; do
	dir=$name-$target-linux-musl
	mkdir "$scratch/$dir"
	cp "$scratch/musl-$target/horlet.stripped" "$scratch/$dir/horlet"
	cp "$scratch/$name/horlet.1" "$scratch/$name/README.md" "$scratch/$name/LICENSE" \
		"$scratch/$name/pkg/changelog" "$scratch/$dir/"
	chmod 755 "$scratch/$dir" "$scratch/$dir/horlet"
	chmod 644 "$scratch/$dir/horlet.1" "$scratch/$dir/README.md" "$scratch/$dir/LICENSE" \
		"$scratch/$dir/changelog"
	(cd "$scratch" && find "$dir" -print0 | LC_ALL=C sort -z |
		tar --null --no-recursion -T - --format=ustar --owner=0 --group=0 --numeric-owner \
			--mtime="@$SOURCE_DATE_EPOCH" -cf - | gzip -9n >"$dir.tar.gz")
	archives="$archives $dir.tar.gz"
done

cd "$out"
rm -f SHA256SUMS SHA256SUMS.asc
deb=$(basename "$scratch"/deb/horlet_*.deb)
cp "$scratch/$name.tar.gz" "$scratch/deb/$deb" .
for a in $archives; do
	cp "$scratch/$a" .
done
sha256sum "$name.tar.gz" "$deb" $archives >SHA256SUMS
if [ -n "${HORLET_SIGN_KEY:-}" ]; then
	gpg --batch --yes --local-user "$HORLET_SIGN_KEY" --armor --detach-sign \
		--output SHA256SUMS.asc SHA256SUMS || fail "signing SHA256SUMS with $HORLET_SIGN_KEY failed"
fi
echo "release: $out"
sed 's/^/  /' SHA256SUMS
[ ! -f SHA256SUMS.asc ] || echo "  SHA256SUMS.asc: signed by $HORLET_SIGN_KEY"
