#!/usr/bin/env bash
# Reads the built PelorinInstaller.exe without running it: a Windows GUI program, its manifest
# (administrator rights, per-monitor DPI awareness, Windows 10/11, Common Controls 6, long paths)
# and an import table that names only the system's KnownDLLs, which Windows never looks for
# beside the executable.
#
#   tests/windows/image_checks.sh PelorinInstaller.exe
#
# Prints one line per check; exits 1 when any failed.
set -uo pipefail
image=$1
triple=x86_64-w64-mingw32
[ -f "$image" ] || { echo "image_checks: missing $image" >&2; exit 2; }

failures=0
check() {  # check LABEL COMMAND…
  local label=$1
  shift
  if "$@" >/dev/null 2>&1; then echo "ok   $label"; else echo "FAIL $label"; failures=$((failures + 1)); fi
}

headers=$(${triple}-objdump -p "$image")
check "subsystem: Windows GUI" grep -q 'Subsystem.*(Windows GUI)' <<<"$headers"

# The RT_MANIFEST resource (type 24, id 1) as windres prints it.
manifest=$(${triple}-windres -i "$image" -O rc 2>/dev/null |
  awk '/^1 24 /{on=1; next} on && /^END/{exit} on' | sed 's/""/"/g')
for entry in 'requestedExecutionLevel level="requireAdministrator"' \
  '<dpiAwareness xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">PerMonitorV2' \
  '<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>' \
  'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' \
  '<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>'; do
  check "manifest: $entry" grep -qF "$entry" <<<"$manifest"
done

# HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs of Windows 10 and 11 (the
# WoW64 and emulation entries left out), and ntdll, which every process has loaded first.
known="advapi32 clbcatq combase comdlg32 coml2 difxapi gdi32 gdiplus imagehlp imm32 kernel32 msctf
msvcrt normaliz nsi ole32 oleaut32 psapi rpcrt4 sechost setupapi shcore shell32 shlwapi user32
wldap32 ws2_32 ntdll"
imports=$(awk '/DLL Name:/ {print tolower($3)}' <<<"$headers" | sort -u)
echo "   imported at start: $(tr '\n' ' ' <<<"$imports")"
unknown=""
for dll in $imports; do
  # API sets are resolved by the loader itself, never searched for as files.
  [[ $dll == api-ms-win-* || $dll == ext-ms-* ]] && continue
  grep -qw "${dll%.dll}" <<<"$known" || unknown+=" $dll"
done
[ -z "$unknown" ] || echo "   not known DLLs:$unknown"
check "imports: only KnownDLLs" test -z "$unknown"
check "imports: the table was read" test -n "$imports"

echo "== $failures check(s) failed"
[ "$failures" -eq 0 ]
