#!/usr/bin/env bash
# SSH with a key that never leaves the token: the pair is made on the token by pkcs11-tool,
# ssh-keygen -D prints its public key for authorized_keys, and a private sshd on loopback lets
# `ssh -I MODULE` in, and ssh through ssh-agent after `ssh-add -s MODULE`; the PIN comes from an
# askpass program. A wrong PIN fails quickly and cleanly, and leaves the agent without the key.
source "$(dirname "$0")/scenario_lib.sh"

step "a key pair on the token; ssh-keygen -D reads its public key"
token_key 01 ssh-key user
must keys.log ssh-keygen -D "$MODULE"
expect_in keys.log '^ssh-rsa AAAA' "ssh-keygen -D printed no RSA key"
[[ $(grep -c '^ssh-' keys.log) = 1 ]] || { cat keys.log; fail "ssh-keygen -D should list exactly the one key"; }
# The key it printed is the token's public key.
ssh-keygen -i -m PKCS8 -f user.pem >user.pub || fail "cannot convert the token's public key"
[[ $(cut -d' ' -f2 user.pub) = $(grep '^ssh-rsa' keys.log | cut -d' ' -f2) ]] ||
    fail "ssh-keygen -D printed another key than the token's"
grep '^ssh-rsa' keys.log >authorized_keys

step "a private sshd on 127.0.0.1"
ssh-keygen -q -t ed25519 -N '' -f host_key || fail "cannot make a host key"
port=$(free_port)
mkdir -p /run/sshd && chmod 755 /run/sshd
cat >sshd_config <<CONF
ListenAddress 127.0.0.1:$port
HostKey $WORK/host_key
PidFile none
AuthorizedKeysFile $WORK/authorized_keys
StrictModes no
UsePAM no
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
AllowUsers $(id -un)
LogLevel VERBOSE
CONF
sshd=$(command -v sshd) || fail "sshd is missing (Debian package openssh-server)"
must sshd-check.log env -u LD_PRELOAD -u LD_LIBRARY_PATH "$sshd" -t -f "$WORK/sshd_config"
# sshd never reaches the token, so it runs without the libusb replacement (which, in a sanitizer
# build, brings the sanitizer runtime, whose system calls sshd's sandbox refuses).
serve sshd.log env -u LD_PRELOAD -u LD_LIBRARY_PATH "$sshd" -D -e -f "$WORK/sshd_config"
wait_listening "$port" "$SERVER_PID" sshd.log

# The client: no configuration file, no other identity, the token's PIN from askpass.
printf '#!/bin/sh\necho %s\n' "$PIN" >askpass-good && chmod +x askpass-good
printf '#!/bin/sh\necho 87654321\n' >askpass-wrong && chmod +x askpass-wrong
ssh_to_server() {
    local askpass=$1
    shift
    env SSH_ASKPASS="$WORK/$askpass" SSH_ASKPASS_REQUIRE=force DISPLAY=none \
        timeout -k 5 "$LIMIT" ssh ${SSH_DEBUG:-} -F none -p "$port" -I "$MODULE" \
        -o IdentityAgent=none \
        -o UserKnownHostsFile="$WORK/known_hosts" -o StrictHostKeyChecking=accept-new \
        -o PreferredAuthentications=publickey -o ConnectTimeout=10 \
        "$(id -un)@127.0.0.1" "$@" </dev/null
}

step "ssh -I logs in with the token key and runs a command"
ssh_to_server askpass-good 'echo "ran as $(id -un) on the server: $((6 * 7))"' >good.out 2>good.err ||
    { cat good.err sshd.log; fail "ssh with the token key failed"; }
expect_in good.out "^ran as $(id -un) on the server: 42\$"
# The server accepted that key and no other.
fingerprint=$(ssh-keygen -lf user.pub | awk '{print $2}')
grep -F "Accepted publickey for $(id -un) from 127.0.0.1" sshd.log | grep -Fq "RSA $fingerprint" ||
    { cat sshd.log; fail "sshd did not accept the token key ($fingerprint)"; }

step "a wrong PIN fails cleanly"
start=$SECONDS
status=0
ssh_to_server askpass-wrong 'echo should-not-run' >wrong.out 2>wrong.err || status=$?
[[ $status != 0 ]] || { cat wrong.out wrong.err; fail "ssh with a wrong PIN succeeded"; }
[[ $status != 124 && $status != 137 ]] || fail "ssh with a wrong PIN hung until the time limit"
expect_not_in wrong.out should-not-run
expect_in wrong.err 'PIN incorrect' "the module did not answer the wrong PIN with CKR_PIN_INCORRECT"
expect_in wrong.err 'Permission denied' "ssh with a wrong PIN did not end at the server's refusal"
echo "ssh with a wrong PIN ended with status $status after $((SECONDS - start)) s"

step "the good PIN still works afterwards (the wrong one cost a try, nothing more)"
ssh_to_server askpass-good 'echo again' >again.out 2>again.err || { cat again.err; fail "ssh after a wrong PIN failed"; }
expect_in again.out '^again$'
step "through ssh-agent: ssh-add -s loads the token key with the PIN, ssh uses the agent"
# ssh-agent is installed set-group-id, so the dynamic loader would drop LD_PRELOAD (the virtual
# tokens) for it and its PKCS#11 helper; a plain copy keeps it. -P allows our module's path.
cp "$(command -v ssh-agent)" ./ssh-agent || fail "cannot copy ssh-agent"
agent_socket="$WORK/agent.sock"
serve agent.log ./ssh-agent -D -a "$agent_socket" -P "$(dirname "$MODULE")/*"
for _ in $(seq 1 100); do [[ -S "$agent_socket" ]] && break; sleep 0.05; done
[[ -S "$agent_socket" ]] || { cat agent.log; fail "ssh-agent did not start"; }
agent_env=(env SSH_AUTH_SOCK="$agent_socket" SSH_ASKPASS_REQUIRE=force DISPLAY=none)
status=0
run add-wrong.log "${agent_env[@]}" SSH_ASKPASS="$WORK/askpass-wrong" ssh-add -s "$MODULE" </dev/null || status=$?
[[ $status != 0 && $status != 124 ]] || { cat add-wrong.log; fail "ssh-add -s with a wrong PIN: status $status"; }
run list-empty.log "${agent_env[@]}" ssh-add -L
expect_not_in list-empty.log '^ssh-rsa' "the agent holds a key after a wrong PIN"
must add.log "${agent_env[@]}" SSH_ASKPASS="$WORK/askpass-good" ssh-add -s "$MODULE" </dev/null
must list.log "${agent_env[@]}" ssh-add -L
[[ $(grep '^ssh-rsa' list.log | cut -d' ' -f2) = $(cut -d' ' -f2 user.pub) ]] ||
    { cat list.log; fail "the agent does not hold the token key"; }
# ssh with no module of its own: the agent signs (through the token).
must agent-ssh.log "${agent_env[@]}" SSH_ASKPASS=/bin/false ssh -F none -p "$port" \
    -o IdentityAgent="$agent_socket" -o UserKnownHostsFile="$WORK/known_hosts" \
    -o PreferredAuthentications=publickey -o ConnectTimeout=10 \
    "$(id -un)@127.0.0.1" 'echo via the agent' </dev/null
expect_in agent-ssh.log '^via the agent$'
must remove.log "${agent_env[@]}" ssh-add -e "$MODULE"
run list-after.log "${agent_env[@]}" ssh-add -L
expect_not_in list-after.log '^ssh-rsa' "the agent still holds the token key after ssh-add -e"
echo "PASS"
