# Shared by scripts/run and scripts/test. Sourced, not run.

QG_SOURCE=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Runs a command as root: directly when we are root, through sudo otherwise.
as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the Debian packages that are missing; says nothing when none is.
ensure_packages() {
    local missing=() package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

QG_BUILD_PACKAGES=(cmake ninja-build g++ pkg-config libssl-dev zlib1g-dev libcurl4-openssl-dev libssh-dev libavahi-core-dev
    libsdl2-dev libfreetype-dev libpng-dev fonts-dejavu-core libmicrohttpd-dev libqrencode-dev)
# Builds for the reader (scripts/arm-sysroot, scripts/release) and running
# them under user-mode qemu.
QG_ARM_PACKAGES=(cmake ninja-build pkg-config g++-arm-linux-gnueabi qemu-user-static dpkg-dev python3)
# Building the tests' qemu from Debian's source (scripts/arm-qemu).
QG_QEMU_BUILD_PACKAGES=(meson libglib2.0-dev libpcre2-dev)
# The peers and tools of the benchmarks (bench/run).
QG_BENCH_PACKAGES=(openssh-server openssh-client dropbear-bin python3-cryptography vsftpd avahi-daemon curl lftp iperf3 socat unzip openssl time iproute2
    python3 g++ pkg-config libsdl2-dev libfreetype-dev libpng-dev nginx libnginx-mod-http-dav-ext)

# configure_and_build BUILD_DIR [cmake options...]
configure_and_build() {
    local build=$1
    shift
    cmake -S "$QG_SOURCE" -B "$build" -G Ninja "$@" >/dev/null
    cmake --build "$build"
}

# authorize_demo_keys STATE_DIR KEY_DIR: when STATE_DIR has no
# authorized_keys yet, authorizes the user's own public keys
# (~/.ssh/*.pub) for the demo's SSH, or, without any, a demo key pair made
# as KEY_DIR/client_ed25519. Says which.
authorize_demo_keys() {
    local state=$1 keys_dir=$2 keys
    [ -e "$state/authorized_keys" ] && return 0
    mkdir -p -m 700 "$state"
    keys=$(cat "$HOME"/.ssh/*.pub 2>/dev/null || true)
    if [ -n "$keys" ]; then
        echo "Authorized your keys from $HOME/.ssh/*.pub for the demo."
    else
        ssh-keygen -q -t ed25519 -N '' -C quillgate-demo -f "$keys_dir/client_ed25519"
        keys=$(cat "$keys_dir/client_ed25519.pub")
        echo "Made the demo key pair $keys_dir/client_ed25519."
    fi
    printf '%s\n' "$keys" > "$state/authorized_keys"
    chmod 600 "$state/authorized_keys"
}

# The emulated reader: the reader's storage mnt/ext1 with the package
# installed as on a reader and a few books, and the firmware folder ebrmain
# with our libinkview.so, library scanner and the machine's CA bundle.
#
# lay_out_reader BUILD_DIR READER_DIR
lay_out_reader() {
    local build=$1 reader=$2
    local emulated=$build/emulated-reader
    local storage=$reader/mnt/ext1
    local root=$storage/system/share/quillgate
    mkdir -p -m 700 "$reader" "$storage" "$storage/applications" "$storage/system" "$storage/system/share" "$root"
    cmake --install "$build" --prefix "$root" >/dev/null
    install -m 755 "$QG_SOURCE/dist/launcher" "$storage/applications/Quillgate.app"
    # The demo's servers listen on this machine only. The superuser's FTP
    # drops to an ordinary account, which must reach the storage it serves.
    local superuser_ftp=
    if [ ! -e "$root/quillgate.conf" ]; then
        local ftp_user=current
        if [ "$(id -u)" -eq 0 ]; then
            ftp_user=nobody
            superuser_ftp=1
        fi
        sed -e 's/^bind_address=.*/bind_address=127.0.0.1/' -e "s/^ftp_user=.*/ftp_user=$ftp_user/" \
            "$root/quillgate.conf.default" > "$root/quillgate.conf"
        chmod 600 "$root/quillgate.conf"
    fi
    if [ ! -d "$storage/Books" ]; then
        mkdir -p "$storage/Books/Short stories"
        printf 'Quillgate demo\n\nBooks copied onto the reader over SFTP or FTP appear in\nthe library after a library refresh.\n' \
            > "$storage/Books/Quillgate demo.txt"
        cat > "$storage/Books/Short stories/The lighthouse.fb2" <<'FB2'
<?xml version="1.0" encoding="utf-8"?>
<FictionBook xmlns="http://www.gribuser.ru/xml/fictionbook/2.0">
  <description><title-info><book-title>The lighthouse</book-title><lang>en</lang></title-info></description>
  <body><section><p>The keeper climbed the stairs once more and lit the lamp.</p></section></body>
</FictionBook>
FB2
        printf 'Read next: the manual of the reader.\n' > "$storage/Books/Reading list.txt"
    fi
    if [ -n "$superuser_ftp" ]; then
        chown nobody "$storage"
        chown -R nobody "$storage/Books"
    fi
    rm -rf "$reader/ebrmain"
    mkdir -p "$reader/ebrmain/share/ssl/certs"
    cp -r "$emulated/ebrmain/lib" "$emulated/ebrmain/bin" "$reader/ebrmain/"
    cp /etc/ssl/certs/ca-certificates.crt "$reader/ebrmain/share/ssl/certs/"
}

# configure_arm BUILD_DIR SYSROOT [cmake options...]: configures a build for
# the reader. A build made against another sysroot starts afresh, since its
# cache names libraries of that one.
configure_arm() {
    local build=$1 sysroot=$2
    shift 2
    if [ -f "$build/CMakeCache.txt" ] && ! grep -qxF "QG_ARM_SYSROOT:PATH=$sysroot" "$build/CMakeCache.txt"; then
        rm -rf "$build/CMakeCache.txt" "$build/CMakeFiles"
    fi
    cmake -S "$QG_SOURCE" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$QG_SOURCE/cmake/arm-linux-gnueabi-softfp.cmake" \
        -DQG_ARM_SYSROOT="$sysroot" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQG_WERROR=ON -DQG_INKVIEW_STUB=ON "$@" >/dev/null
}

# register_qemu QEMU: lets the kernel hand ARM programs to this qemu, so that
# one ARM program can start another.
register_qemu() {
    local qemu=$1 misc=/proc/sys/fs/binfmt_misc entry
    entry=$misc/quillgate-arm
    [ -e $misc/register ] || as_root mount -t binfmt_misc binfmt_misc $misc || return 1
    if [ -e $entry ]; then
        grep -qxF "interpreter $qemu" $entry && return 0
        as_root sh -c "echo -1 > $entry"
    fi
    # The ARM executables and shared objects, as Debian's qemu-user-static
    # matches them.
    local offset magic mask
    IFS=: read -r _ _ _ offset magic mask _ </usr/lib/binfmt.d/qemu-arm.conf
    as_root sh -c "echo ':quillgate-arm:M:$offset:$magic:$mask:$qemu:POF' > $misc/register"
}

# write_private_apt DIR ARCH: an APT configuration DIR/apt.conf of its own
# (lists, caches and an empty dpkg status in DIR) for ARCH, with this
# machine's Debian archives, binaries and sources. Nothing of the machine's
# own APT state or dpkg is touched; use it with APT_CONFIG=DIR/apt.conf.
write_private_apt() {
    local dir=$1 arch=$2 codename keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    mkdir -p "$dir/lists/partial" "$dir/archives/partial" "$dir/parts" "$dir/preferences.d"
    : >"$dir/status"
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 'Created-By: Packages' | sort -u |
        while read -r uri suite component; do
            case $suite in "$codename" | "$codename"-*) ;; *) continue ;; esac
            echo "deb [arch=$arch signed-by=$keyring] $uri $suite $component"
            echo "deb-src [signed-by=$keyring] $uri $suite $component"
        done >"$dir/sources.list"
    cat >"$dir/apt.conf" <<CONF
APT::Architecture "$arch";
APT::Architectures { "$arch"; };
Dir::State "$dir";
Dir::State::Lists "$dir/lists";
Dir::State::status "$dir/status";
Dir::Cache "$dir";
Dir::Cache::Archives "$dir/archives";
Dir::Etc::SourceList "$dir/sources.list";
Dir::Etc::SourceParts "$dir/parts";
Dir::Etc::Preferences "$dir/preferences";
Dir::Etc::PreferencesParts "$dir/preferences.d";
APT::Sandbox::User "$(id -un)";
CONF
}
