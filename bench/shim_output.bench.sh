#!/usr/bin/env bash
# A search that prints 100 MB, run by the shell road's runner
# (`quorvel-code rg-shim --run rg -- …`) beside the plain rg, read to its end
# through a pipe, as an agent reads it (short lines; each started in a
# session of its own, as agents start their commands), and at a
# pseudo-terminal, as a person reads it (long lines; cooked, as a terminal
# is). Paired runs in alternating order, so that the machine's load weighs
# on both alike; each figure is the median of the pairs' ratios. The goals:
# wall time through the pipe, CPU time at the terminal. The runner's memory
# is its own peak resident set, sampled as the output passes.
set -euo pipefail
: "${QUORVEL_BUILD:?set by bench/run.sh}"
bin=$QUORVEL_BUILD/quorvel-code
pairs=${QUORVEL_BENCH_OUTPUT_PAIRS:-20}
# A terminal takes its output far more slowly (a run of rg alone there
# takes seconds): fewer pairs, but enough that one run disturbed by the
# machine does not make the median.
terminal_pairs=${QUORVEL_BENCH_OUTPUT_TERMINAL_PAIRS:-7}
megabytes=${QUORVEL_BENCH_OUTPUT_MB:-100}

source "$(dirname "$0")/bench_env.sh"
export QUORVEL_TELEMETRY_DISABLED=1 QUORVEL_SKIP_DAEMON_WARM=1
unset QUORVEL_HOME QUORVEL_CONNECTOR_CONFIG QUORVEL_HOOK_TEST_MARKER QUORVEL_HOOK_DEBUG_LOG

rg=$(command -v rg || true)
if [ -z "$rg" ]; then
  echo "shim output: skipped: no rg on the command path"
  exit 0
fi

python3 - "$work" "$bin" "$rg" "$pairs" "$terminal_pairs" "$megabytes" <<'PY'
import fcntl, os, statistics, struct, sys, termios, time
work, bin_path, rg = sys.argv[1], sys.argv[2], sys.argv[3]
pipe_pairs, terminal_pairs, megabytes = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])

# Lines that all match, of about 64 bytes through a pipe (the output is the
# file) and about 1 kB at a terminal. There rg adds to each line its number,
# colours (31 bytes) and a carriage return, so fewer lines print as many
# megabytes.
def write_lines(path, terminal):
    filler = "abcdefghijklmnopqrstuvwxyz0123456789" * 30
    width = 1024 if terminal else 64
    with open(path, "w") as f:
        written, n = 0, 0
        chunk = []
        while written < megabytes * 1000 * 1000:
            line = f"needle {n:09d} " + filler[: width - 18] + "\n"
            chunk.append(line)
            n += 1
            written += len(line) + (31 + 1 + len(str(n)) if terminal else 0)
            if len(chunk) == 65536:
                f.write("".join(chunk))
                chunk = []
        f.write("".join(chunk))
    return path

def commands(data):
    return [rg, "needle", data], [bin_path, "rg-shim", "--run", rg, "--", "needle", data]

def peak_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as s:
            for row in s:
                if row.startswith("VmHWM:"):
                    return int(row.split()[1])
    except OSError:
        pass
    return 0

def run(argv, terminal):
    """Wall seconds, CPU seconds (the process and what it waited for), bytes
    read and the process's own peak resident set in kB."""
    if terminal:
        main_fd, tool_fd = os.openpty()
        fcntl.ioctl(tool_fd, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 200, 0, 0))
    else:
        main_fd, tool_fd = os.pipe()
    start = time.perf_counter()
    pid = os.fork()
    if pid == 0:
        try:
            os.setsid()
            if terminal:
                fcntl.ioctl(tool_fd, termios.TIOCSCTTY, 0)
            null = os.open("/dev/null", os.O_RDWR)
            os.dup2(null, 0)
            os.dup2(tool_fd, 1)
            os.dup2(null, 2)
            os.closerange(3, 1024)
            os.chdir(work)
            os.execv(argv[0], argv)
        finally:
            os._exit(127)
    os.close(tool_fd)
    total, reads, peak = 0, 0, 0
    while True:
        try:
            got = os.read(main_fd, 1 << 16)
        except OSError:  # EIO: the terminal's last writer has gone
            break
        if not got:
            break
        total += len(got)
        reads += 1
        if reads % 64 == 0:
            peak = max(peak, peak_kb(pid))
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    os.close(main_fd)
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        print(f"shim output: {argv[0]} ended with status {status}")
        sys.exit(1)
    return wall, usage.ru_utime + usage.ru_stime, total, peak

for terminal, road, pairs in ((False, "a pipe, short lines", pipe_pairs),
                              (True, "a pseudo-terminal, long lines", terminal_pairs)):
    if pairs == 0:
        continue
    plain, runner = commands(write_lines(os.path.join(work, f"lines-{int(terminal)}.txt"), terminal))
    run(plain, terminal); run(runner, terminal)  # warm the file's pages and both programs
    wall_ratio, cpu_ratio, plain_wall, plain_cpu, peaks = [], [], [], [], []
    for i in range(pairs):
        if i % 2 == 0:
            p = run(plain, terminal); r = run(runner, terminal)
        else:
            r = run(runner, terminal); p = run(plain, terminal)
        if r[2] < p[2]:
            print(f"shim output: the runner passed on {r[2]} bytes of {p[2]} to {road}")
            sys.exit(1)
        wall_ratio.append(r[0] / p[0])
        cpu_ratio.append(r[1] / p[1])
        plain_wall.append(p[0]); plain_cpu.append(p[1]); peaks.append(r[3])
    mb = p[2] / 1e6
    print(f"rg printing {mb:.0f} MB to {road}, through the runner beside plain rg, {pairs} paired runs:")
    spread = lambda ratios: f"pairs {min(ratios):.2f}x to {max(ratios):.2f}x"
    wall_goal = "   (goal: at most 1.10x)" if not terminal else ""
    cpu_goal = "   (goal: at most 1.25x)" if terminal else ""
    print(f"  wall time   {statistics.median(wall_ratio):.2f}x{wall_goal}"
          f"   [plain rg median {statistics.median(plain_wall) * 1000:.0f} ms; {spread(wall_ratio)}]")
    print(f"  CPU time    {statistics.median(cpu_ratio):.2f}x{cpu_goal}"
          f"   [plain rg median {statistics.median(plain_cpu) * 1000:.0f} ms; {spread(cpu_ratio)}]")
    print(f"  runner peak memory {max(peaks) / 1024:.1f} MB   (goal: flat, whatever the size)")
PY
