#!/usr/bin/env bash
# The `webclient` program's exit statuses and output, against a loopback
# server, plus the embedded demo (which covers verified HTTPS). usage: cli_test.sh PATH_TO_WEBCLIENT
set -uo pipefail
cli=$1
failures=0
server=""
dir=$(mktemp -d)
trap 'kill $server 2>/dev/null; rm -rf "$dir"' EXIT
out=$dir/out err=$dir/err
expect() {  # expect STATUS DESCRIPTION COMMAND...
  local want=$1 what=$2
  shift 2
  "$@" >"$out" 2>"$err"
  local got=$?
  if [ "$got" -ne "$want" ]; then
    echo "FAIL: $what: exit $got, expected $want"; cat "$err"; failures=$((failures + 1))
  fi
}
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
expect 64 "unknown command" "$cli" frobnicate
grep -q "unknown command 'frobnicate'" "$err" || fail "no usage message"
expect 64 "a URL without its verb" "$cli" "http://u:S3cretPw@127.0.0.1:1/?password=QwSecret"
expect 64 "a second URL" "$cli" get http://127.0.0.1:1/ "http://u:S3cretPw@127.0.0.1:1/?client_secret=QwSecret"
grep -q 'S3cretPw\|QwSecret' "$err" && fail "a usage error showed a URL's secrets"
expect 64 "missing URL" "$cli" get
expect 64 "data on a GET" "$cli" get -d x http://127.0.0.1:1/
expect 0 "help" "$cli" --help
expect 0 "verb help" "$cli" upload --help
# The backend's start keeps the program alive for seconds: its arguments
# must not show the URL's secrets meanwhile.
"$cli" get "http://u:S3cretPw@127.0.0.1:1/?password=QwSecret" >"$out" 2>"$err" &
pid=$!
sleep 1
grep -aq 'S3cretPw\|QwSecret' "/proc/$pid/cmdline" && fail "the URL's secrets show in the process list"
wait "$pid"
status=$?
[ "$status" -eq 2 ] || fail "refused connection: exit $status, expected 2"
grep -q "^error: " "$err" || fail "no libcurl error text"
expect 64 "a directory as the body" "$cli" post --data-file / http://127.0.0.1:1/
expect 64 "a field given twice" "$cli" upload -F a=1 -F a=2 -F f=@/etc/hostname http://127.0.0.1:1/
expect 64 "a cookie on a POST" "$cli" post -d x --cookie sid=1 http://127.0.0.1:1/
expect 64 "a URL without scheme" "$cli" get 127.0.0.1:1/
expect 64 "a bare scheme" "$cli" get http
printf 'a\0b' > "$dir/nul.bin"
expect 64 "a NUL in the body" "$cli" post --data-file "$dir/nul.bin" http://127.0.0.1:1/
expect 64 "an unknown option with a joined value" "$cli" get -uadmin:s3cret http://127.0.0.1:1/
grep -q s3cret "$err" && fail "a usage error printed the joined value"

printf 'hello' > "$dir/hello.txt"
printf 'other' > "$dir/other.txt"
head -c 1000000 /dev/zero > "$dir/big.bin"
# Files from the directory, and /whoami answers with the Authorization header.
python3 - "$dir" > "$dir/server.log" 2>&1 <<'PY' &
import functools, http.server, sys
class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path != "/whoami":
            return super().do_GET()
        body = (self.headers.get("Authorization") or "none").encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Handler, directory=sys.argv[1]))
print("port", server.server_port, flush=True)
server.serve_forever()
PY
server=$!
for _ in $(seq 100); do port=$(grep -o 'port [0-9]*' "$dir/server.log" | grep -o '[0-9]*'); [ -n "$port" ] && break; sleep 0.1; done
expect 0 "GET by name" "$cli" get "http://localhost:$port/hello.txt"
[ "$(cat "$out")" = "hello" ] || fail "body not on stdout"
expect 1 "404 by name" "$cli" get "http://localhost:$port/missing"
expect 2 "stdout on a full disk" sh -c '"$0" get "$1" > /dev/full' "$cli" "http://localhost:$port/hello.txt"
expect 2 "stdout closed early" bash -o pipefail -c '"$0" get "$1" | head -c1' "$cli" "http://localhost:$port/big.bin"
expect 0 "download" "$cli" download -o "$dir/copy.txt" "http://localhost:$port/hello.txt"
cmp -s "$dir/hello.txt" "$dir/copy.txt" || fail "downloaded file differs"
# A failed download leaves the file it would have replaced, and nothing else.
expect 1 "download of a missing file" "$cli" download -o "$dir/copy.txt" "http://localhost:$port/missing"
expect 2 "download refused" "$cli" download -o "$dir/copy.txt" http://localhost:1/
cmp -s "$dir/hello.txt" "$dir/copy.txt" || fail "a failed download replaced the file"
[ "$(ls -A "$dir" | grep -c copy)" -eq 1 ] || fail "a failed download left a temporary file"
# A successful download overwrites an existing file in place: its other links see it.
ln "$dir/copy.txt" "$dir/link.txt"
expect 0 "download over a linked file" "$cli" download -o "$dir/copy.txt" "http://localhost:$port/other.txt"
[ "$(cat "$dir/link.txt")" = "other" ] || fail "the file's other link kept the old content"
# A pipe behind /dev/stdout is written as it is; a long name fits.
expect 0 "download to a pipe" bash -o pipefail -c '"$0" download -o /dev/stdout "$1" | cat' "$cli" "http://localhost:$port/hello.txt"
[ "$(cat "$out")" = "hello" ] || fail "download to /dev/stdout"
long=$dir/$(printf 'n%.0s' $(seq 250))
expect 0 "download to a long name" "$cli" download -o "$long" "http://localhost:$port/hello.txt"
cmp -s "$dir/hello.txt" "$long" || fail "download to a long name"
# A file replaced whole keeps its group; a failed download says it kept nothing.
chgrp 65534 "$long" && chmod 0640 "$long"  # run as root, as CI does
expect 0 "download over a file of another group" "$cli" download -o "$long" "http://localhost:$port/other.txt"
[ "$(stat -c %g:%a "$long")" = "65534:640" ] || fail "the replaced file lost its group or mode"
expect 1 "download of a missing file, reported" "$cli" download -o "$long" "http://localhost:$port/missing"
grep -q "^download failed: received" "$err" || fail "a failed download was reported as downloaded"
expect 0 "download with credentials" "$cli" download -u admin:pw -o "$dir/who.txt" "http://localhost:$port/whoami"
[ "$(cat "$dir/who.txt")" = "Basic YWRtaW46cHc=" ] || fail "download -u sent no credentials"

# The device's CA file, when it can be loaded, is the program's own,
# with no shipped fallback that a failed download could put over it. /mnt is
# a scratch tmpfs in a private mount namespace here (where one can be made).
certs=/mnt/flash/system/third_party/tranvik/sync/certs
trust_status_beside() {  # trust_status_beside FILE: `trust status` with FILE as the device's CA file
  unshare -m sh -c 'mount -t tmpfs none /mnt && mkdir -p "$1" && cat > "$1/ca-bundle.pem" && "$0" trust status' \
    "$cli" "$certs" < "$1"
}
if [ "${cli#/mnt/}" = "$cli" ] && unshare -m sh -c 'mount -t tmpfs none /mnt' 2>/dev/null; then
  openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=device-ca -days 1 \
    -keyout "$dir/device.key" -out "$dir/device.pem" 2>/dev/null || fail "no test certificate"
  expect 0 "trust status beside a device CA file" trust_status_beside "$dir/device.pem"
  grep -q "^CA file (here): *$certs/ca-bundle.pem$" "$out" || fail "the device's CA file was not adopted"
  grep -q "^shipped fallback (here): *no longer used$" "$out" || fail "the shipped bundle stayed a fallback"
  # Cut short while written: its first certificate is whole, but TLS cannot load it.
  { cat "$dir/device.pem"; head -c 600 "$dir/device.pem"; } > "$dir/cut.pem"
  expect 0 "trust status beside a CA file cut short" trust_status_beside "$dir/cut.pem"
  grep -q "^shipped fallback (here): *allowed$" "$out" || fail "a CA file cut short was adopted"
  grep -q "cannot be loaded; not adopted" "$err" || fail "a CA file cut short was passed over silently"
else
  echo "skipped: the device CA file's adoption (no private mount namespace here)"
fi
expect 0 "demo" "$cli" demo
grep -q "demo finished: every step behaved as expected" "$out" || fail "demo"
echo "cli: $failures failure(s)"
[ "$failures" -eq 0 ]
