#!/usr/bin/env bash
# Instructions per frame of the engine's whole output render (the output
# node's I/O procedure with everything it calls: the render callback, the
# varispeed, the gain mixer, the limiter when on, the main mixer, the output
# converter when the device runs at another rate, the channel mapping),
# counted by callgrind over engine_render_bench's BM_EngineCycle cases. An
# instruction count does not depend on the machine's load, so builds compare
# on a shared machine where timings do not.
#
#   bench/engine_render_callgrind.sh [build-dir ...]   (default: build)
#
# For each build and case: instructions per frame in all, in zita-resampler's
# VResampler::process (the filter, for the varispeed and any output
# converter) and outside it. Several build directories (say one of the
# commit before a change and one after) are counted in the same run, side by
# side. KWAMP_CALLGRIND_FILTER narrows the cases (a benchmark filter regex).
set -euo pipefail

builds=("$@")
[[ ${#builds[@]} -gt 0 ]] || builds=(build)
filter=${KWAMP_CALLGRIND_FILTER:-BM_EngineCycle}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 1; }

# The per-function sums of a callgrind profile: the calls into the I/O
# procedure, its inclusive cost and the filter's, read from the profile's
# own format (name compression, call arcs with their inclusive costs).
summarise() {
    python3 - "$1" <<'EOF'
import re, sys
names, self_ir, call_ir, calls_to = {}, {}, {}, {}
fn = None
pending = None  # (callee, count) of a calls= line; its cost line follows
def name(ref):
    m = re.match(r"\((\d+)\)(?: (.*))?", ref)
    if not m:
        return ref
    if m.group(2) is not None:
        names[m.group(1)] = m.group(2)
    return names[m.group(1)]
callee = None
for line in open(sys.argv[1], errors="replace"):
    line = line.rstrip("\n")
    if line.startswith("fn="):
        fn = name(line[3:])
    elif line.startswith("cfn="):
        callee = name(line[4:])
    elif line.startswith("calls="):
        pending = (callee, int(line[6:].split()[0]))
    elif line and (line[0].isdigit() or line[0] in "+-*"):
        parts = line.split()
        ir = int(parts[1]) if len(parts) > 1 else 0
        if pending:
            call_ir[fn] = call_ir.get(fn, 0) + ir
            calls_to[pending[0]] = calls_to.get(pending[0], 0) + pending[1]
            pending = None
        else:
            self_ir[fn] = self_ir.get(fn, 0) + ir
def matching(pattern):
    return [f for f in set(self_ir) | set(call_ir) if re.search(pattern, f)]
def inclusive(pattern):
    # The functions named do not call one another, so their sums add up.
    return sum(self_ir.get(f, 0) + call_ir.get(f, 0) for f in matching(pattern))
procs = matching(r"AVAudioOutputNode::Unit::ioProc")
cycles = sum(calls_to.get(f, 0) for f in procs)
if cycles == 0:
    sys.exit("no call of the I/O procedure in the profile")
total = inclusive(r"AVAudioOutputNode::Unit::ioProc")
zita = inclusive(r"^VResampler::process")
print(cycles, total, zita)
EOF
}

cycle=512  # engine_render_bench's kCycle
printf '%-52s %-22s %10s %10s %10s\n' case build "Ir/frame" "zita" "outside"
for build in "${builds[@]}"; do
    bench=$build/bench/engine_render_bench
    [[ -x $bench ]] || { echo "no $bench" >&2; exit 1; }
    "$bench" --benchmark_list_tests --benchmark_filter="$filter" >"$work/cases"
done
while read -r case; do
    for build in "${builds[@]}"; do
        out=$work/callgrind.out
        valgrind --tool=callgrind --callgrind-out-file="$out" --dump-instr=no \
            --collect-atstart=no --toggle-collect='*BM_EngineCycle*' \
            "$build/bench/engine_render_bench" --benchmark_filter="^${case}\$" --benchmark_min_time=0.05 \
            >/dev/null 2>&1
        read -r cycles total zita < <(summarise "$out")
        python3 - "$case" "$build" "$cycles" "$total" "$zita" "$cycle" <<'EOF'
import sys
case, build, cycles, total, zita, cycle = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:])
frames = cycles * cycle
print(f"{case:<52} {build[-22:]:<22} {total / frames:10.1f} {zita / frames:10.1f} {(total - zita) / frames:10.1f}")
EOF
    done
done <"$work/cases"
