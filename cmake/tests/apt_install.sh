#!/bin/sh
# A real `apt install` of the Debian package, into a copy-on-write view of this machine: run by
# install_test.cmake as root of a fresh mount namespace,
#
#   apt_install.sh DEB WORK PYTHON_DIR SOURCE_DIR BUILD_DIR GENERATOR PYTHON
#
# lays an overlay over / (the changes go to a tmpfs and vanish with the namespace), installs DEB
# there with apt-get as a user would, and runs installed_system.sh (from WORK/stage) inside it on
# the installed /usr.
set -eu
deb=$1 work=$2
mount --make-rprivate /
mount -t tmpfs tmpfs /mnt
mkdir /mnt/upper /mnt/work /mnt/root
# Exit status 77: this machine offers no overlay of its root (the apt part is left out).
mount -t overlay overlay -o lowerdir=/,upperdir=/mnt/upper,workdir=/mnt/work /mnt/root || exit 77
for d in proc dev sys; do mount --rbind "/$d" "/mnt/root/$d"; done
mount -t tmpfs -o mode=1777 tmpfs /mnt/root/tmp
cp "$deb" /mnt/root/tmp/
name=$(basename "$deb")
shift 2
exec chroot /mnt/root env PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin sh -c '
  set -eu
  apt-get install -y -q "/tmp/$0" >/tmp/apt.log 2>&1 || { tail -20 /tmp/apt.log >&2; exit 1; }
  echo "installed system: apt-get install ./$0: ok" >&2
  exec sh "$1/stage/installed_system.sh" "$@"
' "$name" "$work" /usr "$@"
