#!/usr/bin/env bash
# The reader API leaves libZETP11.so under its 25 plain names, and nothing of the card layer's
# C++ insides does.   usage: check_exports.sh LIBZETP11.so
set -u
lib=$1
names="ZETTalkListReaders ZETTalkCreateTalker ZETTalkCreateTalkerWithVC ZETTalkCreateTalker2
ZETTalkCreateTalker3 ZETTalkDestroyTalker ZETTalkOpenReader ZETTalkOpenReader2 ZETTalkReopenReader
ZETTalkResetReader ZETTalkCloseReader ZETTalkDisconnectAndResetReader ZETTalkGetATR
ZETTalkWaitForCardEvent ZETTalkGetCardStatus ZETTalkSetReaderAsDisconnected ZETTalkGetPCSCCardHandle
ZETTalkGetPCSCCardContext ZETTalkIsInVCMode ZETTalkSetLogBuffer ZETTalkRetrieveLogBufferContents
ZETTalkTransmit ZETTalkSetMaxTransmitLength ZETTalkBeginTransaction ZETTalkEndTransaction"
defined=$(nm -D --defined-only "$lib" | awk '{print $NF}') || { echo "nm failed on $lib"; exit 1; }
rc=0
count=0
for n in $names; do
  count=$((count + 1))
  if ! grep -qx "$n" <<<"$defined"; then echo "missing export: $n"; rc=1; fi
done
[ "$count" -eq 25 ] || { echo "the list holds $count names"; rc=1; }
extra=$(grep '^ZETTalk' <<<"$defined" | grep -vxF -f <(tr ' ' '\n' <<<"$names" | sed '/^$/d'))
if [ -n "$extra" ]; then echo "unexpected ZETTalk exports: $extra"; rc=1; fi
# Mangled symbols of the card layer (its namespace, classes and PC/SC wrappers) must stay inside.
leaked=$(grep '^_Z' <<<"$defined" | c++filt | grep -E 'NIMBALib|PcscTalker|NIMBASM|Apdu|zetSCard|PcscApi|ApduTrace' || true)
if [ -n "$leaked" ]; then echo "internal symbols exported:"; echo "$leaked"; rc=1; fi
others=$(grep -c '^_Z' <<<"$defined" || true)
echo "ZETTalk exports: $count checked; mangled symbols exported in total: $others"
exit $rc
