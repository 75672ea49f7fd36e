#!/bin/bash
# Runs the loader against the real Linux USB HID stack: boots Debian's kernel in QEMU (software
# emulation), where a USB gadget on dummy_hcd runs bootloader-gadget and application-loader-cli
# finds it through hidapi. The command-line loader's scenarios share one boot (cli-scenarios.sh,
# in WORK-DIR/command-line/SCENARIO); every other front end boots a guest of its own. Prints one
# line per scenario; exits 1 when any fails or the guest cannot be had (missing qemu or kernel is
# a failure, never a skip).
#
#   qemu-test.sh --bin-dir DIR --work-dir DIR [SCENARIO...]
#   qemu-test.sh --bin-dir DIR --work-dir DIR --web-dir DIR browser
# The browser scenario (browser-scenario.sh) runs the web page built in --web-dir in Chromium.
#   qemu-test.sh --bin-dir DIR --windows-bin-dir DIR --work-dir DIR windows-under-wine
#
# windows-under-wine runs the Windows build's programs under Wine in the guest
# (wine-scenario.sh): it needs that build (scripts/build-windows.sh), so it runs only when named.
# qt-window runs the Qt window (BIN-DIR/application-loader) on an Xvfb display in the guest
# (qt-scenario.sh); station runs `--all --station` while two gadgets are plugged and unplugged
# (station-scenario.sh). Both run only when named.
#
# The guest runs under KVM when a short probe (once per host boot) shows that it boots there, else
# under TCG (software emulation); LOADER_QEMU_ACCEL=tcg skips the probe. Chromium, Wine and the
# window get more virtual CPUs on a host with CPUs to spare (LOADER_QEMU_CPUS sets the number).
# Each verdict line says which accelerator and how many CPUs.
#
# The kernel package comes through apt (`apt-get download`, nothing installed) into a cache
# reused by later runs: $LOADER_QEMU_CACHE, else ~/.cache/mirelta-loader/qemu.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
allScenarios=(download-two-byte-units download-one-byte-unit unplug-while-programming
  wrong-release wait-for-device corrupt-read-back read-back-after-download two-gadgets-all
  two-gadgets-device two-loaders-one-device listing-while-plugging serial-and-keep)
cache=${LOADER_QEMU_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/mirelta-loader/qemu}
# The command-line guest, all twelve scenarios, takes about two minutes alone and several beside the
# other guests on two cores; each scenario has a guard of its own in the guest. The guest's guard
# stays below ctest's own, so a hang is reported as the guest's.
guestSeconds=${LOADER_QEMU_TIMEOUT:-1500}
binDir=
workDir=
webDir=
windowsBinDir=
wineSeconds=${LOADER_QEMU_WINE_TIMEOUT:-2400}
scenarios=()

usage() {
  echo "usage: qemu-test.sh --bin-dir DIR --work-dir DIR [SCENARIO...]" >&2
  echo "scenarios: ${allScenarios[*]}; with --windows-bin-dir: windows-under-wine" >&2
  exit 1
}

while [ $# -gt 0 ]; do
  case $1 in
    --bin-dir) binDir=$2; shift 2 ;;
    --work-dir) workDir=$2; shift 2 ;;
    --web-dir) webDir=$(cd "$2" && pwd); shift 2 ;;
    --windows-bin-dir) windowsBinDir=$2; shift 2 ;;
    -h | --help) usage ;;
    -*) usage ;;
    *) scenarios+=("$1"); shift ;;
  esac
done
if [ -z "$binDir" ] || [ -z "$workDir" ]; then usage; fi
[ ${#scenarios[@]} -gt 0 ] || scenarios=("${allScenarios[@]}")
for name in "${scenarios[@]}"; do
  [ "$name" = browser ] && [ -n "$webDir" ] && continue
  [ "$name" = windows-under-wine ] && [ -n "$windowsBinDir" ] && continue
  [ "$name" = qt-window ] && continue
  [ "$name" = station ] && continue
  [[ " ${allScenarios[*]} " == *" $name "* ]] || usage
done

die() {
  echo "qemu-test: $*" >&2
  exit 1
}

# --- What the host needs -------------------------------------------------------------------------

binDir=$(cd "$binDir" && pwd)
mkdir -p "$workDir"
workDir=$(cd "$workDir" && pwd)
case "$binDir$workDir$here" in
  *[[:space:]]*) die "paths with blanks cannot go on the guest's kernel command line" ;;
esac
for program in application-loader-cli bootloader-gadget; do
  [ -x "$binDir/$program" ] || die "$binDir/$program is missing: build it first"
done
if [[ " ${scenarios[*]} " == *" qt-window "* ]]; then
  [ -x "$binDir/application-loader" ] || die "$binDir/application-loader is missing: build it first"
fi
if [ -n "$windowsBinDir" ]; then
  windowsBinDir=$(cd "$windowsBinDir" && pwd)
  [ -e "$windowsBinDir/application-loader-cli.exe" ] ||
    die "$windowsBinDir/application-loader-cli.exe is missing: run scripts/build-windows.sh"
fi
for tool in qemu-system-x86_64 apt-get apt-cache dpkg-deb readelf perl flock; do
  command -v "$tool" >/dev/null || die "$tool is missing: run scripts/setup.sh"
done
busybox=$(command -v busybox) || die "busybox is missing: run scripts/setup.sh (busybox-static)"
# The initramfs has no libraries: a dynamically linked busybox cannot run there.
if [[ $(LC_ALL=C readelf -l "$busybox") == *'program interpreter'* ]]; then
  die "$busybox is not statically linked: install busybox-static (scripts/setup.sh)"
fi

# --- The kernel, from Debian's archive, cached -----------------------------------------------------

# Modules the guest needs; their dependencies are worked out from the modules themselves.
neededModules=(dummy_hcd usb_f_hid usbhid hid-generic virtio_pci 9pnet_virtio 9p)

# The modules a .ko file's modinfo says it depends on.
module_dependencies() {
  tr '\0' '\n' <"$1" | sed -n 's/^depends=//p' | tr ',' ' '
}

# Fills $kernelDir with vmlinuz, the needed modules and their load order, from the package file.
unpack_kernel() {
  local package=$1 unpacked=$2 target=$3
  dpkg-deb -x "$package" "$unpacked"
  local tree
  tree=$(echo "$unpacked"/lib/modules/*/kernel)
  [ -d "$tree" ] || die "no modules in $package"
  mkdir -p "$target/modules"
  cp "$unpacked"/boot/vmlinuz-* "$target/vmlinuz"

  local order=()
  add_module() {
    local name=$1 file dependency
    for dependency in "${order[@]}"; do [ "$dependency" = "$name" ] && return 0; done
    # Module names may spell '-' as '_' and the other way round.
    file=$(find "$tree" \( -name "$name.ko*" -o -name "${name//_/-}.ko*" \
      -o -name "${name//-/_}.ko*" \) -print -quit)
    [ -n "$file" ] || die "module $name is not in the kernel package"
    case $file in
      *.ko) cp "$file" "$target/modules/$name.ko" ;;
      *.ko.xz) xz -dc "$file" >"$target/modules/$name.ko" ;;
      *.ko.zst) zstd -qdc "$file" >"$target/modules/$name.ko" ;;
      *) die "cannot unpack $file" ;;
    esac
    for dependency in $(module_dependencies "$target/modules/$name.ko"); do
      add_module "$dependency"
    done
    order+=("$name")
  }
  local module
  for module in "${neededModules[@]}"; do add_module "$module"; done
  for module in "${order[@]}"; do
    case $module in
      dummy_hcd) echo "$module is_high_speed=0" ;; # a full-speed link, as the bootloader's
      *) echo "$module" ;;
    esac
  done >"$target/modules/order"
}

# Downloads and unpacks kernel PACKAGE into $cache/PACKAGE; false when apt cannot fetch it.
download_kernel() {
  local package=$1 download=$cache/download
  echo "qemu-test: fetching $package into $cache" >&2
  rm -rf "$download" "${cache:?}/$package"
  mkdir -p "$download"
  if ! (cd "$download" && apt-get "${aptReadOnly[@]}" download "$package" >download.log 2>&1); then
    cat "$download/download.log" >&2
    return 1
  fi
  unpack_kernel "$download"/*.deb "$download/unpacked" "$cache/$package"
  touch "$cache/$package/complete"
  rm -rf "$download"
}

# apt's package cache built in memory only: as root, apt-cache and apt-get write it to
# /var/cache/apt when it is stale (just after an install, say), and a write beside another apt's
# (a test installing what it needs at the same moment) fails, as did the kernel's look-up once.
aptReadOnly=(-o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache=)

# Sets kernelDir to the kernel apt offers now (linux-image-amd64's), fetched once and cached.
# Without apt's answer or archive, a kernel cached before will do.
fetch_kernel() {
  local package cached answer
  if answer=$(apt-cache "${aptReadOnly[@]}" depends linux-image-amd64 2>&1); then
    package=$(sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-amd64\)$/\1/p' <<<"$answer" | head -1)
  else
    package=
    echo "qemu-test: apt-cache could not say which kernel apt offers: $answer" >&2
  fi
  if [ -n "$package" ] && [ -e "$cache/$package/complete" ]; then
    kernelDir=$cache/$package
    return 0
  fi
  if [ -n "$package" ] && download_kernel "$package"; then
    kernelDir=$cache/$package
    # Kernels apt no longer offers are not needed any more.
    find "$cache" -mindepth 1 -maxdepth 1 -type d -name 'linux-image-*' ! -name "$package" \
      -exec rm -rf {} +
    return 0
  fi
  cached=$(find "$cache" -mindepth 2 -maxdepth 2 -name complete -path '*/linux-image-*' |
    sort -V | tail -1)
  if [ -n "$cached" ]; then
    kernelDir=$(dirname "$cached")
    echo "qemu-test: apt gave no kernel; using the cached $(basename "$kernelDir")" >&2
    return 0
  fi
  die "no kernel for the guest: apt offers no linux-image-amd64 package to download" \
    "(run apt-get update, see scripts/setup.sh)"
}

# --- The guest -------------------------------------------------------------------------------------

# Sets initramfs to a cached one for this kernel, busybox and init, building it when needed.
build_initramfs() {
  local key
  key=$(cat "$here/guest-init.sh" "$busybox" "$kernelDir/modules/order" | sha256sum | cut -c1-16)
  initramfs=$kernelDir/initramfs-$key.gz
  [ -e "$initramfs" ] && return 0
  local root=$kernelDir/initramfs
  rm -rf "$root" "$kernelDir"/initramfs-*.gz
  mkdir -p "$root"/{bin,dev,proc,sys,host}
  cp "$busybox" "$root/bin/busybox"
  cp "$here/guest-init.sh" "$root/init"
  chmod 755 "$root/init"
  cp -r "$kernelDir/modules" "$root/modules"
  (cd "$root" && find . | "$busybox" cpio -o -H newc 2>/dev/null) | gzip -1 >"$initramfs.part"
  mv "$initramfs.part" "$initramfs"
  rm -rf "$root"
}

# Sets accelerator to kvm when the guest's kernel boots under KVM here, else to tcg. A KVM that
# opens need not run this kernel (a paravirtual one runs only kernels built for it, and Debian's
# then never powers off): a guest that powers off within the probe's time is the proof. The answer
# is kept for this host boot, QEMU and initramfs.
choose_accelerator() {
  accelerator=tcg
  [ "${LOADER_QEMU_ACCEL:-}" = tcg ] && return 0
  [ -r /dev/kvm ] && [ -w /dev/kvm ] || return 0
  local key answer probe=$cache/kvm-probe.log
  key=$({ cat /proc/sys/kernel/random/boot_id; qemu-system-x86_64 --version; echo "$initramfs"; } |
    sha256sum | cut -c1-16)
  answer=$cache/accelerator-$key
  if [ ! -e "$answer" ]; then
    rm -f "$cache"/accelerator-*
    if timeout --kill-after=5 30 qemu-system-x86_64 -accel kvm \
      -nodefaults -display none -no-reboot -serial stdio -m 256 \
      -kernel "$kernelDir/vmlinuz" -initrd "$initramfs" \
      -append "console=ttyS0 panic=-1 quiet no_timer_check loader_probe" </dev/null >"$probe" 2>&1 &&
      grep -q 'guest: probe booted' "$probe"; then
      echo kvm >"$answer"
    else
      echo tcg >"$answer"
    fi
  fi
  accelerator=$(cat "$answer")
}

# guest_cpus NAME: the guest's virtual CPUs. Chromium and Wine run many processes and gain most
# from multi-threaded TCG; a guest of two CPUs on a host of two was slower than one of one.
guest_cpus() {
  if [ -n "${LOADER_QEMU_CPUS:-}" ]; then echo "$LOADER_QEMU_CPUS"; return; fi
  local host
  host=$(nproc)
  case $1 in
    browser | windows-under-wine)
      if [ "$host" -ge 6 ]; then echo 4; elif [ "$host" -ge 4 ]; then echo 2; else echo 1; fi ;;
    qt-window | station)
      if [ "$host" -ge 4 ]; then echo 2; else echo 1; fi ;;
    *) echo 1 ;;
  esac
}

# run_scenario NAME: boots a guest for it; true when it passed. Leaves its logs in WORK-DIR/NAME.
# NAME command-line: one guest for every scenario in cliScenarios, each with its verdict in
# WORK-DIR/command-line/SCENARIO/verdict.
# no_timer_check: on a busy host the emulated CPU is too slow for the kernel's check of the
# IO-APIC timer, which then panics at boot ("IO-APIC + timer doesn't work!").
run_scenario() {
  local name=$1 dir=$workDir/$1
  rm -rf "$dir"
  mkdir -p "$dir"
  local seconds=$guestSeconds memory=1024 cpus
  cpus=$(guest_cpus "$name")
  echo "$accelerator, $cpus CPU$([ "$cpus" = 1 ] || echo s)" >"$dir/guest"
  if [ "$name" = browser ]; then
    # Chromium without KVM: minutes to start; one boot carries all the browser's scenarios.
    seconds=${LOADER_QEMU_BROWSER_TIMEOUT:-1800}
    memory=1536
    printf 'exec /bin/bash %q %q %q %q\n' "$here/browser-scenario.sh" "$binDir" "$dir" "$webDir" \
      >"$dir/start"
  elif [ "$name" = windows-under-wine ]; then
    # Wine wants more memory; its programs start slowly in an emulated guest.
    seconds=$wineSeconds
    memory=2048
    # udevd, for winebus to hear of the unplug; an X display, xdotool and ImageMagick, for the
    # window.
    "$here/../../scripts/install-packages.sh" windows-under-wine udev xvfb xdotool imagemagick ||
      { echo "fail: no udev, Xvfb, xdotool or ImageMagick" >"$dir/verdict"; return 1; }
    "$here/wine-prefix.sh" "$dir/prefix" || { echo "fail: no Wine prefix" >"$dir/verdict"; return 1; }
    printf 'exec /bin/bash %q %q %q %q\n' "$here/wine-scenario.sh" "$binDir" "$windowsBinDir" \
      "$dir" >"$dir/start"
  elif [ "$name" = qt-window ]; then
    seconds=${LOADER_QEMU_QT_TIMEOUT:-900}
    "$here/../../scripts/install-packages.sh" qt-window xvfb xdotool imagemagick ||
      { echo "fail: no Xvfb, xdotool or ImageMagick" >"$dir/verdict"; return 1; }
    printf 'exec /bin/bash %q %q %q\n' "$here/qt-scenario.sh" "$binDir" "$dir" >"$dir/start"
  elif [ "$name" = station ]; then
    seconds=${LOADER_QEMU_STATION_TIMEOUT:-1200}
    printf 'exec /bin/bash %q %q %q %q\n' "$here/station-scenario.sh" "$binDir" "$dir" \
      "${LOADER_QEMU_STATION_PLUGS:-50}" >"$dir/start"
  else
    printf 'exec /bin/bash %q %q %q' "$here/cli-scenarios.sh" "$binDir" "$dir" >"$dir/start"
    printf ' %q' "${cliScenarios[@]}" >>"$dir/start"
    echo >>"$dir/start"
  fi
  local status=0
  timeout --kill-after=10 "$seconds" qemu-system-x86_64 -accel "$accelerator" \
    -nodefaults -display none -no-reboot -serial stdio -m "$memory" -smp "$cpus" \
    -kernel "$kernelDir/vmlinuz" -initrd "$initramfs" \
    -append "console=ttyS0 panic=-1 quiet no_timer_check loader_work=$dir" \
    -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
    -virtfs "local,path=$dir,mount_tag=work,security_model=none,multidevs=remap" \
    </dev/null >"$dir/console.log" 2>&1 || status=$?
  # The prefix is 700 MB, and made anew each run.
  rm -rf "$dir/prefix"
  local verdicts=("$dir") scenario anyFailed=0
  if [ "$name" = command-line ]; then
    verdicts=()
    for scenario in "${cliScenarios[@]}"; do verdicts+=("$dir/$scenario"); done
  fi
  for dir in "${verdicts[@]}"; do
    mkdir -p "$dir"
    if [ -e "$dir/result" ]; then
      cp "$dir/result" "$dir/verdict"
    elif [ "$status" = 124 ] || [ "$status" = 137 ]; then
      echo "fail: the guest did not power off within $seconds s" >"$dir/verdict"
    else
      echo "fail: the guest ended (status $status) without a result" >"$dir/verdict"
    fi
    [ "$(cat "$dir/verdict")" = pass ] || anyFailed=1
  done
  return "$anyFailed"
}

# print_logs DIR: the ends of the logs a failed scenario left in DIR.
print_logs() {
  local log
  for log in script.log loader.err loader2.err device.log device2.log driver.log times list.err \
    download.err second.err first.err window.err explorer.log station.out station.err plugs.log \
    listing.out listing.err; do
    [ -e "$1/$log" ] || continue
    echo "--- $1/$log (end)"
    tail -n 10 "$1/$log"
  done
}

mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9 # runs started in parallel fetch and build once
fetch_kernel
build_initramfs
choose_accelerator
exec 9>&-

# The command-line scenarios named go to one guest, where the first of them stood.
cliScenarios=()
guests=()
for name in "${scenarios[@]}"; do
  if [[ " ${allScenarios[*]} " == *" $name "* ]]; then
    [ ${#cliScenarios[@]} -gt 0 ] || guests+=(command-line)
    cliScenarios+=("$name")
  else
    guests+=("$name")
  fi
done

failed=0
for name in "${guests[@]}"; do
  started=$SECONDS
  ok=1
  run_scenario "$name" || ok=0
  [ "$ok" = 1 ] || failed=1
  guest=$(cat "$workDir/$name/guest" 2>/dev/null || echo "no guest")
  if [ "$name" = command-line ]; then
    # Each scenario's verdict and seconds within the boot, then the boot's.
    for scenario in "${cliScenarios[@]}"; do
      dir=$workDir/$name/$scenario
      seconds=$(awk -v name="$scenario" '$1 == name {print $2}' "$workDir/$name/times" 2>/dev/null)
      echo "qemu: $scenario: $(cat "$dir/verdict") (${seconds:-?} s in the command-line guest)"
      [ "$(cat "$dir/verdict")" = pass ] || print_logs "$dir"
    done
    echo "qemu: command-line: ${#cliScenarios[@]} scenarios in one boot:" \
      "$([ "$ok" = 1 ] && echo pass || echo fail) ($((SECONDS - started)) s; $guest)"
  elif [ "$ok" = 1 ]; then
    echo "qemu: $name: pass ($((SECONDS - started)) s; $guest)"
    # The Wine, window and station scenarios' steps, each with its seconds.
    if [ -e "$workDir/$name/times" ]; then
      echo "qemu: $name: steps: $(awk '{printf "%s%s %s s", (NR > 1 ? ", " : ""), $1, $2}' "$workDir/$name/times")"
    fi
  else
    echo "qemu: $name: $(cat "$workDir/$name/verdict") ($((SECONDS - started)) s; $guest)"
    print_logs "$workDir/$name"
  fi
  if [ "$ok" = 0 ]; then
    echo "--- $workDir/$name/console.log (end)"
    tail -n 20 "$workDir/$name/console.log"
  fi
done
exit "$failed"
