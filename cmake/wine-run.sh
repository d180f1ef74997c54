#!/usr/bin/env bash
# Runs a Windows test executable under Wine in the project's prefix.
export WINEPREFIX=${WINEPREFIX:-${VARDEL_CACHE:-/var/cache/vardel}/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
exec wine "$@"
