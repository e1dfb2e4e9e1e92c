# Shared by the repository checks: a throwaway signing key, a loopback web server, and apt with a
# private source list and state. Sourced, not run; needs fail() and $repo_work, a directory that
# apt's _apt user may enter (0755) for the server's log and apt's private state.

# make_signing_key GNUPGHOME NAME: a new passphrase-less RSA key; prints its fingerprint. RSA, not
# EdDSA: the rpm of older RPM distributions verifies no other kind.
make_signing_key() {
  local home=$1 name=$2
  mkdir -p -m 0700 "$home"
  GNUPGHOME="$home" gpg --batch --quiet --passphrase '' \
    --quick-gen-key "$name <repo-test@kaldo.invalid>" rsa3072 sign never 2>/dev/null ||
    fail "gpg could not make the key $name"
  GNUPGHOME="$home" gpg --batch --no-auto-check-trustdb --with-colons --list-keys "$name" | awk -F: '$1 == "fpr" { print $10; exit }'
}

# serve_directory DIR: serves DIR on a free loopback port; sets $repo_server_pid and $repo_url.
serve_directory() {
  local dir=$1 log="$repo_work/http-server.log" i
  /usr/bin/python3 -u -m http.server --bind 127.0.0.1 --directory "$dir" 0 >"$log" 2>&1 &
  repo_server_pid=$!
  for i in $(seq 100); do
    repo_url=$(sed -n 's|^Serving HTTP on 127\.0\.0\.1 port \([0-9]*\) .*|http://127.0.0.1:\1|p' "$log")
    [ -n "$repo_url" ] && return
    kill -0 "$repo_server_pid" 2>/dev/null || fail "the web server did not start: $(cat "$log")"
    sleep 0.1
  done
  fail "the web server did not start in time: $(cat "$log")"
}

stop_server() {
  if [ -n "${repo_server_pid:-}" ]; then
    kill "$repo_server_pid" 2>/dev/null || true
    wait "$repo_server_pid" 2>/dev/null || true
    repo_server_pid=""
  fi
}

apt_runs=0
# apt_private SOURCES_FILE: sets $apt_opts, the apt-get/apt-cache options that read only that
# source (.sources or .list) and keep lists, cache and marks in a fresh private directory; the
# dpkg database is the machine's own.
apt_private() {
  local dir="$repo_work/apt-$((++apt_runs))"
  mkdir -p "$dir/sources.list.d" "$dir/state" "$dir/cache"
  cp "$1" "$dir/sources.list.d/"
  apt_opts=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$dir/sources.list.d"
    -o "Dir::State=$dir/state" -o "Dir::State::status=/var/lib/dpkg/status" -o "Dir::Cache=$dir/cache"
    -o "Acquire::Languages=none" -o "DPkg::Lock::Timeout=600")
}
apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -q "${apt_opts[@]}" "$@"; }
candidate() { apt-cache "${apt_opts[@]}" policy "$1" | sed -n 's/^ *Candidate: //p'; }
