# shellcheck shell=bash disable=SC2034 # its variables are for the scripts that source it
# The plumbing that the scripts share (scripts/demo, scripts/check-package, the benchmarks).
# Sourced, never run, after `set -euo pipefail`:
#     root=$(cd "$(dirname "$0")/.." && pwd)
#     . "$root/scripts/lib.sh"
#
#   fail TEXT...               "NAME: TEXT" on standard error (NAME: the script's), exit 1
#   private_network_prefix     sets private_network to a command prefix that runs its command
#                              in a network namespace of its own, with only a loopback interface,
#                              up; fails (status 1) where none can be had
#   port_in_use PORT           succeeds when a program holds PORT on 127.0.0.1 or ::1, where
#                              binarysend connects, and sets port_holders to what says so
#   server_start NAME LOG COMMAND [ARGUMENT...]
#                              starts a server in the background: sets server_pid
#   server_wait_listening [--count N] [--timeout SECONDS] [--prefix TEXT]
#                              waits for its listening line(s): sets listening_urls and
#                              listening_ports; or tells why not and fails (status 1)
#   server_stop                stops it with SIGTERM: sets server_status
# One server at a time; server_stop belongs in the script's EXIT trap.

lib_name=$(basename "$0")

fail() {
    echo "$lib_name: $*" >&2
    exit 1
}

# Sets private_network to the command prefix (unshare -n as root, unshare -r -n through a user
# namespace otherwise, then the loopback interface brought up) that runs a command in a new
# network namespace, where it meets no program of the host's on any port:
#     "${private_network[@]}" COMMAND [ARGUMENT...]
# Fails, leaving private_network empty, where unshare or ip is missing or no namespace is
# allowed.
private_network=()
private_network_prefix() {
    private_network=()
    command -v unshare >/dev/null && command -v ip >/dev/null || return 1
    local arguments=(-n)
    [ "$(id -u)" = 0 ] || arguments=(-r -n)
    unshare "${arguments[@]}" true 2>/dev/null || return 1
    # shellcheck disable=SC2016 # expanded by the shell inside the namespace
    private_network=(unshare "${arguments[@]}" -- sh -c 'ip link set lo up || {
        echo "$0: cannot bring up the loopback interface in the new network namespace" >&2
        exit 1
    }
    exec "$@"' "$lib_name")
}

# Succeeds when a program holds PORT on 127.0.0.1 or ::1, listening there or on every address
# of its family, and sets port_holders to what says so (ss's lines, with the program where ss
# may name it; or the addresses that took a connection). Asks ss(8) where it works; otherwise
# tries to connect to both addresses.
port_holders=
port_in_use() {
    local port=$1
    port_holders=
    if command -v ss >/dev/null && ss -Hltn >/dev/null 2>&1; then
        port_holders=$({ ss -Hltnp 2>/dev/null || ss -Hltn; } | awk -v port="$port" '
            { address = $4; sub(/%[^:]*:/, ":", address) } # 127.0.0.1%lo:1977
            address ~ ("^(127[.]0[.]0[.]1|[[]::1[]]|0[.]0[.]0[.]0|[*]|[[]::[]]|[[]::ffff:127[.]0[.]0[.]1[]]):" port "$")')
    else
        local host
        for host in 127.0.0.1 ::1; do
            if (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; then
                port_holders+="${port_holders:+$'\n'}a program on $host port $port accepted a connection"
            fi
        done
    fi
    [ -n "$port_holders" ]
}

# Starts COMMAND in the background, its standard input from /dev/null and its standard output
# and error into LOG (emptied first). Sets server_pid, server_name (NAME, for messages and for
# the listening line) and server_log.
server_pid=
server_name=
server_log=
server_start() {
    [ -z "$server_pid" ] || fail "server_start: $server_name (pid $server_pid) is still running"
    server_name=$1
    server_log=$2
    shift 2
    : >"$server_log"
    "$@" </dev/null >"$server_log" 2>&1 &
    server_pid=$!
}

# Waits until the server's log holds COUNT listening lines (default 1): lines that begin with
# TEXT (default "NAME: listening on ws://"), then HOST:PORT (an IPv6 HOST in brackets), then
# nothing or a space and a remark in parentheses, as in
#     localclient: listening on ws://127.0.0.1:1977
#     localclient: listening on ws://[::1]:1977 (endpoint 2, address 9f3c...)
# TEXT must end in "listening on " and the scheme, if any. Sets listening_urls (what follows
# "listening on ": ws://127.0.0.1:1977) and listening_ports (1977) from the first COUNT lines.
# When the server exits first, or SECONDS (default 10) pass, it says so with the server's last
# lines, and fails; a server that exited has been waited for (server_pid is empty then).
listening_urls=()
listening_ports=()
# shellcheck disable=SC2120 # its options are optional
server_wait_listening() {
    local count=1 seconds=10 prefix="$server_name: listening on ws://"
    while [ $# -gt 0 ]; do
        case $1 in
        --count) count=$2; shift 2 ;;
        --timeout) seconds=$2; shift 2 ;;
        --prefix) prefix=$2; shift 2 ;;
        *) fail "server_wait_listening: unknown argument '$1'" ;;
        esac
    done
    [ -n "$server_pid" ] || fail "server_wait_listening: no server was started"
    local quoted pattern lines line url polls=0 exited=0 status=0
    # TEXT taken literally: each character that is special in a pattern in brackets, ^ escaped.
    quoted=$(printf '%s' "$prefix" | sed 's/[].[*+?(){}|$\\]/[&]/g; s/\^/\\^/g')
    pattern="^$quoted(\\[[0-9A-Fa-f:.]+\\]|[^][ :/]+):([0-9]+)( \\(.*\\))?\$"
    listening_urls=()
    listening_ports=()
    while :; do
        lines=$(grep -E -- "$pattern" "$server_log" | head -n "$count") || true
        if [ -n "$lines" ] && [ "$(printf '%s\n' "$lines" | wc -l)" -ge "$count" ]; then
            while IFS= read -r line; do
                url=${line#"${prefix%%listening on *}listening on "}
                url=${url%% *}
                listening_urls+=("$url")
                listening_ports+=("${url##*:}")
            done <<<"$lines"
            return 0
        fi
        # Read the log once more after the server has gone: its last line may be the one.
        [ "$exited" = 0 ] || break
        if ! kill -0 "$server_pid" 2>/dev/null; then
            exited=1
            continue
        fi
        [ $polls -lt $((seconds * 20)) ] || break
        sleep 0.05
        polls=$((polls + 1))
    done
    local wanted="its listening line ('${prefix}HOST:PORT')"
    [ "$count" = 1 ] || wanted="$count listening lines ('${prefix}HOST:PORT')"
    if [ "$exited" = 1 ]; then
        wait "$server_pid" || status=$?
        server_pid=
        echo "$lib_name: $server_name exited with status $status before it printed $wanted." \
            "Its last lines:" >&2
    else
        echo "$lib_name: $server_name did not print $wanted within $seconds s. Its last lines:" >&2
    fi
    if [ -s "$server_log" ]; then
        tail -n 20 "$server_log" | sed 's/^/    /' >&2
    else
        echo "    (nothing)" >&2
    fi
    return 1
}

# Stops the server with SIGTERM and waits for it, at most 10 s; one that is still there then is
# killed (SIGKILL), its child processes first (a server run under a wrapper such as
# bench_measure), the server itself a second later if it has not gone by then. Sets
# server_status to its exit status (empty when no server was running).
server_status=
server_stop() {
    local seconds=10 polls=0 child
    server_status=
    [ -n "$server_pid" ] || return 0
    kill -TERM "$server_pid" 2>/dev/null || true
    while kill -0 "$server_pid" 2>/dev/null && [ $polls -lt $((seconds * 20)) ]; do
        sleep 0.05
        polls=$((polls + 1))
    done
    if kill -0 "$server_pid" 2>/dev/null; then
        # shellcheck disable=SC2013 # the file holds process ids separated by spaces
        for child in $(cat /proc/"$server_pid"/task/*/children 2>/dev/null); do
            kill -KILL "$child" 2>/dev/null || true
        done
        polls=0
        while kill -0 "$server_pid" 2>/dev/null && [ $polls -lt 20 ]; do
            sleep 0.05
            polls=$((polls + 1))
        done
        kill -KILL "$server_pid" 2>/dev/null || true
        echo "$lib_name: $server_name ignored SIGTERM for $seconds s and was killed" >&2
    fi
    server_status=0
    wait "$server_pid" 2>/dev/null || server_status=$?
    server_pid=
}
