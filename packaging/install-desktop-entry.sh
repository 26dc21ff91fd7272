#!/bin/sh
# Installs the image's desktop entry for the current user, with Exec and Icon pointing into this directory.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
case $here in
*[\"\`\$\\%\|\&]* | *"
"*)
    # These would need escaping in the entry's quoted Exec value or in the sed expressions below.
    echo "install-desktop-entry.sh: move the image to a path without \" \` \$ \\ % | & or newlines" >&2
    exit 1
    ;;
esac
applications=${XDG_DATA_HOME:-$HOME/.local/share}/applications
mkdir -p "$applications"
sed -e "/^#/d" -e "s|^Exec=.*|Exec=\"$here/MarnockApp\"|" -e "s|^Icon=.*|Icon=$here/MarnockApp.png|" \
    "$here/MarnockApp.desktop" > "$applications/MarnockApp.desktop"
echo "$applications/MarnockApp.desktop"
