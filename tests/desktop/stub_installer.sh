#!/bin/sh
# Stand-in for the update installer: records how the program started it and what it was handed (the package and
# the signature file beside it), then removes the package's folder the way an installer would clean up after
# itself.
pkg=$1
dir=$(dirname "$pkg")
printf '{"argc": %d, "package": "%s", "sha256": "%s", "signature_sha256": "%s", "folder_mode": "%s", "file_mode": "%s"}\n' \
  "$#" "$pkg" "$(sha256sum <"$pkg" | cut -d' ' -f1)" "$(sha256sum <"$pkg.minisig" | cut -d' ' -f1)" \
  "$(stat -c %a "$dir")" "$(stat -c %a "$pkg")" \
  >>"$STUB_INSTALLER_LOG"
rm -rf "$dir"
