# Shared by the scripts: stages that show what runs, one line each with its
# time, and keep the full output in a log. Source it.
#
#   stage [--show REGEX] NAME COMMAND [ARG...]
#
# runs COMMAND (a program or a shell function, with `set -e` in force) with
# its output in $KALVIX_LOGS/NAME.log. While it runs, a terminal shows its
# latest line (build steps, tests); elsewhere a line every 30 s tells it is
# still going. Then one line: "ok NAME  12.3 s", followed by the log's lines
# matching REGEX, if given (test summaries, skip reasons). On failure the
# log's last lines are shown and the calling script ends with status 1.
#
#   skip NAME REASON      one line for a stage that has nothing to do
#
# Also sets KALVIX_BUILD (the build root, build/ unless given) and keeps the
# compiler cache there: the module builds of the two interpreters share the
# device library's objects, and a fresh clone starts from nothing.

export KALVIX_BUILD=${KALVIX_BUILD:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build}
KALVIX_LOGS=${KALVIX_LOGS:-$KALVIX_BUILD/logs}
mkdir -p "$KALVIX_LOGS"
export CCACHE_DIR=${CCACHE_DIR:-$KALVIX_BUILD/ccache}

# For `stage --show`: the compiler's warnings, which a build keeps going past.
COMPILER_WARNINGS='^ *[^ ]+:[0-9]+:[0-9]+: warning: '

_tty=0
[ -t 2 ] && [ "${TERM:-dumb}" != dumb ] && _tty=1

_micros() { echo "${EPOCHREALTIME/./}"; }

_seconds_since() {  # start in microseconds -> "12.3 s" or "4m07s"
  local took=$(($(_micros) - $1))
  if [ "$took" -lt 60000000 ]; then
    printf '%d.%d s' $((took / 1000000)) $((took / 100000 % 10))
  else
    printf '%dm%02ds' $((took / 60000000)) $((took / 1000000 % 60))
  fi
}

# Copies its input to the log and shows progress on stderr.
_progress() {  # name, log
  local name=$1 log=$2 line shown last=$SECONDS width
  width=$(tput cols 2>/dev/null || echo 100)
  while IFS= read -r line || [ -n "$line" ]; do
    printf '%s\n' "$line" >>"$log"
    [ -n "${line//[[:space:]]/}" ] || continue
    if [ $_tty = 1 ]; then
      shown="   .. $name: ${line//$'\r'/}"
      printf '\r\033[K%s' "${shown:0:$((width - 1))}" >&2
    elif [ $((SECONDS - last)) -ge 30 ]; then
      last=$SECONDS
      shown="   .. $name: $line"
      printf '%s\n' "${shown:0:160}" >&2
    fi
  done
  [ $_tty = 0 ] || printf '\r\033[K' >&2
}

stage() {
  local show=""
  if [ "$1" = --show ]; then
    show=$2
    shift 2
  fi
  local name=$1
  shift
  local log
  log="$KALVIX_LOGS/$(printf '%s' "$name" | tr -cs 'A-Za-z0-9.' '-' | tr 'A-Z' 'a-z').log"
  local start rc=0
  start=$(_micros)
  : >"$log"
  # The command's own `set -e` stays in force (in an `if` or `||` it would
  # be off inside a shell function); the caller's is off only meanwhile.
  local errexit=$-
  set +e
  (
    set -e
    "$@"
  ) </dev/null 2>&1 | _progress "$name" "$log"
  rc=${PIPESTATUS[0]}
  [[ $errexit != *e* ]] || set -e
  if [ $rc != 0 ]; then
    printf 'FAIL %-40s %s (status %d)\n' "$name" "$(_seconds_since "$start")" "$rc" >&2
    echo "---- last lines of $log" >&2
    tail -n 40 "$log" >&2
    echo "----" >&2
    exit 1
  fi
  printf 'ok   %-40s %s\n' "$name" "$(_seconds_since "$start")" >&2
  if [ -n "$show" ]; then
    grep -E -- "$show" "$log" | sed 's/^/     /' >&2 || true
  fi
}

skip() {  # name, reason
  printf 'ok   %-40s %s\n' "$1" "($2)" >&2
}
