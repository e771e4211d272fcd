#!/usr/bin/env bash
# Runs every peer CRDT benchmark and prints its figures, each line prefixed
# with the peer name, e.g. `yjs trace.apply 1238.0 ms`.
#
# Environment:
#   TRACE_FILE     editing trace (default: <repo>/../shared/bench-data/automerge-paper.json.gz)
#   TRACE_LIMIT    apply only the first N trace edits (default: all)
#   CHAT_MESSAGES  number of chat messages (default: 100000)
#   PEERS          space-separated subset of: yjs automerge diamond-types loro
#   WORKLOADS      space-separated subset of: trace chat
#   LOAD_RUNS      fresh processes the chat is loaded in, figures their medians (default: 3)
#
# A peer that fails prints `<peer> error <message>` on stderr; the run goes on.
# Exits non-zero if any peer failed.

set -u
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../../.." && pwd)"
cd "$here"

trace_file="${TRACE_FILE:-$repo/../shared/bench-data/automerge-paper.json.gz}"
peers="${PEERS:-yjs automerge diamond-types loro}"
workloads="${WORKLOADS:-trace chat}"

if ! command -v node >/dev/null 2>&1; then
  echo "run-peers: node is not installed" >&2
  exit 1
fi

if [ ! -d node_modules ]; then
  npm_log="$(mktemp)"
  if ! npm ci --silent --no-audit --no-fund >/dev/null 2>"$npm_log"; then
    echo "run-peers: npm ci failed:" >&2
    cat "$npm_log" >&2
    rm -f "$npm_log"
    exit 1
  fi
  rm -f "$npm_log"
fi

trace_args=(trace "$trace_file")
[ -n "${TRACE_LIMIT:-}" ] && trace_args+=(--limit "$TRACE_LIMIT")
chat_args=(chat)
[ -n "${CHAT_MESSAGES:-}" ] && chat_args+=(--messages "$CHAT_MESSAGES")

failed=0
errfile="$(mktemp)"
trap 'rm -f "$errfile"' EXIT

# run_one PEER ARGS... : runs one peer workload, prefixing its result lines.
run_one() {
  local peer="$1"
  shift
  if [ ! -f "$here/$peer.mjs" ]; then
    echo "$peer error no such peer script: $peer.mjs" >&2
    failed=1
    return
  fi
  node --expose-gc "$here/$peer.mjs" "$@" 2>"$errfile" | sed -u "s/^/$peer /"
  local status="${PIPESTATUS[0]}"
  if [ "$status" -ne 0 ]; then
    local msg
    # The scripts end a failure with a one-line message; an uncaught crash
    # ends with node's version line instead, so take its first Error line.
    msg="$(grep -E '^[A-Za-z]*Error\b' "$errfile" | head -n 1)"
    [ -n "$msg" ] || msg="$(grep -v '^[[:space:]]*$' "$errfile" | tail -n 1)"
    echo "$peer error ${msg:-exit status $status}" >&2
    failed=1
  fi
}

for peer in $peers; do
  for w in $workloads; do
    case "$w" in
      trace) run_one "$peer" "${trace_args[@]}" ;;
      chat)
        # diamond-types holds plain text only: no chat workload.
        [ "$peer" = diamond-types ] && continue
        run_one "$peer" "${chat_args[@]}"
        ;;
      *) echo "run-peers: unknown workload $w" >&2; failed=1 ;;
    esac
  done
done

exit "$failed"
