#!/bin/bash
# Assembles the self-contained MarnockApp image from built executables and packs it as a .tar.gz.
#
# usage: assemble-image.sh --app MarnockApp --analyzer fta-analyze --version V --out DIR
#
# DIR/MarnockApp/ receives the two executables, the Qt libraries and plug-ins and every other shared library
# they need that is not listed in base-libraries.txt, a qt.conf that points Qt at them, the desktop entry and
# the icon; DIR/MarnockApp-V-ARCH.tar.gz holds that directory. The executables find lib/ through their run
# path ($ORIGIN/lib), which the loader searches before LD_LIBRARY_PATH and applies to every library and
# plug-in they load, so the shipped libraries need no changes.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
app='' analyzer='' version='' out=''
while [ $# -gt 0 ]; do
    case $1 in
    --app) app=$2 ;;
    --analyzer) analyzer=$2 ;;
    --version) version=$2 ;;
    --out) out=$2 ;;
    *) echo "assemble-image.sh: unknown argument $1" >&2; exit 2 ;;
    esac
    shift 2
done
if [ -z "$app" ] || [ -z "$analyzer" ] || [ -z "$version" ] || [ -z "$out" ]; then
    echo "usage: $0 --app MarnockApp --analyzer fta-analyze --version V --out DIR" >&2
    exit 2
fi

die() {
    echo "assemble-image.sh: $*" >&2
    exit 1
}

for tool in patchelf ldd tar gzip; do
    command -v "$tool" >/dev/null || die "$tool is missing (Debian package: ${tool/ldd/libc-bin})"
done
[ -x "$app" ] || die "no executable at $app"
[ -x "$analyzer" ] || die "no executable at $analyzer"

mapfile -t basePatterns < <(grep -v -e '^#' -e '^[[:space:]]*$' "$here/base-libraries.txt")
isBase() {
    local pattern
    for pattern in "${basePatterns[@]}"; do
        # shellcheck disable=SC2053
        [[ $1 == $pattern ]] && return 0
    done
    return 1
}

# The Qt the executable was linked against: its library directory, and the plug-ins in either Debian's
# layout or Qt's own. awk reads ldd's whole list: leaving early would let ldd die of SIGPIPE now and then,
# which pipefail turns into a silent exit of this script.
qtCore=$(ldd "$app" | awk '!found && $1 ~ /^libQt6Core\.so/ && $3 ~ /^\// { print $3; found = 1 }')
[ -n "$qtCore" ] || die "$app does not resolve libQt6Core"
qtLibDir=$(dirname "$(readlink -f "$qtCore")")
if [ -d "$qtLibDir/qt6/plugins/platforms" ]; then
    qtPlugins=$qtLibDir/qt6/plugins
elif [ -d "$qtLibDir/../plugins/platforms" ]; then
    qtPlugins=$(cd "$qtLibDir/../plugins" && pwd)
else
    die "no Qt plug-in directory beside $qtLibDir"
fi

# Plug-ins the service loads: the X11 platform with its GL integrations and input contexts, offscreen for a
# machine without a display, Wayland where this Qt has it, the ICO reader for the logo (PNG is built into
# QtGui) and the TLS back ends of the update check.
plugins=(platforms/libqxcb.so platforms/libqoffscreen.so imageformats/libqico.so
         tls/libqopensslbackend.so tls/libqcertonlybackend.so)
for p in "${plugins[@]}"; do
    [ -f "$qtPlugins/$p" ] || die "Qt plug-in $p is missing from $qtPlugins"
done
shopt -s nullglob
for p in "$qtPlugins"/xcbglintegrations/*.so "$qtPlugins"/platforminputcontexts/*.so; do
    plugins+=("${p#"$qtPlugins"/}")
done
wayland=("$qtPlugins"/platforms/libqwayland-*.so)
if [ ${#wayland[@]} -gt 0 ]; then
    for p in "${wayland[@]}" "$qtPlugins"/wayland-*/*.so; do
        plugins+=("${p#"$qtPlugins"/}")
    done
fi
shopt -u nullglob

image=$out/MarnockApp
archive=$out/MarnockApp-$version-$(uname -m).tar.gz
rm -rf "$image" "$archive"
mkdir -p "$image/lib"

install -m 0755 "$app" "$image/MarnockApp"
install -m 0755 "$analyzer" "$image/fta-analyze"
# The loader expands $ORIGIN; the forced DT_RPATH (not RUNPATH) is what ranks it before LD_LIBRARY_PATH.
# shellcheck disable=SC2016
patchelf --force-rpath --set-rpath '$ORIGIN/lib' "$image/MarnockApp" "$image/fta-analyze"
for p in "${plugins[@]}"; do
    install -D -m 0644 "$qtPlugins/$p" "$image/plugins/$p"
done

# Where each needed library lives on this machine, from the loader itself.
declare -A hostPath=()
for object in "$app" "$analyzer" "${plugins[@]/#/$qtPlugins/}"; do
    while read -r name arrow path _; do
        [ "$arrow" = "=>" ] || continue
        if [ "$path" = "not" ]; then
            isBase "$name" || die "$name, needed by $object, is not installed"
            continue
        fi
        hostPath[$name]=$path
    done < <(ldd "$object")
done

# Follow the needed entries from the executables and plug-ins; a base library ends the walk, so what only
# the host's own libraries need stays on the host too.
declare -A shipped=()
pending=("$image/MarnockApp" "$image/fta-analyze" "${plugins[@]/#/$image/plugins/}")
while [ ${#pending[@]} -gt 0 ]; do
    object=${pending[0]}
    pending=("${pending[@]:1}")
    if [ "$object" != "$image/MarnockApp" ] && [ "$object" != "$image/fta-analyze" ] \
            && [ -n "$(patchelf --print-rpath "$object")" ]; then
        # Its own run path would take precedence over the executable's for its dependencies.
        die "$object carries a run path of its own"
    fi
    for name in $(patchelf --print-needed "$object"); do
        isBase "$name" && continue
        [ -n "${shipped[$name]:-}" ] && continue
        [ -n "${hostPath[$name]:-}" ] || die "cannot locate $name, needed by $object"
        shipped[$name]=1
        install -m 0644 "$(readlink -f "${hostPath[$name]}")" "$image/lib/$name"
        pending+=("$image/lib/$name")
    done
done

# Qt reads this beside the executable and takes its plug-ins from the image, never from the host's Qt.
printf '[Paths]\nPrefix = .\nLibraries = lib\nPlugins = plugins\n' > "$image/qt.conf"

install -m 0644 "$here/MarnockApp.desktop" "$here/MarnockApp.png" "$image/"
install -m 0755 "$here/install-desktop-entry.sh" "$image/"

# Sorted names, root as owner, modes free of the packer's umask, one fixed time stamp for every entry and
# none in the gzip header: the archive does not depend on who packed it, when, or in which order, so the same
# files make the same bytes. The time is SOURCE_DATE_EPOCH when set, else that of the source's last commit,
# else the epoch.
mtime=${SOURCE_DATE_EPOCH:-$(git -C "$here" log -1 --format=%ct 2>/dev/null || echo 0)}
tar --sort=name --owner=0 --group=0 --numeric-owner --mode=u=rwX,go=rX --mtime="@${mtime:-0}" \
    -C "$out" -cf - MarnockApp | gzip -n > "$archive"
echo "$archive"
