#!/usr/bin/env bash
# demo.sh BUILD_DIR: a simulated NIMBA card behind a private pcscd, shown with independent
# PC/SC clients (our small libpcsclite client and OpenSC's opensc-tool), then driven by
# libZETP11 itself through its exported functions (zet-demo); last, an initialised token card
# used through libZETP11's PKCS#11 interface by real applications (pkcs11-tool, PyKCS11). The transport code is taken from
# ZET_DEMO_TRANSPORT_CODE (default: the simulated card's factory code) and never shown.
# Every run starts from a fresh factory card, so each run shows the same steps and a run with a
# wrong code leaves nothing behind (no spent tries, no blocked key). ZET_DEMO_IMAGE=FILE keeps the
# card in FILE across runs instead (its objects, and its tries counters too).
set -u
BUILD=${1:?usage: demo.sh BUILD_DIR}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SIM=$BUILD/tests/cardsim/nimba-cardsim
TOOL=$BUILD/tests/cardsim/cardsim-pcsc
DEMO=$BUILD/tests/demo/zet-demo
LIB=$BUILD/p11/libZETP11.so
for f in "$SIM" "$TOOL" "$DEMO" "$LIB"; do
  [ -e "$f" ] || { echo "demo.sh: $f is missing (build with tests and the card layer)" >&2; exit 1; }
done
IMAGE=${ZET_DEMO_IMAGE:-}

if [ -z "${ZET_BENCH_DIR:-}" ]; then
  # Start the bench around this very script, with a factory card or the one kept in $IMAGE.
  CARD_ARGS=""
  [ -n "$IMAGE" ] && CARD_ARGS="--image $IMAGE --save"
  "$HERE/bench.sh" --sim "$SIM" --tool "$TOOL" --sim-args "$CARD_ARGS" -- "$0" "$@" || exit $?
  # Then an initialised token card for the PKCS#11 applications.
  exec "$HERE/bench.sh" --sim "$SIM" --tool "$TOOL" --sim-args "--token" -- \
    env ZET_DEMO_PART=pkcs11 "$0" "$@"
fi

if [ "${ZET_DEMO_PART:-}" = pkcs11 ]; then
  echo
  echo "== a PKCS#11 application: pkcs11-tool loads $LIB (an initialised token card in reader 00 00)"
  # ZET_CLIENT_PRELOAD: what a sanitizer build of the library needs preloaded into the clients.
  client() { LD_PRELOAD="${ZET_CLIENT_PRELOAD:-}" ASAN_OPTIONS=detect_leaks=0 "$@"; }
  client pkcs11-tool --module "$LIB" --show-info || exit 1
  client pkcs11-tool --module "$LIB" --list-slots || exit 1
  echo
  echo "== PyKCS11: library, slots, token, read-only and read-write sessions"
  client /usr/bin/python3 "$HERE/../api/pykcs11_sessions.py" "$LIB" || exit 1
  echo
  echo "== every step succeeded"
  exit 0
fi

AID="A0 00 00 01 64 4E 49 4D 42 41 00 01"
CODE=${ZET_DEMO_TRANSPORT_CODE:-9476}
CODE_HEX=$(printf '%s' "$CODE" | od -An -tx1 | tr -d '\n' | tr a-f A-F | sed 's/^ *//')
CODE_LEN=$(printf '%02X' ${#CODE})
echo "== readers seen by pcscd"
"$TOOL" list
echo
echo "== ATR, SELECT of the NIMBA applet, serial number (opensc-tool)"
if command -v opensc-tool >/dev/null; then
  opensc-tool --reader 0 --atr
  opensc-tool --reader 0 --send-apdu "00:A4:04:00:0C:${AID// /:}:00" --send-apdu 80:CB:01:14:00
fi
echo
echo "== a demo file of 600 bytes: created (after verifying the transport key), then read back whole"
echo "   through 61xx and GET RESPONSE"
DATA=$(for i in $(seq 0 249); do printf '%02X ' $(( (i * 7) & 255 )); done)
"$TOOL" send 0 "00 A4 04 00 0C $AID 00" "80 A4 08 00 04 3F 00 10 10" >"$ZET_BENCH_DIR/probe" 2>&1
if ! grep -q "^< 90 00" <(sed -n 4p "$ZET_BENCH_DIR/probe"); then
  "$TOOL" send 0 "80 A4 08 00 04 3F 00 00 01" "00 20 00 00 $CODE_LEN $CODE_HEX" \
    "00 E0 01 00 1D 62 1B 8A 01 04 83 02 10 10 80 02 02 58 84 04 44 45 4D 4F 86 08 00 00 00 00 00 00 00 00" \
    "00 D6 00 00 FA $DATA" "00 D6 00 FA FA $DATA" "00 D6 01 F4 64 ${DATA:0:300}" \
    "80 28 00 00 04 00 00 00 01" | cut -c1-110 | sed 's/^\(> 00 20 00 00 [0-9A-F][0-9A-F]\).*/\1 (transport code hidden)/'
  if [ -n "$IMAGE" ]; then
    echo "   (created; the card image $IMAGE keeps it for the next run)"
  fi
else
  echo "   (MF/1010 is there already: the card image $IMAGE kept it)"
fi
"$TOOL" send 0 "80 A4 08 00 04 3F 00 10 10" "00 B0 00 00 00" | cut -c1-110
echo
echo "== libZETP11 drives the card itself: zet-demo loads $LIB by path and calls its exported"
echo "   reader (ZETTalk...) and card-command (NIMBACard...) functions"
ZET_DEMO_TRANSPORT_CODE=$CODE "$DEMO" "$LIB"
