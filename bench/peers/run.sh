#!/usr/bin/env bash
# Benchmark against peer download tools, run by hand (never by ctest or CI):
#
#     bench/peers/run.sh [S1] [S2] [S3] [S4] [S5]   (all five when none is named)
#
# nginx on 127.0.0.1 serves generated files; aria2c, axel and curl fetch them beside
# quillo-bench-fetch, each timed with /usr/bin/time and checked with sha256sum, RUNS times
# (default 3); the medians are printed at the end. Request and connection counts come from
# the server's access log, so that many short ranges cannot pass for speed, and so do each
# run's tail (the time its last 5 % of bytes took, estimated from when each response ran) and
# the protocols its requests used (h1, h2, h3, with the number of requests when they mix).
# The server's own CPU seconds are shown beside the client's.
#
#   S1  1 GiB, 4 MiB/s per connection, 16 connections: wall / ideal (16 s), CPU s per GiB.
#   S2  1 GiB, a third of the connections at 256 KiB/s, the rest at 8 MiB/s: wall, tail.
#   S3  4 GiB unthrottled from the page cache, to a disk folder and to /dev/shm, at 1 and 16
#       connections, beside curl -o /dev/null (the network alone) and cp (the write alone).
# Ours runs twice where connections matter: adaptive (the default: four connections that grow
# with the measured gain) and --fixed (all connections from the start); aria2c runs twice too,
# the second time with --checksum, so that it hashes the file as ours always does. S3 also
# times sha256sum of the file alone, the cost to add to curl's for a fair comparison.
#   S4  S1's file killed with SIGKILL at 5, 8 and 11 s of running and resumed: bytes fetched
#       again, file correct.
#   S5  512 MiB over HTTPS from caddy on loopback (its internal CA, trusted by each client's
#       own option for this run only), unthrottled: S5-h3 from a server that advertises HTTP/3
#       (caddy's default), S5-h2 from one that offers HTTP/1.1 and HTTP/2 only. Ours at 1 and
#       16 connections (adaptive and --fixed), aria2c -x16 (HTTP/1.1), Debian's curl (HTTP/2)
#       and, from the HTTP/3 server, the curl program of our libcurl build with --http3-only.
#
# Environment: RUNS, BENCH_DIR (work folder on disk, default /var/tmp/quillo-bench), PORT
# (default 18080; PORT+1 is the unthrottled server, PORT+2 and PORT+3 caddy's HTTPS with and
# without HTTP/3, PORT+4 its unused plain HTTP), FETCH (our program, default the default
# preset's build), CURL_H3 (curl with HTTP/3, default the one scripts/setup built).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/../.." && pwd)
runs=${RUNS:-3}
work=${BENCH_DIR:-/var/tmp/quillo-bench}
port=${PORT:-18080}
fast_port=$((port + 1))
h3_port=$((port + 2))
h2_port=$((port + 3))
caddy_http_port=$((port + 4))
fetch=${FETCH:-$repo/build/default/bench/quillo-bench-fetch}
scenarios=("$@")
((${#scenarios[@]})) || scenarios=(S1 S2 S3 S4 S5)
# The curl program built beside our libcurl (scripts/setup.d/10-curl, cmake/curl.cmake).
curl_h3=${CURL_H3:-${XDG_CACHE_HOME:-$HOME/.cache}/brastow-downloader/curl-8.14.1-h3-r4/bin/curl}

# Tools of the benchmark only; the build and the tests need none of them (but caddy).
bench_packages=(nginx-light aria2 axel curl time coreutils caddy jq)
missing=()
for pkg in "${bench_packages[@]}"; do
    [[ "$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)" == "install ok installed" ]] ||
        missing+=("$pkg")
done
if ((${#missing[@]})); then
    sudo=""
    [[ $(id -u) -eq 0 ]] || sudo="sudo"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
        "${missing[@]}"
fi
[[ -x "$fetch" ]] || { echo "run.sh: build quillo-bench-fetch first ($fetch)" >&2; exit 1; }

mkdir -p "$work/files" "$work/tmp" "$work/out"
results="$work/results.tsv"
: >"$results"

make_file() {  # name, MiB
    local path="$work/files/$1"
    if [[ ! -f "$path" || $(stat -c %s "$path") -ne $(($2 * 1024 * 1024)) ]]; then
        echo "generating $1 ($2 MiB)"
        head -c $(($2 * 1024 * 1024)) /dev/urandom >"$path.tmp"
        mv "$path.tmp" "$path"
    fi
    # Written beside and moved into place: a run stopped during the hash must not leave an
    # empty digest that every later run would take as the file's.
    if [[ ! -s "$path.sha256" || ! "$path.sha256" -nt "$path" ]]; then
        sha256sum "$path" | cut -d' ' -f1 >"$path.sha256.tmp"
        mv "$path.sha256.tmp" "$path.sha256"
    fi
    cat "$path" >/dev/null  # warm the page cache
}

nginx_pid=""
caddy_pid=""
stop_servers() {
    local pid
    for pid in "$nginx_pid" "$caddy_pid"; do
        if [[ -n "$pid" ]]; then
            kill "$pid" 2>/dev/null || true
            wait "$pid" 2>/dev/null || true
        fi
    done
    nginx_pid=""
    caddy_pid=""
}
trap stop_servers EXIT

# The access log that log_line and log_figures read, one line per request in nginx's "bench"
# format; S5 switches it to caddy's log, turned into the same format.
access_log="$work/access.log"
caddy_json=""
# The processes whose CPU time counts as the server's (nginx's workers are their children).
server_pids=""

start_nginx() {
    sed -e "s|@DIR@|$work|g" -e "s|@PORT@|$port|g" -e "s|@FAST_PORT@|$fast_port|g" \
        "$here/nginx.conf" >"$work/nginx.conf"
    : >"$work/access.log"
    nginx -p "$work" -c "$work/nginx.conf" &
    nginx_pid=$!
    server_pids=$nginx_pid
    for _ in $(seq 100); do
        curl -s -o /dev/null "http://127.0.0.1:$fast_port/fast/" && return 0
        sleep 0.1
    done
    echo "run.sh: nginx did not start (see $work/error.log)" >&2
    exit 1
}

# caddy's JSON log lines as nginx's: end, duration, connection (the client's address and
# port: one per TCP connection or QUIC connection), requests (unknown), status, bytes, URI,
# range, user agent, protocol.
refresh_log() {
    [[ -n "$caddy_json" ]] || return 0
    jq -r 'select(.request != null) | [.ts, .duration,
            (.request.remote_ip + ":" + .request.remote_port), "-", .status, .size,
            ("\"" + .request.uri + "\""), ("\"" + ((.request.headers.Range // [""])[0]) + "\""),
            ("\"" + ((.request.headers["User-Agent"] // [""])[0]) + "\""), .request.proto]
           | map(tostring) | join(" ")' "$caddy_json" >"$access_log"
}

# Reads the access-log lines from line $1 on and prints: requests, connections, body bytes,
# the tail (seconds the last 5 % of the bytes took) and the protocols. Each response's bytes
# are spread evenly over its own run time, which is what a rate-limited answer does.
log_figures() {
    refresh_log
    tail -n +"$1" "$access_log" | awk '
        {
            end = $1; took = $2; bytes = $6
            if (!($3 in seen)) { seen[$3] = 1; conns++ }
            proto = $NF == "HTTP/3.0" ? "h3" : $NF ~ /^HTTP\/2/ ? "h2" : "h1"
            if (!(proto in protos)) order[++kinds] = proto
            protos[proto]++
            n++; total += bytes
            s[n] = end - took; e[n] = end; b[n] = bytes
            if (end > last) last = end
        }
        END {
            if (n == 0) { print 0, 0, 0, 0, "-"; exit }
            # Bisect the time at which 95 % of the bytes had been sent.
            lo = last; for (i = 1; i <= n; i++) if (s[i] < lo) lo = s[i]
            hi = last; want = 0.95 * total
            for (k = 0; k < 60; k++) {
                t = (lo + hi) / 2; sent = 0
                for (i = 1; i <= n; i++) {
                    if (t >= e[i]) sent += b[i]
                    else if (t > s[i]) sent += b[i] * (t - s[i]) / (e[i] - s[i])
                }
                if (sent < want) lo = t; else hi = t
            }
            # The protocols in the order first seen; with counts only when they mix.
            used = order[1]
            if (kinds > 1) {
                used = order[1] ":" protos[order[1]]
                for (k = 2; k <= kinds; k++) used = used "+" order[k] ":" protos[order[k]]
            }
            # %d is 32 bits in some awks; byte counts of large files are not.
            printf "%d %d %.0f %.2f %s\n", n, conns, total, last - hi, used
        }'
}

log_line() {
    refresh_log
    echo $(($(wc -l <"$access_log") + 1))
}

# CPU time of the server processes so far, in clock ticks.
server_ticks() {
    local pid total=0 ticks
    for pid in $server_pids $(for p in $server_pids; do pgrep -P "$p" || true; done); do
        ticks=$(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null || echo 0)
        total=$((total + ticks))
    done
    echo "$total"
}

# record scenario client run wall user sys maxrss file source from [server-cpu-s]
record() {
    local scenario=$1 client=$2 run=$3 wall=$4 user=$5 sys=$6 rss=$7 file=$8 source=$9 from=${10}
    local server_cpu=${11:--}
    local sum ok
    sum=$(sha256sum "$file" 2>/dev/null | cut -d' ' -f1 || true)
    ok=bad
    [[ "$sum" == "$(cat "$work/files/$source.sha256")" ]] && ok=ok
    [[ "$file" == /dev/null ]] && ok=-
    local requests conns bytes tail_s protocols
    read -r requests conns bytes tail_s protocols < <(log_figures "$from")
    local gib cpu_per_gib
    gib=$(awk -v b="$(stat -c %s "$work/files/$source")" 'BEGIN { print b / 1073741824 }')
    cpu_per_gib=$(awk -v u="$user" -v s="$sys" -v g="$gib" 'BEGIN { printf "%.2f", (u + s) / g }')
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$scenario" "$client" \
        "$run" "$wall" "$cpu_per_gib" "$rss" "$requests" "$conns" "$bytes" "$tail_s" "$ok" \
        "$user+$sys" "$server_cpu" "$protocols" | tee -a "$results"
}

# timed scenario client run source output-file -- command...
timed() {
    local scenario=$1 client=$2 run=$3 source=$4 file=$5
    shift 6
    local from ticks
    from=$(log_line)
    ticks=$(server_ticks)
    /usr/bin/time -f '%e %U %S %M' -o "$work/time.txt" "$@" >"$work/out/last.log" 2>&1 ||
        echo "  ($client exited with an error, see $work/out/last.log)" >&2
    ticks=$(($(server_ticks) - ticks))
    local wall user sys rss
    read -r wall user sys rss < <(tail -n 1 "$work/time.txt")
    record "$scenario" "$client" "$run" "$wall" "$user" "$sys" "$rss" "$file" "$source" "$from" \
        "$(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" 'BEGIN { printf "%.2f", t / hz }')"
    [[ "$file" == /dev/null ]] || rm -rf "$(dirname "$file")"
}

fresh_dir() {  # base
    local dir="$1/quillo-bench-$RANDOM$RANDOM"
    rm -rf "$dir"
    mkdir -p "$dir"
    echo "$dir"
}

peer_round() {  # scenario source url dest-base conns
    local scenario=$1 source=$2 url=$3 base=$4 conns=$5 run=$6 dir
    dir=$(fresh_dir "$base")
    timed "$scenario" "ours-$conns" "$run" "$source" "$dir/$source" -- \
        "$fetch" "$url" "$dir" --store "$dir.db" --workers "$conns"
    rm -f "$dir.db"
    # The same with a fixed plan: all connections from the start instead of the adaptive
    # count's four that grow with the measured gain.
    dir=$(fresh_dir "$base")
    timed "$scenario" "ours-fixed-$conns" "$run" "$source" "$dir/$source" -- \
        "$fetch" "$url" "$dir" --store "$dir.db" --workers "$conns" --fixed
    rm -f "$dir.db"
    # Both aria2c runs differ only in the digest check, so that the pair measures just that.
    local -a aria2c=(aria2c -x"$conns" -s"$conns" -k1M -o "$source" --allow-overwrite=true
        --auto-file-renaming=false --summary-interval=0 --console-log-level=warn)
    dir=$(fresh_dir "$base")
    timed "$scenario" "aria2c-$conns" "$run" "$source" "$dir/$source" -- \
        "${aria2c[@]}" -d "$dir" "$url"
    # The same with the digest checked, which makes aria2c hash the file as ours always does.
    dir=$(fresh_dir "$base")
    timed "$scenario" "aria2c-sha-$conns" "$run" "$source" "$dir/$source" -- \
        "${aria2c[@]}" -d "$dir" --checksum=sha-256="$(cat "$work/files/$source.sha256")" "$url"
}

# S1 and S2 differ only in the location that sets the connections' rates.
throttled_scenario() {
    local name=$1 location=$2
    make_file 1g.bin 1024
    for run in $(seq "$runs"); do
        peer_round "$name" 1g.bin "http://127.0.0.1:$port/$location/1g.bin" "$work" 16 "$run"
        local dir
        dir=$(fresh_dir "$work")
        timed "$name" axel-16 "$run" 1g.bin "$dir/1g.bin" -- \
            axel -n 16 -q -o "$dir/1g.bin" "http://127.0.0.1:$port/$location/1g.bin"
    done
}

scenario_s1() { throttled_scenario S1 even; }
scenario_s2() { throttled_scenario S2 mixed; }

scenario_s3() {
    make_file 4g.bin 4096
    local url="http://127.0.0.1:$fast_port/fast/4g.bin" run dir
    for run in $(seq "$runs"); do
        timed S3 curl-null "$run" 4g.bin /dev/null -- curl -s -o /dev/null "$url"
        # What hashing the file costs by itself (from the page cache), to add to curl's CPU.
        timed S3 sha256sum "$run" 4g.bin /dev/null -- sha256sum "$work/files/4g.bin"
        for target in "$work" /dev/shm; do
            local where=disk
            [[ "$target" == /dev/shm ]] && where=shm
            dir=$(fresh_dir "$target")
            timed "S3-$where" copy "$run" 4g.bin "$dir/4g.bin" -- cp "$work/files/4g.bin" "$dir/"
            dir=$(fresh_dir "$target")
            timed "S3-$where" curl-1 "$run" 4g.bin "$dir/4g.bin" -- curl -s -o "$dir/4g.bin" "$url"
            for conns in 1 16; do
                peer_round "S3-$where" 4g.bin "$url" "$target" "$conns" "$run"
            done
        done
    done
}

# kill_round client run -- command...: runs the command, kills it with SIGKILL at 5, 8 and
# 11 s of running (3 s after each restart), runs it to the end, and records the bytes that
# were sent more than once.
kill_round() {
    local client=$1 run=$2 file=$3
    shift 4
    local from started pid
    from=$(log_line)
    started=$(date +%s.%N)
    for wait_s in 5 3 3; do
        "$@" >>"$work/out/kill.log" 2>&1 &
        pid=$!
        sleep "$wait_s"
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    "$@" >>"$work/out/kill.log" 2>&1 || echo "  ($client failed its last run)" >&2
    local wall
    wall=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
    record S4 "$client" "$run" "$wall" 0 0 0 "$file" 1g.bin "$from"
    local sent size
    sent=$(tail -n +"$from" "$access_log" | awk '{ t += $6 } END { printf "%.0f", t }')
    size=$(stat -c %s "$work/files/1g.bin")
    printf 'S4\t%s\t%s\tfetched again: %s MiB\n' "$client" "$run" \
        "$(awk -v a="$sent" -v b="$size" 'BEGIN { printf "%.1f", (a - b) / 1048576 }')" |
        tee -a "$work/refetch.txt"
    rm -rf "$(dirname "$file")"
}

scenario_s4() {
    make_file 1g.bin 1024
    local url="http://127.0.0.1:$port/even/1g.bin" run dir
    : >"$work/refetch.txt"
    for run in $(seq "$runs"); do
        dir=$(fresh_dir "$work")
        kill_round ours-fixed-16 "$run" "$dir/1g.bin" -- \
            "$fetch" "$url" "$dir" --store "$dir.db" --workers 16 --fixed
        rm -f "$dir.db"
        dir=$(fresh_dir "$work")
        kill_round aria2c-16 "$run" "$dir/1g.bin" -- \
            aria2c -c -x16 -s16 -k1M --auto-save-interval=1 -d "$dir" -o 1g.bin \
            --auto-file-renaming=false --summary-interval=0 --console-log-level=warn "$url"
        dir=$(fresh_dir "$work")
        kill_round axel-16 "$run" "$dir/1g.bin" -- axel -n 16 -q -o "$dir/1g.bin" "$url"
    done
}

# caddy serving the files folder over HTTPS on two ports, both with a certificate of its own
# internal CA: h3_port offers HTTP/1.1, HTTP/2 and HTTP/3 and advertises HTTP/3 (Alt-Svc);
# h2_port offers HTTP/1.1 and HTTP/2 only. Its CA and state live under the work folder, never
# in a system store; the clients trust its root by their own options.
caddy_root=""
start_caddy() {
    local home="$work/caddy"
    mkdir -p "$home"
    caddy_json="$work/caddy.json"
    : >"$caddy_json"
    cat >"$home/Caddyfile" <<EOF
{
	admin off
	skip_install_trust
	local_certs
	# aria2c sends no server name for "localhost".
	default_sni localhost
	auto_https disable_redirects
	http_port $caddy_http_port
	servers 127.0.0.1:$h3_port {
		protocols h1 h2 h3
	}
	servers 127.0.0.1:$h2_port {
		protocols h1 h2
	}
}
https://localhost:$h3_port, https://localhost:$h2_port {
	bind 127.0.0.1 [::1]
	tls internal
	log {
		output file $caddy_json
		format json
	}
	root * $work/files
	file_server
}
EOF
    HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
        caddy run --config "$home/Caddyfile" --adapter caddyfile >"$work/caddy.log" 2>&1 &
    caddy_pid=$!
    caddy_root="$home/data/caddy/pki/authorities/local/root.crt"
    # caddy listens before its certificate is issued; a verified answer on both ports says
    # that it serves.
    for _ in $(seq 100); do
        if [[ -f "$caddy_root" ]] &&
            curl -s -o /dev/null --cacert "$caddy_root" "https://localhost:$h3_port/" &&
            curl -s -o /dev/null --cacert "$caddy_root" "https://localhost:$h2_port/"; then
            return 0
        fi
        sleep 0.1
    done
    echo "run.sh: caddy did not start (see $work/caddy.log)" >&2
    exit 1
}

scenario_s5() {
    make_file 512m.bin 512
    [[ -n "$caddy_pid" ]] || start_caddy
    local saved_log=$access_log saved_pids=$server_pids
    access_log="$work/caddy-access.log"
    server_pids=$caddy_pid
    local have_h3=yes run server url name dir
    if ! [[ -x "$curl_h3" ]] || ! "$curl_h3" -V | grep -q HTTP3; then
        have_h3=""
        echo "run.sh: no curl with HTTP/3 at $curl_h3 (run scripts/setup); S5 goes without it" >&2
    fi
    for run in $(seq "$runs"); do
        for server in h3 h2; do
            name=S5-$server
            url="https://localhost:$h3_port/512m.bin"
            [[ $server == h2 ]] && url="https://localhost:$h2_port/512m.bin"
            dir=$(fresh_dir "$work")
            timed "$name" ours-1 "$run" 512m.bin "$dir/512m.bin" -- \
                "$fetch" "$url" "$dir" --store "$dir.db" --workers 1 --ca-file "$caddy_root"
            rm -f "$dir.db"
            dir=$(fresh_dir "$work")
            timed "$name" ours-16 "$run" 512m.bin "$dir/512m.bin" -- \
                "$fetch" "$url" "$dir" --store "$dir.db" --workers 16 --ca-file "$caddy_root"
            rm -f "$dir.db"
            dir=$(fresh_dir "$work")
            timed "$name" ours-fixed-16 "$run" 512m.bin "$dir/512m.bin" -- \
                "$fetch" "$url" "$dir" --store "$dir.db" --workers 16 --fixed \
                --ca-file "$caddy_root"
            rm -f "$dir.db"
            dir=$(fresh_dir "$work")
            timed "$name" aria2c-16 "$run" 512m.bin "$dir/512m.bin" -- \
                aria2c -x16 -s16 -k1M -d "$dir" -o 512m.bin --allow-overwrite=true \
                --auto-file-renaming=false --summary-interval=0 --console-log-level=warn \
                --ca-certificate="$caddy_root" "$url"
            dir=$(fresh_dir "$work")
            timed "$name" curl "$run" 512m.bin "$dir/512m.bin" -- \
                curl -s --cacert "$caddy_root" -o "$dir/512m.bin" "$url"
            if [[ $server == h3 && -n "$have_h3" ]]; then
                dir=$(fresh_dir "$work")
                timed "$name" curl-h3 "$run" 512m.bin "$dir/512m.bin" -- \
                    "$curl_h3" -s --http3-only --cacert "$caddy_root" -o "$dir/512m.bin" "$url"
            fi
        done
    done
    access_log=$saved_log
    server_pids=$saved_pids
}

start_nginx
for s in "${scenarios[@]}"; do
    case "$s" in
        S1) scenario_s1 ;;
        S2) scenario_s2 ;;
        S3) scenario_s3 ;;
        S4) scenario_s4 ;;
        S5) scenario_s5 ;;
        *) echo "run.sh: unknown scenario $s" >&2; exit 2 ;;
    esac
done

echo
echo "Medians over $runs runs (wall s, client CPU s/GiB, client peak resident MB, server CPU s,"
echo "requests, connections, body bytes sent, tail s of the last 5 %; the protocols and file"
echo "checks of every run):"
printf 'scenario\tclient\twall\tcpu/GiB\trss MB\tsrv cpu\trequests\tconns\tbytes\ttail\tprotocols\tfiles\n'
sort -t$'\t' -k1,1 -k2,2 "$results" | awk -F'\t' '
    function median(list,    n, a, i, j, t) {
        n = split(list, a, " ")
        for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) {
            t = a[i]; a[i] = a[j]; a[j] = t
        }
        return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    {
        key = $1 "\t" $2
        if (!(key in wall)) order[++keys] = key
        wall[key] = wall[key] " " $4; cpu[key] = cpu[key] " " $5; rss[key] = rss[key] " " $6
        req[key] = req[key] " " $7; con[key] = con[key] " " $8; tl[key] = tl[key] " " $10
        sent[key] = sent[key] " " $9
        srv[key] = srv[key] " " $13
        oks[key] = oks[key] $11 " "
        if (index(" " used[key] " ", " " $14 " ") == 0)
            used[key] = used[key] (used[key] == "" ? "" : " ") $14
    }
    END {
        for (k = 1; k <= keys; k++) {
            key = order[k]
            printf "%s\t%s\t%s\t%.1f\t%s\t%s\t%s\t%.0f\t%s\t%s\t%s\n", key, median(wall[key]),
                median(cpu[key]), median(rss[key]) / 1024, median(srv[key]), median(req[key]),
                median(con[key]), median(sent[key]), median(tl[key]), used[key], oks[key]
        }
    }'
if [[ -s "$work/refetch.txt" ]]; then cat "$work/refetch.txt"; fi
