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

# serve_directory DIR [CERT KEY]: serves DIR on a free loopback port, over https with CERT and
# KEY if given; sets $repo_url. stop_server stops every server started so.
repo_server_pids=()
serve_directory() {
  local dir=$1 cert=${2:-} key=${3:-} log="$repo_work/http-server-${#repo_server_pids[@]}.log" i
  /usr/bin/python3 -u -c '
import functools, http.server, ssl, sys
directory, cert, key = sys.argv[1:4]
server = http.server.ThreadingHTTPServer(
    ("127.0.0.1", 0), functools.partial(http.server.SimpleHTTPRequestHandler, directory=directory))
scheme = "http"
if cert:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    scheme = "https"
print(f"Serving {scheme}://127.0.0.1:{server.server_address[1]}", flush=True)
server.serve_forever()' "$dir" "$cert" "$key" >"$log" 2>&1 &
  repo_server_pids+=($!)
  for i in $(seq 100); do
    repo_url=$(sed -n 's|^Serving \(https\{0,1\}://127\.0\.0\.1:[0-9]*\)$|\1|p' "$log")
    [ -n "$repo_url" ] && return
    kill -0 "${repo_server_pids[-1]}" 2>/dev/null || fail "the web server did not start: $(cat "$log")"
    sleep 0.1
  done
  fail "the web server did not start in time: $(cat "$log")"
}

stop_server() {
  local pid
  for pid in "${repo_server_pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  repo_server_pids=()
}

apt_runs=0
# apt_private SOURCES_FILE: sets $apt_opts, the apt-get/apt-cache options that read only that
# source (.sources or .list) and keep lists, cache and marks in a fresh private directory; the
# dpkg database is the machine's own. The dates (Valid-Until) are checked as on a client with
# apt's defaults, whatever the machine's own configuration says: one that reads frozen snapshots
# turns the checks off, and Check-Date=false would turn off Check-Valid-Until as well.
apt_private() {
  local dir="$repo_work/apt-$((++apt_runs))"
  mkdir -p "$dir/sources.list.d" "$dir/state" "$dir/cache"
  cp "$1" "$dir/sources.list.d/"
  apt_opts=(-o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$dir/sources.list.d"
    -o "Dir::State=$dir/state" -o "Dir::State::status=/var/lib/dpkg/status" -o "Dir::Cache=$dir/cache"
    -o "Acquire::Languages=none" -o "DPkg::Lock::Timeout=600"
    -o "Acquire::Check-Date=true" -o "Acquire::Check-Valid-Until=true")
}
apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -q "${apt_opts[@]}" "$@"; }
candidate() { apt-cache "${apt_opts[@]}" policy "$1" | sed -n 's/^ *Candidate: //p'; }
