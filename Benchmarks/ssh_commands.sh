#!/usr/bin/env bash
# 1,000 sequential `true` commands over one master connection to a local sshd:
# ours through RemoteConnection::run, the peer as `ssh -S socket host true`
# from a shell loop over its own master, in the same run against the same server.
set -euo pipefail
source "$(dirname "$0")/lib.sh"
count=${1:-1000}

work=$(mktemp -d /tmp/vesk-bench-ssh.XXXXXX)
sshd_pid=""
peer_master=""
cleanup() {
  [[ -n $peer_master ]] && ssh -F "$work/ssh_config" -S "$work/s-peer" -O exit bench >/dev/null 2>&1 || true
  [[ -n $sshd_pid ]] && kill "$sshd_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p /run/sshd "$work/home"
ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
ssh-keygen -q -t ed25519 -N '' -f "$work/client_key"
cp "$work/client_key.pub" "$work/authorized_keys"
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
cat > "$work/sshd_config" <<CONFIG
Port $port
ListenAddress 127.0.0.1
HostKey $work/host_key
PidFile none
StrictModes no
AuthorizedKeysFile $work/authorized_keys
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
PermitRootLogin prohibit-password
MaxSessions 10
PrintMotd no
PrintLastLog no
SetEnv SHLVL=1
CONFIG
cat > "$work/ssh_config" <<CONFIG
Host bench
  HostName 127.0.0.1
  Port $port
  User $(id -un)
  IdentityFile $work/client_key
  IdentitiesOnly yes
  IdentityAgent none
  UserKnownHostsFile $work/known_hosts
  GlobalKnownHostsFile /dev/null
  StrictHostKeyChecking yes
CONFIG
echo "[127.0.0.1]:$port $(cat "$work/host_key.pub")" > "$work/known_hosts"

/usr/sbin/sshd -D -e -f "$work/sshd_config" 2>"$work/sshd.log" &
sshd_pid=$!
for _ in $(seq 200); do grep -q "Server listening" "$work/sshd.log" && break; sleep 0.05; done

export VESK_SSH_CONFIG="$work/ssh_config"
ours=""
for _ in 1 2 3; do
  t=$("$bin/ssh_commands" "$count" bench "$work/s-ours" "$work/mirror")
  ours=$(awk -v t="$t" -v b="$ours" 'BEGIN { if (b == "" || t < b) b = t; printf "%.4f", b }')
done

ssh -F "$work/ssh_config" -M -N -S "$work/s-peer" -o ControlPersist=no -o BatchMode=yes bench </dev/null &
peer_master=$!
for _ in $(seq 200); do ssh -F "$work/ssh_config" -S "$work/s-peer" -O check bench 2>/dev/null && break; sleep 0.05; done
loop='i=0; while [ "$i" -lt "$1" ]; do ssh -F "$2" -S "$3" bench true || exit 1; i=$((i + 1)); done'
peer=$(best_seconds sh -c "$loop" sh "$count" "$work/ssh_config" "$work/s-peer")
report ssh_commands "$ours" "ssh -S" "$peer"
