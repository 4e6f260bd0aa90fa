#!/usr/bin/env bash
# Regenerates the README's pictures of the package's windows: builds the
# module and the tool (Release) into build/ (CABSFX_BUILD_DIR chooses another
# folder), packs examples/ with 1 MiB of noise and then 4000 small files (so
# that the progress window stays up long enough for its picture, its bar
# about half way), runs the package under Wine in
# English and Japanese and writes small PNGs to docs/pictures/. On a machine
# that starts no 32-bit programs, the package runs in a virtual machine
# (tests/e2e/vm.sh), which runs this script with --run-only.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
b=${CABSFX_BUILD_DIR:-build}
work=$root/$b/readme-pictures

# Palette PNGs without metadata, a few KiB each, to $work/pictures.
run_package() {
  source tests/e2e/wineenv.sh
  wineenv_start "$b" win64
  export CABSFX_BUILD=$root/$b
  python3 tests/e2e/readme_pictures.py "$work/setup.exe" "$work/shots"
  mkdir -p "$work/pictures"
  for shot in "$work"/shots/*.png; do
    convert "$shot" -strip -colors 64 "PNG8:$work/pictures/$(basename "$shot")"
  done
}
if [[ "${1:-}" = --run-only ]]; then
  run_package
  exit
fi

bash scripts/setup.sh

cmake -S . -B "$b/host" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCABSFX_SANITIZE=OFF >/dev/null
cmake --build "$b/host" --target cabsfx-tool -j 2
cmake -S . -B "$b/win32" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$b/win32" --target cabsfx uidriver -j 2

rm -rf "$work"
mkdir -p "$work/payload"
cp -r examples/. "$work/payload/"
python3 - "$work/payload/data" <<'EOF'
import os, random, sys
os.makedirs(sys.argv[1])
noise = random.Random(1)
with open(os.path.join(sys.argv[1], "archive.bin"), "wb") as f:
    f.write(noise.randbytes(1 << 20))
for i in range(4000):
    with open(os.path.join(sys.argv[1], f"page{i:04d}.txt"), "w") as f:
        f.write(noise.randbytes(1000).hex())
EOF
"$b/host/tools/cabsfx-tool" pack -q --stub "$b/win32/cabsfx.exe" -o "$work/setup.exe" \
  "$work/payload"

source tests/e2e/wineenv.sh
if wineenv_use_vm make-readme-pictures "the package runs" "stops after packing"; then
  bash tests/e2e/vm.sh "$b" env CABSFX_BUILD_DIR="$b" bash scripts/make-readme-pictures.sh --run-only
else
  run_package
fi
mkdir -p docs/pictures
cp "$work"/pictures/*.png docs/pictures/
ls -l docs/pictures
