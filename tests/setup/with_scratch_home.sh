#!/usr/bin/env bash
# Runs a command with HOME set to a new empty folder, removed afterwards:
#   with_scratch_home.sh COMMAND [arguments...]
# A new Wine prefix links its Desktop and Documents into HOME; the setup's tests write
# shortcuts there, which must neither reach the real home folder nor outlive the run.
set -uo pipefail
HOME="$(mktemp -d "${TMPDIR:-/tmp}/vostrel-home.XXXXXX")"
export HOME
"$@"
status=$?
rm -rf "$HOME"
exit "$status"
