#!/usr/bin/env bash
# SSH with a key that never leaves the token: the pair is made on the token by pkcs11-tool,
# ssh-keygen -D prints its public key for authorized_keys, and a private sshd on loopback lets
# `ssh -I MODULE` in; the PIN comes from an askpass program. A wrong PIN fails quickly and cleanly.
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
must sshd-check.log "$sshd" -t -f "$WORK/sshd_config"
serve sshd.log "$sshd" -D -e -f "$WORK/sshd_config"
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
echo "PASS"
