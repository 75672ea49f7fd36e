#!/bin/busybox sh
# /init of the test guest's initramfs. Loads the modules of both sides of a dummy USB link, mounts
# the host's root read-only with the scenario's folder writable at its own path, runs the
# scenario's start script there, and powers off whatever happened.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

work=$(sed -n 's/.*loader_work=\([^ ]*\).*/\1/p' /proc/cmdline)

# The host's probe of an accelerator: the kernel got this far, which is all it asks.
if grep -q loader_probe /proc/cmdline; then
  echo "guest: probe booted"
  poweroff -f
fi

prepare() {
  # One module per line, dependencies first, with its parameters.
  while read -r module parameters; do
    # Two emulated controllers, each with its own UDC and its own bus: two sockets of a bench.
    [ "$module" = dummy_hcd ] && parameters="$parameters num=2"
    # shellcheck disable=SC2086 # the parameters are words
    insmod "/modules/$module.ko" $parameters || { echo "guest: cannot load $module"; return 1; }
  done </modules/order
  # The guest's scratch space is a tmpfs on /run, not on /tmp: the source and build trees (and
  # the scenario's folder) may lie below the host's /tmp and must stay visible.
  mount -t configfs configfs /sys/kernel/config &&
    mount -t 9p -o trans=virtio,version=9p2000.L,ro hostroot /host &&
    mount -t tmpfs tmpfs /host/run &&
    mkdir -p "/host$work" &&
    mount -t 9p -o trans=virtio,version=9p2000.L work "/host$work" &&
    mount --bind /proc /host/proc &&
    mount --rbind /sys /host/sys &&
    mount --bind /dev /host/dev
}

if [ -z "$work" ]; then
  echo "guest: no loader_work= on the kernel command line"
elif prepare; then
  chroot /host /bin/sh "$work/start"
  echo "guest: scenario script ended with status $?"
else
  echo "guest: set-up failed"
fi
poweroff -f
