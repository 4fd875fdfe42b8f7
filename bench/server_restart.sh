#!/usr/bin/env bash
# How long a restart of the message-queue server interrupts recording.
#
#   FILEDOCK_BENCH_MYSQL_DSN=$(bash scripts/mariadb start build/mariadb-bench) \
#     bash bench/server_restart.sh build [ROUNDS] [LOAD_RATE]
#
# filedock (with its spool) records from norv-mq on loopback; norv-mq is
# killed with SIGKILL and started again on the same port DOWN seconds later
# (1 by default), ROUNDS times (3). After each start a probe instruction is
# sent every 100 ms (a norv-send each) until one is a row: the time from the
# start to that row is "recording again". With LOAD_RATE, norv-send sends
# that many instructions per second throughout, and the time from the start
# to its log's line about the reset of its connection is "source noticed".
# At the end: the instructions norv-send had acknowledged against the rows,
# and how many were recorded twice.
set -euo pipefail
build=$(cd "${1:?usage: server_restart.sh BUILD_DIR [ROUNDS] [LOAD_RATE]}" && pwd)
rounds=${2:-3}
load=${3:-0}
down=${DOWN:-1}
dsn=${FILEDOCK_BENCH_MYSQL_DSN:?set FILEDOCK_BENCH_MYSQL_DSN (see the usage)}
# root@tcp(host:port)/ -> the client's flags
user=${dsn%%@*}; user=${user%%:*}
hostport=$(sed 's/.*tcp(\(.*\)).*/\1/' <<<"$dsn")
mysql=(mariadb --no-defaults -u"$user" -h"${hostport%:*}" -P"${hostport#*:}")

work=$(mktemp -d /tmp/server_restart.XXXXXX)
db=server_restart_$$
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  "${mysql[@]}" -e "DROP DATABASE IF EXISTS $db" || true
  rm -rf "$work"
}
trap cleanup EXIT
"${mysql[@]}" -e "CREATE DATABASE $db"
rows() { "${mysql[@]}" -N "$db" -e "SELECT COUNT(*) FROM file_manager WHERE file_name LIKE '$1%'"; }
now() { date +%s.%N; }
since() { awk -v a="$(now)" -v b="$1" 'BEGIN { printf "%.2f", a - b }'; }

mqport=0  # norv-mq's choice at the first start, kept afterwards
start_mq() {
  "$build/tools/norv_mq/norv-mq" --addr "127.0.0.1:$mqport" --reset-key-file "$work/reset.key" \
    2>>"$work/mq.log" &
  mq=$!
  pids+=("$mq")
}
start_mq
for _ in $(seq 50); do grep -q 'listening on' "$work/mq.log" && break; sleep 0.1; done
mqport=$(grep -o 'listening on .*' "$work/mq.log" | head -1 | grep -o '[0-9]*$')
"$build/tools/consul_kv/consul-kv" --bind 127.0.0.1 --port 0 --data "$work/kv.json" >"$work/kv.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q '[0-9]$' "$work/kv.log" 2>/dev/null && break; sleep 0.1; done
kvport=$(grep -o '[0-9]\+$' "$work/kv.log" | head -1)
cat >"$work/cfg.yaml" <<YAML
name: filedock
mode: test
consul: {host: 127.0.0.1, port: $kvport}
db: {conn: "${dsn%/}/$db", drive_name: mysql}
logging: {path: $work/logs, prefix: app, errorFileSuffix: error.log, warnFileSuffix: warn.log, infoFileSuffix: info.log, level: info}
node: {host: 127.0.0.1, port: $mqport}
functions: [{name: recorder, dataTag: 16, mqType: 2}]
YAML
(cd "$work" && exec "$build/filedock/filedock" start --c cfg.yaml --spool "$work/spool" >fd.out 2>&1) &
fd=$!
pids+=("$fd")
for _ in $(seq 100); do
  "${mysql[@]}" "$db" -e "INSERT INTO dataset (dataset_id, dataset_name, category_id) VALUES (1,'d',1)" \
    2>/dev/null && break
  sleep 0.2
done
instr() { printf '{"command":10,"payload":{"datasetId":1,"fileName":"%s","fileSize":1,"fileMd5":"m"}}\n' "$1"; }
probe() {  # prefix, within (s): seconds until a probe under prefix is a row
  local t0 i
  t0=$(now)
  for ((i = 0; i < $2 * 10; ++i)); do
    instr "$1$i" | "$build/tools/norv_send/norv-send" --addr "127.0.0.1:$mqport" --tag 16 \
      --ack-timeout 3 >/dev/null 2>&1 &
    sleep 0.1
    if (($(rows "$1") > 0)); then since "$t0"; return; fi
  done
  echo "none within $2 s"
}
echo "recording before the restarts: $(probe before- 20) s"

sent=0
if ((load > 0)); then
  sent=$((load * (rounds * (down + 5) + 4)))
  for ((i = 0; i < sent; ++i)); do instr "load-$i"; done >"$work/load.txt"
  "$build/tools/norv_send/norv-send" --addr "127.0.0.1:$mqport" --tag 16 --rate "$load" \
    --ack-timeout 30 --file "$work/load.txt" >/dev/null 2>"$work/send.log" &
  sender=$!
  pids+=("$sender")
  sleep 2
fi
for ((round = 1; round <= rounds; ++round)); do
  kill -9 "$mq"
  wait "$mq" 2>/dev/null || true
  sleep "$down"
  resets=$(grep -c 'stateless reset' "$work/send.log" 2>/dev/null || true)
  start_mq
  t0=$(now)
  line="round $round: recording again $(probe "probe-$round-" 20) s after norv-mq came back"
  if ((load > 0)); then
    # The source's first line about a reset after this start.
    at=$(grep 'stateless reset' "$work/send.log" | sed -n "$((resets + 1))p" | cut -c1-23 || true)
    if [[ -n $at ]]; then
      line+=", source noticed $(awk -v a="$(date -d "$at" +%s.%N)" -v b="$t0" 'BEGIN { printf "%.2f", a - b }') s after"
    fi
  fi
  echo "$line"
  sleep 3
done
if ((load > 0)); then
  wait "$sender" || echo "norv-send: exit status $?"
  sleep 3
  echo "norv-send: $(tail -1 "$work/send.log")"
  echo "load rows: $(rows load-) of $sent"
fi
echo "recorded twice: $("${mysql[@]}" -N "$db" -e "SELECT COUNT(*) - COUNT(DISTINCT file_name) FROM file_manager")"
kill -TERM "$fd"
wait "$fd" || true
