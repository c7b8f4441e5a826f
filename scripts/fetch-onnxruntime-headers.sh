#!/usr/bin/env bash
# Fetches the ONNX Runtime C API headers from Debian testing's libonnxruntime-dev into DEST
# (DEST/usr/include/onnxruntime/...), without installing anything: apt-get runs against a
# source list, package lists and cache of its own under DEST's work directory, and the
# package is only unpacked with dpkg-deb. The archive's signature is checked against the
# Debian archive keyring, as for any apt download.
#   scripts/fetch-onnxruntime-headers.sh DEST
set -euo pipefail

if [ "$#" -ne 1 ]; then
  echo "usage: $0 DEST" >&2
  exit 2
fi
dest=$1
suite=forky
mirror=http://deb.debian.org/debian
keyring=/usr/share/keyrings/debian-archive-keyring.gpg

for tool in apt-get dpkg-deb; do
  command -v "$tool" >/dev/null 2>&1 || { echo "fetching the ONNX Runtime headers needs $tool" >&2; exit 1; }
done
[ -r "$keyring" ] || { echo "fetching the ONNX Runtime headers needs the Debian archive keyring $keyring" >&2; exit 1; }

work=$dest.work
rm -rf "$work"
mkdir -p "$work/etc/parts.d" "$work/state/lists/partial" "$work/cache/archives/partial" "$work/debs"
echo "deb [signed-by=$keyring] $mirror $suite main" >"$work/etc/sources.list"

opts=(
  -o "Dir::Etc::SourceList=$work/etc/sources.list"
  -o "Dir::Etc::SourceParts=$work/etc/parts.d"
  -o "Dir::Etc::Preferences=$work/etc/preferences"
  -o "Dir::Etc::PreferencesParts=$work/etc/parts.d"
  -o "Dir::State=$work/state"
  -o "Dir::State::Lists=$work/state/lists"
  -o "Dir::State::status=/dev/null"
  -o "Dir::Cache=$work/cache"
  -o "Debug::NoLocking=1"
  -o "Acquire::Languages=none"
)
# As root, apt hands downloads to its sandbox user, which cannot write into a build tree.
[ "$(id -u)" -ne 0 ] || opts+=(-o "APT::Sandbox::User=root")

apt-get "${opts[@]}" -qq update
(cd "$work/debs" && apt-get "${opts[@]}" -qq download libonnxruntime-dev)

shopt -s nullglob
debs=("$work"/debs/libonnxruntime-dev_*.deb)
if [ "${#debs[@]}" -ne 1 ]; then
  echo "expected one libonnxruntime-dev package, found ${#debs[@]}" >&2
  exit 1
fi
dpkg-deb -x "${debs[0]}" "$work/root"
header=$work/root/usr/include/onnxruntime/onnxruntime_c_api.h
[ -f "$header" ] || { echo "libonnxruntime-dev holds no onnxruntime_c_api.h" >&2; exit 1; }
# The build reaches ONNX Runtime through its C API alone; without the C++ wrapper headers
# nothing can include them by accident.
rm -f "$work"/root/usr/include/onnxruntime/onnxruntime_cxx_*.h "$work"/root/usr/include/onnxruntime/onnxruntime_lite_custom_op.h

# Only a complete unpack takes the final name, so an interrupted fetch is simply redone.
rm -rf "$dest"
mv "$work/root" "$dest"
rm -rf "$work"
echo "ONNX Runtime headers from $(basename "${debs[0]}") in $dest"
