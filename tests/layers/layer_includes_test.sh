#!/bin/sh
# layer_includes_test.sh COMPILER VIEWS_DIR SOURCE_DIR: for each layer, a header of its own or of a
# layer below must be found, and one of a layer above must not.
set -u
compiler=$1 views=$2 source=$3
status=0
probe() { # LAYER HEADER EXPECTED(ok|fails)
    out=$(printf '#include "%s"\n' "$2" | "$compiler" -std=c++17 -fsyntax-only -x c++ \
        -I"$views/$1" -I"$source/include" $(pkg-config --cflags p11-kit-1 libusb 2>/dev/null) - 2>&1)
    rc=$?
    if [ "$3" = ok ] && [ $rc -ne 0 ]; then
        echo "layer $1: $2 should be visible:"; echo "$out" | head -5; status=1
    elif [ "$3" = fails ] && [ $rc -eq 0 ]; then
        echo "layer $1: $2 of an upper layer compiled"; status=1
    fi
}
probe keycore_runtime runtime/thread.h ok
probe keycore_runtime device/token_base.h fails
probe keycore_crypto_sm crypto/sm/sm4.h ok
probe keycore_crypto_sm device/token_base.h fails
probe keycore_device device/token_base.h ok
probe keycore_device crypto/sm/sm2.h ok
probe keycore_device pkcs11/slot.h fails
probe keycore_device crypto/obj_rsakey.h fails
probe keycore_pkcs11 pkcs11/slot.h ok
probe keycore_pkcs11 crypto/obj_rsakey.h fails
probe keycore_pkcs11 skf/skf_frame.h fails
probe keycore_crypto crypto/obj_rsakey.h ok
probe keycore_crypto skf/skf_frame.h fails
probe keycore_skf skf/skf_frame.h ok
probe keycore_skf crypto/obj_rsakey.h fails
[ $status -eq 0 ] && echo "every layer sees its own headers and those below, and none above"
exit $status
