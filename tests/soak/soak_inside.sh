#!/usr/bin/env bash
# The soak inside scripts/with-vtoken (two tokens plugged, VTOKEN_IDS and VTOKEN_SOCKET set):
#   soak_inside.sh SECONDS PROCESSES THREADS WORK_DIR BIN_DIR STATE_DIR
# Starts the worker processes (and keydesk when there is a display), unplugs and replugs a token every
# few seconds, kills a worker now and then and starts another in its place, and watches that every
# worker makes progress. At the end: every result code must be a documented one, what the surviving
# workers kept on the tokens must read back, the token images must be consistent, keydesk must still
# run, and nothing of the library may be left in the system once every process has ended.
set -uo pipefail
seconds=$1 processes=$2 threads=$3 work=$4 bin=$5 state=$6
# A worker whose progress line does not move for this long is stalled: its threads' stacks are shown.
stall_seconds=30
mkdir -p "$work/journals"
status=0
declare -A pids outs last_ops last_move dumped

dump_stacks() {
    local pid=$1 why=$2
    [[ -n "${dumped[$pid]:-}" ]] && return
    dumped[$pid]=1
    echo "soak: process $pid $why; the stacks of its threads:"
    if command -v gdb >/dev/null; then
        gdb -p "$pid" -batch -ex "thread apply all bt" 2>&1 | grep -E "^(Thread|#)" | head -200
    else
        echo "soak: (gdb is not installed)"
    fi
}

start_worker() {
    # A process started late (in place of a killed one) works only for the time the soak has left.
    local slot=$1 left=$((end - SECONDS)) tag="$1.$RANDOM"
    ((left > 1)) || left=1
    outs[$slot]="$work/w$tag.out"
    "$bin/keycore-soak-worker" "$left" "$threads" "$work/journals" >"${outs[$slot]}" 2>>"$work/errors" &
    pids[$slot]=$!
    last_ops[$slot]=""
    last_move[$slot]=$SECONDS
}

last_progress() { grep "^progress" "$1" 2>/dev/null | tail -n 1; }

# Every worker's progress line must move; a worker that says a thread of it stalled is shown too.
watch_workers() {
    local slot pid line ops
    for slot in "${!pids[@]}"; do
        pid=${pids[$slot]}
        kill -0 "$pid" 2>/dev/null || continue
        line=$(last_progress "${outs[$slot]}")
        ops=${line#*ops=}; ops=${ops%% *}
        if [[ "$ops" != "${last_ops[$slot]}" ]]; then
            last_ops[$slot]=$ops
            last_move[$slot]=$SECONDS
        elif ((SECONDS - last_move[$slot] >= stall_seconds)); then
            dump_stacks "$pid" "made no progress for $stall_seconds s"
            status=1
        fi
        if grep -q "soak worker $pid: .*stalled" "$work/errors" 2>/dev/null; then
            dump_stacks "$pid" "has a stalled thread"
            status=1
        fi
    done
}

keydesk_pid=""
if [[ -n "${DISPLAY:-}" && -x "$bin/keydesk" ]]; then
    LANG=en_US.UTF-8 "$bin/keydesk" >"$work/keydesk.log" 2>&1 &
    keydesk_pid=$!
fi

end=$((SECONDS + seconds))
for ((i = 0; i < processes; i++)); do start_worker $i; done
read -r -a ids <<<"$VTOKEN_IDS"
unplugs=0 kills=0
next_kill=$((SECONDS + 5 + RANDOM % 20))
while ((SECONDS < end - 2)); do
    sleep 2
    # A token leaves and comes back (as the same token: same serial, a new device path).
    victim=$((RANDOM % ${#ids[@]}))
    read -r _ kind _ serial < <("$bin/vtoken" list | awk -v id="${ids[$victim]}" '$1 == id')
    if [[ -n "$serial" && -n "$kind" ]]; then
        "$bin/vtoken" unplug "${ids[$victim]}" >/dev/null
        sleep 0.3
        ids[$victim]=$("$bin/vtoken" plug --kind "$kind" --serial "$serial" | awk '{print $1; exit}')
        unplugs=$((unplugs + 1))
    fi
    # Now and then a process dies without warning and another one starts.
    if ((SECONDS >= next_kill)); then
        slot=$((RANDOM % processes))
        kill -9 "${pids[$slot]}" 2>/dev/null && kills=$((kills + 1))
        wait "${pids[$slot]}" 2>/dev/null
        start_worker "$slot"
        next_kill=$((SECONDS + 5 + RANDOM % 20))
    fi
    watch_workers
done

# Every process ends on its own once its time is up; one that does not within a minute is stalled.
for slot in "${!pids[@]}"; do
    for ((waited = 0; waited < 60; waited++)); do
        kill -0 "${pids[$slot]}" 2>/dev/null || break
        sleep 1
    done
    if kill -0 "${pids[$slot]}" 2>/dev/null; then
        dump_stacks "${pids[$slot]}" "did not end when its time was up"
        kill -9 "${pids[$slot]}"
        status=1
    fi
    wait "${pids[$slot]}" || status=1
done

# The results a call may give while tokens come and go: SKF device removed, invalid handle (a handle
# of a token that went), file or application not found on a token that came back, not logged in after
# a replug, no such key (a key of a token that lost its power); PKCS#11 device removed, token not
# present, session handle invalid, session closed, device error, user not logged in.
allowed_skf="^(a000023|a000005|a000031|a00002e|a00002d|a00001b)$"
allowed_p11="^(32|e0|b3|b0|30|101)$"
# What another process may remove or make meanwhile (the leftovers of killed workers, the SM2 container
# and its key): an object gone (PKCS#11); a file gone or made already, a container without its key
# yet (SKF).
allowed_p11_shared="^(32|e0|b3|b0|30|101|82)$"
# A private object read without the login (lost to a replug) is a general error.
allowed_p11_private="^(32|e0|b3|b0|30|101|5)$"
allowed_skf_shared="^(a000023|a000005|a000031|a00002e|a00002d|a00001b|a00002f|a00000d)$"
total=0 wrong=0
declare -A codes calls slowest
for out in "$work"/w*.out; do
    line=$(last_progress "$out")
    [[ -z "$line" ]] && continue
    ops=${line#*ops=}; ops=${ops%% *}; total=$((total + ops))
    bad=${line#*wrong=}; bad=${bad%% *}; wrong=$((wrong + bad))
    list=${line#*codes=}; list=${list%% calls=*}
    IFS=, read -r -a entries <<<"$list"
    for entry in "${entries[@]}"; do
        [[ -z "$entry" ]] && continue
        codes[${entry%%:*}]=$(( ${codes[${entry%%:*}]:-0} + ${entry##*:} ))
    done
    list=${line#*calls=}
    IFS=, read -r -a entries <<<"$list"
    for entry in "${entries[@]}"; do
        [[ -z "$entry" ]] && continue
        IFS=: read -r call count micros <<<"$entry"
        calls[$call]=$(( ${calls[$call]:-0} + count ))
        ((micros > ${slowest[$call]:-0})) && slowest[$call]=$micros
    done
done
echo "soak: $seconds s, $processes processes x $threads threads, two tokens"
echo "soak: $total operations, $wrong wrong results, $unplugs unplug/replug cycles, $kills processes killed"
echo "soak: operations by call (count, slowest):"
for call in $(printf "%s\n" "${!calls[@]}" | sort); do
    printf "soak:   %-28s %8d  %6d ms\n" "$call" "${calls[$call]}" $((slowest[$call] / 1000))
done
worst=$(for call in "${!slowest[@]}"; do echo "${slowest[$call]} $call"; done | sort -n | tail -n 1)
[[ -n "$worst" ]] && echo "soak: slowest operation: ${worst#* } took $(( ${worst%% *} / 1000 )) ms"
for key in $(printf "%s\n" "${!codes[@]}" | sort); do
    call=${key%%=*} value=${key##*=}
    case "$call" in
        SKF_*.shared) pattern=$allowed_skf_shared ;;
        SKF_*) pattern=$allowed_skf ;;
        *.shared) pattern=$allowed_p11_shared ;;
        *.private) pattern=$allowed_p11_private ;;
        *) pattern=$allowed_p11 ;;
    esac
    if [[ "$value" =~ $pattern ]]; then note=""; else note="  <- not one of the codes for a pulled token"; status=1; fi
    echo "soak: $call 0x$value x ${codes[$key]}$note"
done
((wrong == 0)) || status=1
((total > 0)) || { echo "soak: no operation was done"; status=1; }
if [[ -s "$work/errors" ]]; then echo "soak: workers said:"; sort "$work/errors" | uniq -c | head -20; fi

# What the processes that ran to their end kept on the tokens reads back (both tokens are plugged).
shopt -s nullglob
journals=("$work"/journals/*)
if ((${#journals[@]} == 0)); then
    echo "soak: no process ran to its end"; status=1
else
    "$bin/keycore-soak-worker" --verify "${journals[@]}" || status=1
fi
if [[ -n "$keydesk_pid" ]]; then
    if kill -0 "$keydesk_pid" 2>/dev/null; then
        echo "soak: keydesk ran throughout"
        kill "$keydesk_pid"; wait "$keydesk_pid" 2>/dev/null
    else
        wait "$keydesk_pid"; echo "soak: keydesk ended during the soak (status $?):"; tail -n 20 "$work/keydesk.log"
        status=1
    fi
fi
"$bin/vtoken" check --state "$state" | sed 's/^/soak: token /' || status=1
left=$(ipcs -s | grep -c "^0x" || true)
segments=$(ipcs -m | grep -c "^0x" || true)
# keydesk's show pipe stays by design (a second start finds the first through it); the library's go.
fifos=$(find /tmp -maxdepth 2 -type p ! -name Orvex5100gm-SKFMgr 2>/dev/null | wc -l)
echo "soak: left in the system: $left semaphores (3 are the fixed meeting points), $segments segments, $fifos FIFOs"
((left <= 3 && segments == 0 && fifos == 0)) || { find /tmp -maxdepth 2 -type p; ipcs -s -m; status=1; }
exit $status
