# Sourced by the peer-comparison scripts. `best N CMD...`: the best wall time in nanoseconds of
# CMD over N runs (output discarded; any exit status).
best() {
  local runs=$1 best_ns=
  shift
  for ((i = 0; i < runs; i++)); do
    local t0 t1
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1 || true
    t1=$(date +%s%N)
    local d=$((t1 - t0))
    if [[ -z $best_ns || $d -lt $best_ns ]]; then best_ns=$d; fi
  done
  echo "$best_ns"
}
