#!/usr/bin/env bash
# libzetPinDialog exports exactly its 23 entry points (debugInfo under its C++ name) and its
# 9 globals, has its soname, and needs neither libZETP11 nor pcsc-lite.
#   usage: check_exports.sh LIBZETPINDIALOG.so
set -u
lib=$1
expected="initTranslation initPkcsPinDialog zetLogin zetInitPIN zetVerifyError zetVerifyFailedError
zetVerifyFailedErrorWithNum zetSetPIN zetShowError zetSetPukPIN zetSelectCont zetSetPinError
zetShowGen zetCloseGen zetGetGlobWindow zetGetAdminUsage zetLoginCleanup zetInitCleanup
zetVerifyDataInit zetVerifyDataDestruct zetVerifyDataCopy zetCancelDialog _Z9debugInfoPKc
m_VerifyPinSig m_VerifyPin3Des m_InitPin m_InitPinSig m_ChangePin m_UnlockPin m_pGenDialog
m_iLastSlotId globWindow"
rc=0
want=$(tr ' ' '\n' <<<"$expected" | sed '/^$/d' | sort)
[ "$(wc -l <<<"$want")" -eq 32 ] || { echo "the list holds $(wc -l <<<"$want") names"; rc=1; }
have=$(nm -D --defined-only "$lib" | awk '{print $NF}' | sort) || { echo "nm failed"; exit 1; }
if [ "$want" != "$have" ]; then
  echo "exports differ (< expected, > exported):"
  diff <(echo "$want") <(echo "$have")
  rc=1
fi
functions=$(nm -D --defined-only "$lib" | awk '$2 == "T"' | wc -l)
globals=$(nm -D --defined-only "$lib" | awk '$2 == "B" || $2 == "D"' | wc -l)
[ "$functions" -eq 23 ] || { echo "functions exported: $functions"; rc=1; }
[ "$globals" -eq 9 ] || { echo "globals exported: $globals"; rc=1; }
soname=$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = "libzetPinDialog.so.1" ] || { echo "soname: '$soname'"; rc=1; }
if ldd "$lib" | grep -i -E 'libZETP11|pcsclite'; then
  echo "the library needs the token library or pcsc-lite"
  rc=1
fi
readelf -d "$lib" | grep -E 'NEEDED' | grep -q 'libQt6Widgets' || { echo "no Qt 6 Widgets"; rc=1; }
echo "exports: $functions functions, $globals globals; soname $soname"
exit $rc
