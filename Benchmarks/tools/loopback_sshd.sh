# Sourced by the remote benchmarks: a private sshd on 127.0.0.1 with keys made
# for the run, a client configuration naming it "bench" (VESK_SSH_CONFIG), and
# a forced command that gives every session the home "$work/home", so that
# nothing lands in the real one. Needs $work (a fresh folder); sets $sshd_pid.
# stop_loopback_sshd ends it.

start_loopback_sshd() {
  mkdir -p /run/sshd "$work/home"
  ssh-keygen -q -t ed25519 -N '' -f "$work/host_key"
  ssh-keygen -q -t ed25519 -N '' -f "$work/client_key"
  cp "$work/client_key.pub" "$work/authorized_keys"
  local port
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat > "$work/session" <<SESSION
#!/bin/sh
HOME='$work/home'
export HOME
cd "\$HOME" || exit 1
exec /bin/sh -c "\$SSH_ORIGINAL_COMMAND"
SESSION
  chmod 755 "$work/session"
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
ForceCommand $work/session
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
}

stop_loopback_sshd() {
  [[ -n ${sshd_pid:-} ]] && kill "$sshd_pid" 2>/dev/null || true
}
