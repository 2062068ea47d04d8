# The installation's root: empty for this system, the root's folder when dpkg installs into
# another root without chroot (dpkg --root=DIR --force-script-chrootless). Every machine-wide place
# the program touches is then taken below that root, and no service manager is told.
korvel_dir="$DPKG_ROOT/opt/Tavrin/Korvel"
korvel="$korvel_dir/korvel"
korvel_key='Software\Tavrin\Korvel'
if [ -n "$DPKG_ROOT" ]; then
    export KORVEL_SYSTEM_DIR="$DPKG_ROOT/var/lib/tavrin/korvel"
    export KORVEL_SYSTEM_RUNTIME_DIR="$DPKG_ROOT/run/tavrin"
    export KORVEL_PROGRAM_FILES="$DPKG_ROOT/opt"
    export KORVEL_UNIT_DIR="$DPKG_ROOT/etc/systemd/system"
    export KORVEL_UDEV_RULES_DIR="$DPKG_ROOT/etc/udev/rules.d"
    export KORVEL_SYSTEM_TRUST_DIR="$DPKG_ROOT/var/lib/tavrin/korvel/system-trust"
    export KORVEL_HOSTS_FILE="$DPKG_ROOT/etc/hosts"
    export XDG_DATA_DIRS="$DPKG_ROOT/usr/local/share"
    export XDG_CONFIG_DIRS="$DPKG_ROOT/etc/xdg"
    mkdir -p "$KORVEL_UNIT_DIR"
fi
