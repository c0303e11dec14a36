#!/usr/bin/env python3
"""Measuring helpers for the real-server benchmarks (latency_cpu.sh, soak.sh).

Every recording is float32, two channels, 48 kHz; only the left channel is
analysed. The helpers talk to the server in the environment (PULSE_SERVER and
friends): through pactl and parecord, and for the soak's tone and levels
through libpulse itself (see PinnedStream).

  record DIR SECONDS LATENCY_MS NAME=SOURCE...
      records each source into DIR/NAME.f32 for SECONDS, and writes
      DIR/NAME.ts: one line "frames monotonic-seconds" per chunk read, the
      frames counted up to the end of that chunk.
  latency DIR REF OUT [AMPLITUDE]
      finds the clicks in both recordings and prints, as JSON, the delay of
      each REF click to its copy in OUT with its statistics.
  cpu SECONDS [--threads PID] NAME=PID[,PID...]...
      CPU time (user + system) of each group of processes over the next
      SECONDS, in CPU-seconds per minute, as JSON; with --threads, also per
      thread name of that process.
  streams
      the sink inputs, source outputs and sinks of the server, as JSON.
  stream-of NAME
      "index device" of the stream called NAME, or "- none".
  streams-named PREFIX
      how many streams have a name beginning with PREFIX.
  tone SINK SECONDS [LOG]
      plays a 440 Hz tone (rms 0.18) into SINK, on a stream that stays there,
      until the stream ends; with SINK "default", on a stream that follows the
      default output and, as a desktop application's does, comes back when
      the server does. LOG gets one line "epoch-seconds tone-ready|tone-lost"
      each time the stream starts playing or ends.
  levels SOURCE OUTFILE
      records SOURCE, on a stream that stays there, until stopped or until
      SOURCE goes, and appends to OUTFILE one line "epoch-seconds rms" per
      50 ms window.
  table DIR SERVER [BUFFER_FRAMES]
      prints latency_cpu.sh's results in DIR as markdown tables; the latency goal is
      twice BUFFER_FRAMES, the frames of the two streams' buffers.
  first-click DIR REF OUT
      of REF's first click: whether OUT has its copy, its gain and delay
      against the median of the pairs, as JSON (idle_resume.sh).
  holds DIR AMPLITUDE
      prints under_load.sh's results in DIR (recordings of a sine of that peak)
      as a markdown table: level, lowest 10 ms block, gaps.
  soak-summary DIR
      reads the soak's logs in DIR and prints its summary.

Timing. Two recordings never start at the same instant, so each chunk read is
stamped with the monotonic clock at its arrival. A chunk arrives at the
earliest when its last frame has been rendered, so for a frame n the least
(arrival - frames/rate) over the chunks near it, plus n/rate, is the time the
frame came out of its sink. Both recordings are timed the same way and on the
same clock, so what their sinks' blocks add cancels out: one monitor recorded
twice gives 0.0 ms, and module-loopback at latency_msec 50 and 200 gives
50.0 and 200.6 ms.
"""

import array
import bisect
import json
import math
import os
import selectors
import signal
import subprocess
import sys
import time

RATE = 48000
CHANNELS = 2
FRAME_BYTES = 4 * CHANNELS


def parecord(source, latency_ms, stream_name):
    return subprocess.Popen(
        ["parecord", "--raw", "--format=float32le", f"--rate={RATE}", f"--channels={CHANNELS}",
         f"--latency-msec={latency_ms}", f"--stream-name={stream_name}", "-d", source],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)


def stop(process):
    """Ends a process this module started, by its handle."""
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=3)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


# --- record -----------------------------------------------------------------

def record(directory, seconds, latency_ms, pairs):
    selector = selectors.DefaultSelector()
    recorders = []
    try:
        for pair in pairs:
            name, source = pair.split("=", 1)
            process = parecord(source, latency_ms, f"probe {name}")
            data = open(os.path.join(directory, name + ".f32"), "wb")
            stamps = open(os.path.join(directory, name + ".ts"), "w")
            recorder = {"process": process, "data": data, "stamps": stamps, "bytes": 0}
            recorders.append(recorder)
            os.set_blocking(process.stdout.fileno(), False)
            selector.register(process.stdout, selectors.EVENT_READ, recorder)
        deadline = time.monotonic() + seconds
        open_streams = len(recorders)
        while open_streams and time.monotonic() < deadline:
            for key, _ in selector.select(timeout=max(0.0, deadline - time.monotonic())):
                recorder = key.data
                chunk = os.read(key.fd, 1 << 16)
                now = time.monotonic()
                if not chunk:
                    selector.unregister(key.fileobj)
                    open_streams -= 1
                    continue
                recorder["data"].write(chunk)
                recorder["bytes"] += len(chunk)
                recorder["stamps"].write(f"{recorder['bytes'] // FRAME_BYTES} {now:.6f}\n")
    finally:
        for recorder in recorders:
            stop(recorder["process"])
            recorder["data"].close()
            recorder["stamps"].close()
    short = [r for r in recorders if r["bytes"] < FRAME_BYTES * RATE * seconds // 2]
    if short:
        sys.exit("record: a recording holds less than half of the time asked for")


# --- latency ----------------------------------------------------------------

def load_left(path):
    samples = array.array("f")
    with open(path, "rb") as f:
        raw = f.read()
    samples.frombytes(raw[: len(raw) // FRAME_BYTES * FRAME_BYTES])
    return samples[0::CHANNELS]


class Clock:
    """Maps a recording's frame numbers to the monotonic clock (see the module note)."""

    SPAN = 2 * RATE  # frames on either side of a frame whose chunks are looked at

    def __init__(self, path):
        self.frames, self.offsets = [], []
        with open(path) as f:
            for line in f:
                frames, stamp = line.split()
                self.frames.append(int(frames))
                self.offsets.append(float(stamp) - int(frames) / RATE)
        self.chunk_frames = sorted(b - a for a, b in zip(self.frames, self.frames[1:]))

    def time_of(self, frame):
        lo = bisect.bisect_left(self.frames, frame - self.SPAN)
        hi = bisect.bisect_right(self.frames, frame + self.SPAN)
        if lo >= hi:
            raise ValueError(f"no chunk near frame {frame}")
        return min(self.offsets[lo:hi]) + frame / RATE


def clicks(samples, threshold):
    """(frame, peak) of each click: the first sample over the threshold starts
    one; its peak is the largest sample within the next 5 ms, placed between
    samples by a parabola; the next click is looked for 0.25 s later."""
    found = []
    block, n, i = 240, len(samples), 0
    while i < n:
        window = samples[i:i + block]
        if max(window, default=0.0) <= threshold and -min(window, default=0.0) <= threshold:
            i += block
            continue
        while abs(samples[i]) <= threshold:
            i += 1
        end = min(n, i + RATE // 200)
        peak = max(range(i, end), key=lambda k: abs(samples[k]))
        where = float(peak)
        if 0 < peak < n - 1:
            a, b, c = abs(samples[peak - 1]), abs(samples[peak]), abs(samples[peak + 1])
            bend = a - 2 * b + c
            if bend < 0:
                where += 0.5 * (a - c) / bend
        found.append((where, abs(samples[peak])))
        i += RATE // 4
    return found


def percentile(values, fraction):
    ordered = sorted(values)
    rank = fraction * (len(ordered) - 1)
    low = math.floor(rank)
    high = min(low + 1, len(ordered) - 1)
    return ordered[low] + (ordered[high] - ordered[low]) * (rank - low)


def latency(directory, ref, out, amplitude):
    threshold = amplitude / 5
    timed = {}
    for name in (ref, out):
        clock = Clock(os.path.join(directory, name + ".ts"))
        found = clicks(load_left(os.path.join(directory, name + ".f32")), threshold)
        timed[name] = ([clock.time_of(frame) for frame, _ in found], [peak for _, peak in found], clock)
    ref_times, ref_peaks, ref_clock = timed[ref]
    out_times, out_peaks, out_clock = timed[out]
    delays, ratios, missing = [], [], 0
    # A copy comes after its click and before the next one (0.5 s apart);
    # clicks whose copy would fall outside the OUT recording are left out.
    out_start, out_end = out_clock.time_of(0), out_clock.time_of(out_clock.frames[-1])
    covered = [(t, p) for t, p in zip(ref_times, ref_peaks) if out_start <= t - 0.02 and t + 0.48 <= out_end]
    for t, peak in covered:
        k = bisect.bisect_left(out_times, t - 0.02)
        if k < len(out_times) and out_times[k] < t + 0.48:
            delays.append(1000.0 * (out_times[k] - t))
            ratios.append(out_peaks[k] / peak)
        else:
            missing += 1
    result = {"clicks": len(covered), "paired": len(delays), "unpaired": missing,
              "out_clicks": len(out_times),
              "chunk_frames_median": {ref: median_or_none(ref_clock.chunk_frames),
                                      out: median_or_none(out_clock.chunk_frames)}}
    if delays:
        result.update({
            "mean_ms": sum(delays) / len(delays),
            "median_ms": percentile(delays, 0.5),
            "p95_ms": percentile(delays, 0.95),
            "min_ms": min(delays),
            "max_ms": max(delays),
            "stdev_ms": math.sqrt(sum((d - sum(delays) / len(delays)) ** 2 for d in delays) / len(delays)),
            "gain_median": percentile(ratios, 0.5),
            "gain_off_by_10pct": sum(1 for r in ratios if abs(r - percentile(ratios, 0.5)) > 0.1),
        })
    print(json.dumps(result))


def first_click(directory, ref, out, amplitude=0.5):
    """Of REF's first click: whether OUT has its copy, and its gain and delay
    against the median of all the pairs (idle_resume.sh)."""
    threshold = amplitude / 5
    timed = {}
    for name in (ref, out):
        clock = Clock(os.path.join(directory, name + ".ts"))
        found = clicks(load_left(os.path.join(directory, name + ".f32")), threshold)
        timed[name] = [(clock.time_of(frame), peak) for frame, peak in found]
    if not timed[ref]:
        print(json.dumps({"paired": None}))
        return
    pairs = []
    for t, peak in timed[ref]:
        copy = next(((u, p) for u, p in timed[out] if t - 0.02 <= u < t + 0.48), None)
        pairs.append((t, peak, copy))
    delays = [1000.0 * (c[0] - t) for t, _, c in pairs if c]
    gains = [c[1] / p for _, p, c in pairs if c]
    t, peak, copy = pairs[0]
    result = {"paired": copy is not None, "clicks": len(pairs), "copies": len(delays)}
    if delays:
        result["median_ms"] = percentile(delays, 0.5)
    if copy and delays:
        result["gain_ratio"] = (copy[1] / peak) / percentile(gains, 0.5)
        result["delay_minus_median_ms"] = 1000.0 * (copy[0] - t) - percentile(delays, 0.5)
    print(json.dumps(result))


def median_or_none(values):
    return percentile(values, 0.5) if values else None


# --- cpu ----------------------------------------------------------------------

TICK = os.sysconf("SC_CLK_TCK")


def ticks(stat_path):
    """utime + stime of one /proc stat file, and the name in it."""
    with open(stat_path) as f:
        text = f.read()
    name = text[text.index("(") + 1: text.rindex(")")]
    fields = text[text.rindex(")") + 2:].split()
    return int(fields[11]) + int(fields[12]), name


def thread_ticks(pid):
    per_name = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return per_name
    for tid in tids:
        try:
            used, name = ticks(f"/proc/{pid}/task/{tid}/stat")
        except (FileNotFoundError, ProcessLookupError):
            continue
        per_name.setdefault(name, {})[tid] = used
    return per_name


def process_seconds(pid):
    """CPU time of every thread the process has run, dead ones included, to
    the nanosecond: an idle server uses less than one clock tick a minute,
    which /proc's utime + stime would round to nothing."""
    try:
        return time.clock_gettime((~pid << 3) | 2)  # the process's CPUCLOCK_SCHED clock
    except OSError:
        raise ProcessLookupError(pid)


def cpu(seconds, groups, thread_pid):
    def sample():
        used = {}
        for name, pids in groups.items():
            used[name] = sum(process_seconds(int(pid)) for pid in pids)
        return used, time.monotonic()

    before, t0 = sample()
    threads_before = thread_ticks(thread_pid) if thread_pid else {}
    time.sleep(seconds)
    try:
        after, t1 = sample()
    except (FileNotFoundError, ProcessLookupError):
        sys.exit("cpu: a measured process ended during the window")
    threads_after = thread_ticks(thread_pid) if thread_pid else {}
    per_minute = 60.0 / (t1 - t0) / TICK
    result = {"window_s": t1 - t0,
              "cpu_s_per_min": {name: (after[name] - before[name]) * 60.0 / (t1 - t0) for name in groups}}
    if thread_pid:
        # Threads born during the window count from 0; ended ones are lost.
        result["threads_s_per_min"] = {
            name: sum(used - threads_before.get(name, {}).get(tid, 0) for tid, used in tids.items()) * per_minute
            for name, tids in threads_after.items()}
    print(json.dumps(result))


# --- streams ------------------------------------------------------------------

def pactl(*args):
    return subprocess.run(["pactl", *args], check=True, capture_output=True, text=True,
                          env={**os.environ, "LC_ALL": "C"}).stdout


def parse_list(text, header):
    """The blocks of `pactl list` output whose first line starts with header."""
    blocks, block, in_properties = [], None, False
    for line in text.splitlines():
        if line.startswith(header):
            block = {"index": int(line.split("#")[1]), "properties": {}}
            blocks.append(block)
            in_properties = False
        elif block is None or not line.strip():
            continue
        elif line.startswith("\t\t") and in_properties:
            key, _, value = line.strip().partition(" = ")
            block["properties"][key] = value.strip('"')
        elif line.startswith("\t") and not line.startswith("\t\t"):
            key, _, value = line.strip().partition(":")
            in_properties = key == "Properties"
            block[key] = value.strip()
    return blocks


def names(kind):
    return {int(fields[0]): fields[1] for fields in
            (line.split("\t") for line in pactl("list", "short", kind).splitlines()) if len(fields) > 1}


def server_streams():
    sinks, sources = names("sinks"), names("sources")

    def usec(text):
        return int(text.split()[0]) if text else None

    def stream(block, device_key, device_names, latency_key):
        return {"index": block["index"],
                "name": block["properties"].get("media.name"),
                "application": block["properties"].get("application.name"),
                "pid": block["properties"].get("application.process.id"),
                "device": device_names.get(int(block.get(device_key, "-1"))),
                "buffer_usec": usec(block.get("Buffer Latency")),
                "device_usec": usec(block.get(latency_key))}

    result = {
        "sink_inputs": [stream(b, "Sink", sinks, "Sink Latency")
                        for b in parse_list(pactl("list", "sink-inputs"), "Sink Input #")],
        "source_outputs": [stream(b, "Source", sources, "Source Latency")
                           for b in parse_list(pactl("list", "source-outputs"), "Source Output #")],
        "sinks": [{"index": b["index"], "name": b.get("Name"), "description": b.get("Description"),
                   "latency": b.get("Latency")}
                  for b in parse_list(pactl("list", "sinks"), "Sink #")],
    }
    return result


def stream_of(name):
    """"index device" of the first stream called name, or "- none"."""
    s = server_streams()
    found = [x for kind in ("sink_inputs", "source_outputs") for x in s[kind] if x["name"] == name]
    print(f"{found[0]['index']} {found[0]['device']}" if found else "- none")


def streams_named(prefix):
    s = server_streams()
    print(sum(1 for kind in ("sink_inputs", "source_outputs") for x in s[kind] if (x["name"] or "").startswith(prefix)))


# --- pinned streams (tone, levels) ---------------------------------------------

class Refused(Exception):
    """The server is not there, or refused the connection or the stream."""


class PinnedStream:
    """One stream of float32 stereo at 48 kHz that stays on its device.

    A change of the default sink makes both servers move the streams of pacat
    and parecord (and, where no real source exists, the recordings of the old
    default's monitor): the tone would then go around kwAmp and a recorder
    would listen to another sink. This stream is connected with
    PA_STREAM_DONT_MOVE through libpulse itself, on a plain mainloop, and
    ends when its device or the server goes away."""

    CONTEXT_READY, CONTEXT_FAILED, CONTEXT_TERMINATED = 4, 5, 6  # pa_context_state_t
    READY, FAILED, TERMINATED = 2, 3, 4  # pa_stream_state_t
    DONT_MOVE, ADJUST_LATENCY = 0x0200, 0x2000

    def __init__(self, name, device, playback, latency_ms, pinned=True):
        import ctypes
        self.c = ctypes
        pa = self.pa = ctypes.CDLL("libpulse.so.0")
        for function in ("pa_mainloop_new", "pa_mainloop_get_api", "pa_context_new", "pa_stream_new"):
            getattr(pa, function).restype = ctypes.c_void_p
        pa.pa_mainloop_get_api.argtypes = [ctypes.c_void_p]
        pa.pa_context_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        pa.pa_context_connect.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int, ctypes.c_void_p]
        pa.pa_context_get_state.argtypes = [ctypes.c_void_p]
        pa.pa_stream_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_void_p]
        pa.pa_stream_get_state.argtypes = [ctypes.c_void_p]
        pa.pa_stream_connect_playback.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_int,
                                                  ctypes.c_void_p, ctypes.c_void_p]
        pa.pa_stream_connect_record.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p, ctypes.c_int]
        pa.pa_stream_writable_size.restype = pa.pa_stream_readable_size.restype = ctypes.c_size_t
        pa.pa_stream_writable_size.argtypes = pa.pa_stream_readable_size.argtypes = [ctypes.c_void_p]
        pa.pa_stream_write.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_void_p,
                                       ctypes.c_int64, ctypes.c_int]
        pa.pa_stream_peek.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_void_p),
                                      ctypes.POINTER(ctypes.c_size_t)]
        pa.pa_stream_drop.argtypes = [ctypes.c_void_p]
        pa.pa_mainloop_prepare.argtypes = [ctypes.c_void_p, ctypes.c_int]
        pa.pa_mainloop_poll.argtypes = pa.pa_mainloop_dispatch.argtypes = [ctypes.c_void_p]
        pa.pa_mainloop_free.argtypes = pa.pa_context_disconnect.argtypes = [ctypes.c_void_p]
        pa.pa_context_unref.argtypes = pa.pa_stream_unref.argtypes = [ctypes.c_void_p]

        class SampleSpec(ctypes.Structure):
            _fields_ = [("format", ctypes.c_int), ("rate", ctypes.c_uint32), ("channels", ctypes.c_uint8)]

        class BufferAttr(ctypes.Structure):
            _fields_ = [(field, ctypes.c_uint32) for field in ("maxlength", "tlength", "prebuf", "minreq", "fragsize")]

        self.loop = pa.pa_mainloop_new()
        self.context = pa.pa_context_new(pa.pa_mainloop_get_api(self.loop), b"kwamp probe")
        self.stream = None
        if pa.pa_context_connect(self.context, None, 0, None) < 0:
            self.close()
            raise Refused("no sound server")
        self.wait_for(lambda: pa.pa_context_get_state(self.context), self.CONTEXT_READY,
                      (self.CONTEXT_FAILED, self.CONTEXT_TERMINATED))
        self.sample_format = SampleSpec(5, RATE, CHANNELS)  # PA_SAMPLE_FLOAT32LE
        self.stream = pa.pa_stream_new(self.context, name.encode(), ctypes.byref(self.sample_format), None)
        request = latency_ms * RATE // 1000 * FRAME_BYTES
        unset = 0xFFFFFFFF
        attr = BufferAttr(unset, request if playback else unset, unset, unset, unset if playback else request)
        flags = (self.DONT_MOVE if pinned else 0) | self.ADJUST_LATENCY
        if playback:
            target = device.encode() if device is not None else None
            result = pa.pa_stream_connect_playback(self.stream, target, ctypes.byref(attr), flags, None, None)
        else:
            result = pa.pa_stream_connect_record(self.stream, device.encode(), ctypes.byref(attr), flags)
        if result < 0:
            problem = f"cannot connect to {device}: {self.error()}"
            self.close()
            raise Refused(problem)
        self.wait_for(self.state, self.READY, (self.FAILED, self.TERMINATED))

    def close(self):
        if self.stream:
            self.pa.pa_stream_unref(self.stream)
        self.pa.pa_context_disconnect(self.context)
        self.pa.pa_context_unref(self.context)
        self.pa.pa_mainloop_free(self.loop)

    def error(self):
        self.pa.pa_context_errno.argtypes = [self.c.c_void_p]
        self.pa.pa_strerror.restype = self.c.c_char_p
        return self.pa.pa_strerror(self.pa.pa_context_errno(self.context)).decode()

    def state(self):
        return self.pa.pa_stream_get_state(self.stream)

    def alive(self):
        # A stream that failed takes its context down with it: the server went.
        return self.state() == self.READY

    def iterate(self):
        """Runs the mainloop once, for at most 100 ms."""
        self.pa.pa_mainloop_prepare(self.loop, 100000)
        self.pa.pa_mainloop_poll(self.loop)
        self.pa.pa_mainloop_dispatch(self.loop)

    def wait_for(self, state, ready, failed):
        deadline = time.monotonic() + 10
        while state() != ready:
            if state() in failed or time.monotonic() > deadline:
                problem = f"the server refused the connection or the stream: {self.error()}"
                self.close()
                raise Refused(problem)
            self.iterate()

    def writable(self):
        """Bytes the server wants now; 0 once the stream has failed, where
        libpulse answers (size_t) -1."""
        size = self.pa.pa_stream_writable_size(self.stream)
        return 0 if size == self.c.c_size_t(-1).value else size

    def write(self, data):
        self.pa.pa_stream_write(self.stream, data, len(data), None, 0, 0)  # PA_SEEK_RELATIVE

    def read(self):
        """What has arrived, as bytes (a hole as silence)."""
        out = []
        while self.pa.pa_stream_readable_size(self.stream) > 0:
            data, size = self.c.c_void_p(), self.c.c_size_t()
            if self.pa.pa_stream_peek(self.stream, self.c.byref(data), self.c.byref(size)) < 0 or size.value == 0:
                break
            out.append(self.c.string_at(data, size.value) if data.value else bytes(size.value))
            self.pa.pa_stream_drop(self.stream)
        return b"".join(out)


def stop_on_term():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))


def tone(sink, seconds, log_path=None):
    """A 440 Hz sine (peak 0.25) into sink for seconds, or until the stream
    ends; into the default output, connected again whenever the server is."""
    stop_on_term()
    follows_default = sink == "default"
    log = open(log_path, "a", buffering=1) if log_path else None

    def note(what):
        if log:
            log.write(f"{time.time():.3f} {what}\n")

    second = array.array("f")
    for k in range(RATE):  # 440 whole periods: the second repeats seamlessly
        value = 0.25 * math.sin(2 * math.pi * 440 * k / RATE)
        second.extend((value, value))
    data, at, end = second.tobytes(), 0, time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            if follows_default:
                stream = PinnedStream("probe tone", None, True, 40, pinned=False)
            else:
                stream = PinnedStream("probe tone", sink, True, 40)
        except Refused as refused:
            if not follows_default:
                sys.exit(f"probe: {refused}")
            # A desktop application asks again soon; the server is restarting.
            time.sleep(0.1)
            continue
        note("tone-ready")
        while stream.alive() and time.monotonic() < end:
            stream.iterate()
            wanted = stream.writable() // FRAME_BYTES * FRAME_BYTES
            while wanted:
                piece = data[at:at + wanted]
                stream.write(piece)
                at = (at + len(piece)) % len(data)
                wanted -= len(piece)
        lost = not stream.alive()
        stream.close()
        if lost:
            note("tone-lost")
            if not follows_default:
                return


def levels(source, outfile):
    window = RATE // 20
    stop_on_term()
    try:
        stream = PinnedStream(f"probe {source}", source, False, 20)
    except Refused as refused:
        sys.exit(f"probe: {refused}")
    pending = array.array("f")
    leftover = b""
    with open(outfile, "a", buffering=1) as out:
        while stream.alive():
            stream.iterate()
            chunk = stream.read()
            if not chunk:
                continue
            now = time.time()
            chunk = leftover + chunk
            whole = len(chunk) // FRAME_BYTES * FRAME_BYTES
            leftover = chunk[whole:]
            samples = array.array("f")
            samples.frombytes(chunk[:whole])
            pending.extend(samples[0::CHANNELS])
            while len(pending) >= window:
                rms = math.sqrt(sum(x * x for x in pending[:window]) / window)
                peak = max(abs(x) for x in pending[:window])
                # The windows of one chunk end at its arrival, spaced by their length.
                left = len(pending) - window
                out.write(f"{now - left / RATE:.3f} {rms:.5f} {peak:.5f}\n")
                del pending[:window]


# --- table ------------------------------------------------------------------

def load_json(path):
    with open(path) as f:
        return json.load(f)


def is_kwamp(router):
    """kwAmp's cases: "kwamp" on the libpulse backend, "kwamp_<backend>" on another."""
    return router == "kwamp" or router.startswith("kwamp_")


SERVER_PROCESSES = ("pulseaudio", "pipewire", "pipewire-pulse", "wireplumber")


def has_process(router):
    """Routers of processes of their own (kwAmp, the libpulse relay), not a module of the server's."""
    return is_kwamp(router) or router == "relay"


def router_streams(streams, router):
    """The router's own two streams, by their names: kwAmp's, the relay's, the loopback's (its module's)."""
    prefix = "kwAmp" if is_kwamp(router) else "libpulse relay" if router == "relay" else "Loopback"
    return [(kind, s) for kind in ("source_outputs", "sink_inputs") for s in streams[kind]
            if (s["name"] or "").startswith(prefix)]


def kwamp_stats(log):
    """From kwamp's stats lines: how far the read window trails the capture at
    the end (ms) and the rate then, and how many lines saw sound captured but
    none played."""
    if not os.path.exists(log):
        return None
    lines = []
    with open(log) as f:
        for line in f:
            if line.startswith("kwamp: stats "):
                lines.append(dict(field.split("=", 1) for field in line.split()[2:]))
    if not lines:
        return None
    last = lines[-1]
    read_from = int(last["read"].strip("[]").split(",")[0])
    # The drift control's rate once settled: past the first 10 s of lines (one every 2 s).
    rates = [float(l["rate"]) for l in lines[5:]] or [float(last["rate"])]
    return {"held_ms": 1000.0 * (int(last["frames"]) - read_from) / RATE, "rate": last["rate"],
            "rate_min": min(rates), "rate_max": max(rates), "lines": len(lines),
            "silent": sum(1 for l in lines if float(l["capPeak"]) > 0 and float(l["outPeak"]) == 0)}


def node_states(graph):
    """From a pw-dump of the graph: "name state" of kwAmp's own nodes, with the error of one that failed."""
    if not os.path.exists(graph):
        return None
    try:
        objects = load_json(graph)
    except ValueError:
        return None
    nodes = []
    for o in objects:
        info = o.get("info") or {}
        props = info.get("props") or {}
        name = props.get("node.name") or ""
        if o.get("type", "").endswith(":Node") and name.startswith("kwamp-"):
            error = f" ({info['error']})" if info.get("error") else ""
            nodes.append(f"{name} {info.get('state')}{error}")
    return nodes


def table(directory, server, buffer_frames=0):
    cases = []
    alone = {}
    for entry in sorted(os.listdir(directory)):
        round_, router = entry.split("-", 1)
        d = os.path.join(directory, entry)
        if router == "alone":
            alone[round_] = load_json(os.path.join(d, "cpu-idle.json"))
            continue
        case = {"round": round_, "router": router, "dir": d,
                "latency": load_json(os.path.join(d, "latency.json")),
                "streams": load_json(os.path.join(d, "streams.json"))}
        for phase in ("idle", "play", "rec"):
            case[phase] = load_json(os.path.join(d, f"cpu-{phase}.json"))
        with open(os.path.join(d, "load")) as f:
            case["load"] = f.read().strip()
        case["kwamp_stats"] = kwamp_stats(os.path.join(d, "kwamp.log"))
        case["nodes"] = node_states(os.path.join(d, "graph.json"))
        saf_path = os.path.join(d, "saf")
        case["saf"] = int(open(saf_path).read().strip() or 0) if os.path.exists(saf_path) else None
        cases.append(case)
    def label(router):
        if router == "kwamp":
            return "kwAmp" if server == "pulseaudio" else "kwAmp (libpulse)"
        if is_kwamp(router):
            return f"kwAmp ({router.split('_', 1)[1]})"
        if router == "relay":
            return "libpulse relay (parec | pacat)"
        if router == "loopback":
            return "module-loopback (default latency)"
        return f"module-loopback latency_msec={router.split('-', 1)[1]}"

    def split(cpu):
        per = cpu["cpu_s_per_min"]
        router = sum(v for name, v in per.items() if name not in SERVER_PROCESSES)
        return sum(per.values()) - router, router, sum(per.values())

    print(f"### Latency, {server}: virtual sink to real sink, ms (one click every 0.5 s)\n")
    print("| round | router | load avg | clicks paired | mean | median | p95 | min | max | stdev | gain |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for c in cases:
        l = c["latency"]
        if "mean_ms" not in l:
            print(f"| {c['round']} | {label(c['router'])} | {c['load']} | 0 of {l['clicks']} | - | - | - | - | - | - | - |")
            continue
        print(f"| {c['round']} | {label(c['router'])} | {c['load']} | {l['paired']} of {l['clicks']} | {l['mean_ms']:.1f} | "
              f"{l['median_ms']:.1f} | {l['p95_ms']:.1f} | {l['min_ms']:.1f} | {l['max_ms']:.1f} | "
              f"{l['stdev_ms']:.2f} | {l['gain_median']:.3f} |")

    for c in cases:
        k = c["kwamp_stats"]
        if k:
            print(f"\nRound {c['round']}, {label(c['router'])}'s own figures at the end: the read window "
                  f"{k['held_ms']:.1f} ms behind the capture, rate {k['rate']} (settled: {k['rate_min']:.4f} to "
                  f"{k['rate_max']:.4f}); {k['silent']} of {k['lines']} stats lines with sound captured and none played"
                  + (f"; its nodes while playing: {', '.join(c['nodes'])}" if c["nodes"] else ""))

    print(f"\n### CPU, {server}: CPU-seconds per minute (server = all its processes)\n")
    print("| round | router | idle: server | idle: router | idle: total | playing: server | playing: router "
          "| playing: total | playing + recording: total |")
    print("|---|---|---|---|---|---|---|---|---|")
    for c in cases:
        i, p, r = split(c["idle"]), split(c["play"]), split(c["rec"])
        k = lambda v: f"{v:.3f}" if has_process(c["router"]) else "-"
        print(f"| {c['round']} | {label(c['router'])} | {i[0]:.3f} | {k(i[1])} | {i[2]:.3f} | {p[0]:.3f} | "
              f"{k(p[1])} | {p[2]:.3f} | {r[2]:.3f} |")
    per_process = {}
    for c in cases:
        for name, v in c["play"]["cpu_s_per_min"].items():
            per_process.setdefault((c["router"], name), []).append(v)
    print("\nPlaying, per process, CPU-s/min (mean of the rounds): " + "; ".join(
        f"{label(r)}: {n} {sum(v) / len(v):.3f}" for (r, n), v in sorted(per_process.items())))

    print(f"\n### The routers' streams and the player's, {server} (pactl, while playing)\n")
    print("| round | router | stream | on | buffer latency ms | device latency ms |")
    print("|---|---|---|---|---|---|")
    for c in cases:
        player = [("sink_inputs", s) for s in c["streams"]["sink_inputs"] if s["application"] == "paplay"]
        for kind, s in router_streams(c["streams"], c["router"]) + player:
            ms = lambda u: f"{u / 1000:.1f}" if u is not None else "?"
            print(f"| {c['round']} | {label(c['router'])} | {s['name']} ({kind[:-1].replace('_', ' ')}) | "
                  f"{s['device']} | {ms(s['buffer_usec'])} | {ms(s['device_usec'])} |")
    sinks = "; ".join(f"{s['name']} {s['latency']}" for s in cases[0]["streams"]["sinks"])
    print(f"\nSinks at round 1 ({label(cases[0]['router'])}): {sinks}")

    print(f"\n### Goals, {server}\n")
    rounds = sorted({c["round"] for c in cases})
    routers = sorted({c["router"] for c in cases if is_kwamp(c["router"])})
    for round_, router in ((r, k) for r in rounds for k in routers):
        k = next((c for c in cases if c["round"] == round_ and c["router"] == router), None)
        l = next((c for c in cases if c["round"] == round_ and c["router"] == "loopback"), None)
        name = f"round {round_}, {label(router)}"
        if not k or not l:
            print(f"- {name}: incomplete")
            continue
        if "median_ms" not in k["latency"]:
            print(f"- {name}: latency missed: none of kwAmp's {k['latency']['clicks']} clicks reached the real sink")
        elif "median_ms" in l["latency"]:
            km, lm = k["latency"]["median_ms"], l["latency"]["median_ms"]
            print(f"- {name}: latency median {km:.1f} ms against {lm:.1f} ms: "
                  f"{'met' if km < lm else 'missed'} (under the loopback's)")
        if "median_ms" in k["latency"] and router != "kwamp":
            # In the server's graph: a bound of its own, whatever the streams' buffers.
            median, p95 = k["latency"]["median_ms"], k["latency"]["p95_ms"]
            print(f"- {name}: latency median {median:.1f} ms: {'met' if median <= 30.0 else 'missed'} (at most 30), "
                  f"p95 {p95:.1f} ms, {p95 - median:.1f} over the median: "
                  f"{'met' if p95 - median <= 3.0 else 'missed'} (at most 3)")
        elif buffer_frames and "median_ms" in k["latency"]:
            limit = 2000.0 * buffer_frames / RATE
            median, p95 = k["latency"]["median_ms"], k["latency"]["p95_ms"]
            margin = f"; kwAmp's margin {k['saf']} frames" if k["saf"] else ""
            print(f"- {name}: buffers of the two streams {buffer_frames} frames ({limit / 2:.1f} ms){margin}, "
                  f"twice the buffers {limit:.1f} ms; latency median {median:.1f} ms: "
                  f"{'met' if median <= limit else 'missed'}, p95 {p95:.1f} ms: {'met' if p95 <= limit else 'missed'}")
        for phase, phase_name in (("idle", "idle"), ("play", "playing")):
            ratio = split(k[phase])[2] / max(split(l[phase])[2], 1e-9)
            print(f"- {name}: CPU {phase_name} {split(k[phase])[2]:.3f} against {split(l[phase])[2]:.3f} "
                  f"CPU-s/min, ratio {ratio:.2f}: {'met' if ratio <= 1.5 else 'missed'} (at most 1.5)")
    print(f"\n### At equal latency, {server}: each router against module-loopback at that router's median of the round\n")
    print("| round | router | loopback latency_msec | latency ratio | CPU playing ratio | CPU idle ratio "
          "| idle: server alone | idle: router + server over the server alone |")
    print("|---|---|---|---|---|---|---|---|")
    compared = sorted({c["router"] for c in cases if has_process(c["router"])})
    for round_, router in ((r, k) for r in rounds for k in compared):
        k = next((c for c in cases if c["round"] == round_ and c["router"] == router), None)
        median = k["latency"].get("median_ms") if k else None
        l = next((c for c in cases if c["round"] == round_ and median is not None
                  and c["router"] == f"loopback-{max(1, round(median))}"), None)
        if not k or not l or "median_ms" not in l["latency"]:
            print(f"| {round_} | {label(router)} | - | - | - | - | - | - |")
            continue
        ratio = lambda phase: split(k[phase])[2] / max(split(l[phase])[2], 1e-9)
        base = sum(alone[round_]["cpu_s_per_min"].values()) if round_ in alone else None
        over = f"{split(k['idle'])[2] - base:+.3f}" if base is not None else "-"
        print(f"| {round_} | {label(router)} | {l['router'].split('-', 1)[1]} | {median / l['latency']['median_ms']:.2f} | "
              f"{ratio('play'):.2f} | {ratio('idle'):.2f} | {base if base is None else f'{base:.3f}'} | {over} |")

    for router in routers:
        threads = {}
        for c in cases:
            if c["router"] != router:
                continue
            for name, v in c["play"].get("threads_s_per_min", {}).items():
                threads.setdefault(name, []).append(v)
        if threads:
            print(f"\n{label(router)}'s threads while playing, CPU-s/min (mean of the rounds): " + ", ".join(
                f"{n} {sum(v) / len(v):.3f}" for n, v in sorted(threads.items(), key=lambda x: -sum(x[1]))))


# --- under load -----------------------------------------------------------------

def holds(directory, amplitude):
    """under_load.sh's table: level and gaps of each case's two recordings."""
    block = RATE // 100
    expected = amplitude / math.sqrt(2)
    print("| case | load avg | recording | level dB | lowest 10 ms dB | gaps over 20 ms | longest gap ms |")
    print("|---|---|---|---|---|---|---|")
    for case in sorted(e for e in os.listdir(directory) if os.path.isdir(os.path.join(directory, e))):
        d = os.path.join(directory, case)
        if not os.path.exists(os.path.join(d, "load")):
            continue
        with open(os.path.join(d, "load")) as f:
            load = f.read().strip()
        for name in ("virtual", "real"):
            left = load_left(os.path.join(d, name + ".f32"))
            # The first second may still hold the change of load.
            left = left[RATE:]
            rms = [math.sqrt(sum(x * x for x in left[k:k + block]) / block)
                   for k in range(0, len(left) - block + 1, block)]
            if not rms:
                continue
            total = math.sqrt(sum(r * r for r in rms) / len(rms))
            db = lambda v: 20 * math.log10(max(v, 1e-9) / expected)
            gaps, run = [], 0
            for r in rms:
                if r < 0.1 * expected:
                    run += 1
                else:
                    if run:
                        gaps.append(run * 10)
                    run = 0
            if run:
                gaps.append(run * 10)
            print(f"| {case} | {load} | {name} | {db(total):+.2f} | {db(min(rms)):+.2f} | "
                  f"{sum(1 for g in gaps if g > 20)} | {max(gaps, default=0)} |")


# --- soak summary ---------------------------------------------------------------

TONE = 0.05  # rms above which a window holds the tone (it plays at 0.177)
BIN = 0.1


def soak_summary(directory):
    events = []
    with open(os.path.join(directory, "events.log")) as f:
        for line in f:
            stamp, kind, *rest = line.split()
            events.append((float(stamp), kind, rest))
    tone_log = os.path.join(directory, "tone.log")
    if os.path.exists(tone_log):
        with open(tone_log) as f:
            for line in f:
                stamp, kind = line.split()
                events.append((float(stamp), kind, []))
    events.sort(key=lambda e: e[0])
    start = next(t for t, kind, _ in events if kind == "soak-start")
    end = next(t for t, kind, _ in events if kind == "soak-end")
    sinks = sorted({rest[0] for _, kind, rest in events if kind in ("unload", "load")} | {"Speakers", "Headphones"})
    windows, peaks, over = {}, {}, {}
    for sink in sinks:
        path = os.path.join(directory, f"levels-{sink}.log")
        entries = []
        if os.path.exists(path):
            with open(path) as f:
                for line in f:
                    stamp, rms, peak = line.split()
                    entries.append((float(stamp), float(rms)))
                    peaks[sink] = max(peaks.get(sink, 0.0), float(peak))
                    over[sink] = over.get(sink, 0) + (float(peak) > 1.0)
        entries.sort()
        windows[sink] = entries

    def tone_after(sink, t, until):
        """Seconds from t to the first window with the tone on sink, before until."""
        entries = windows[sink]
        k = bisect.bisect_left(entries, (t, -1.0))
        for stamp, rms in entries[k:]:
            if stamp >= until:
                break
            if rms > TONE:
                return stamp - t
        return None

    # Where the tone is, in bins over the whole soak.
    bins = int((end - start) / BIN)
    where = [set() for _ in range(bins)]
    for sink, entries in windows.items():
        for stamp, rms in entries:
            b = int((stamp - start) / BIN)
            if 0 <= b < bins and rms > TONE:
                where[b].add(sink)
    share = {}
    for b in where:
        key = "+".join(sorted(b)) or "none"
        share[key] = share.get(key, 0) + 1
    silences, run = [], 0  # (start bin, seconds)
    for k, b in enumerate(where):
        if b:
            if run:
                silences.append((k - run, run * BIN))
            run = 0
        else:
            run += 1
    if run:
        silences.append((bins - run, run * BIN))

    # What kwAmp cannot be held to: the time the player has no stream (its
    # server gone, or it not yet connected again), and after a restart the
    # time until the recorders are on again. Both are the tooling's.
    def first_after(t, kinds):
        return next((u for u, kind, _ in events if u >= t and kind in kinds), end)

    excluded = []
    for t, kind, _ in events:
        if kind == "restart-server":
            excluded.append((t, max(first_after(t, ("restart-server-done",)), first_after(t, ("tone-ready",)))))
        elif kind == "tone-lost":
            excluded.append((t, first_after(t, ("tone-ready",))))
    counted = [not any(a <= start + (k + 0.5) * BIN < b for a, b in excluded) for k in range(bins)]

    returns = []
    times = [t for t, _, _ in events]
    for i, (t, kind, rest) in enumerate(events):
        if kind != "load":
            continue
        following = next((u for u in times[i + 1:] if u > t), end)
        next_removal = next((u for u, k, _ in events[i + 1:] if k == "unload"), end)
        loss = next((u for u, k, r in reversed(events[:i]) if k == "unload" and r[0] == rest[0]), t)
        returns.append({"sink": rest[0], "at_s": round(t - start, 1),
                        "output_before": rest[1] if len(rest) > 1 else "?",
                        "tone_on_it_after_s": tone_after(rest[0], t, following),
                        "tone_on_it_before_next_removal_s": tone_after(rest[0], t, next_removal),
                        "tone_anywhere_after_unload_s": min(
                            (x for x in (tone_after(s, loss, following) for s in sinks) if x is not None),
                            default=None)})
    outcomes = {}
    for _, kind, rest in events:
        if kind == "output-after-switch":
            key = f"to {rest[1]}: {rest[0]}"
            outcomes[key] = outcomes.get(key, 0) + 1
    def seconds(value):
        return "never" if value is None else f"{value:.2f}"

    # One mark per second: # tone throughout, + some, . none, blank no recording;
    # and the events: s switch, x removal, o return.
    span = int(end - start) + 1
    lines = {}
    for sink, entries in windows.items():
        heard, total = [0] * span, [0] * span
        for stamp, rms in entries:
            k = int(stamp - start)
            if 0 <= k < span:
                total[k] += 1
                heard[k] += rms > TONE
        lines[sink] = "".join(" " if not t else "#" if h >= 0.8 * t else "+" if h else "." for h, t in zip(heard, total))
    marks = [" "] * span
    for t, kind, _ in events:
        k = int(t - start)
        if 0 <= k < span and kind in ("switch", "unload", "load", "reload-virtual", "restart-server"):
            marks[k] = {"switch": "s", "unload": "x", "load": "o", "reload-virtual": "v", "restart-server": "R"}[kind]
    lines["events"] = "".join(marks)
    print("Timeline, one mark per second (# tone, + part, . none, blank no recording; s switch, x removal, o return, "
          "v virtual device reloaded, R server restarted):")
    print("```")
    for minute in range(0, span, 60):
        for name, line in lines.items():
            print(f"{minute:4d}s {name:>10} |{line[minute:minute + 60]}|")
    print("```")

    print(f"Over {end - start:.0f} s, the tone was heard on: " + ", ".join(
        f"{k} {100.0 * v / bins:.1f} %" for k, v in sorted(share.items())))
    kept = sum(counted)
    heard = sum(1 for b, c in zip(where, counted) if b and c)
    print(f"Heard {100.0 * heard / max(kept, 1):.1f} % of the {kept * BIN:.0f} s that count against kwAmp, leaving out "
          f"{(bins - kept) * BIN:.1f} s in all: from each server restart until the player's stream and the recorders "
          f"were back, and any time the player had no stream")
    print("Largest sample on each real sink (full scale 1.0): " + ", ".join(
        f"{sink} {peaks.get(sink, 0.0):.3f} ({over.get(sink, 0)} windows of 50 ms beyond full scale)" for sink in sinks))
    lengths = [length for _, length in silences]
    print(f"Silences (no tone on any real sink): {sum(1 for s in lengths if s > 0.2 + 1e-9)} longer than 0.2 s, "
          f"{sum(lengths):.1f} s in all, the longest {max(lengths, default=0.0):.1f} s")
    causes = ("switch", "unload", "load", "reload-virtual", "restart-server")
    follows = {}
    for k, length in silences:
        if length <= 0.2 + 1e-9:
            continue
        t = start + k * BIN
        cause = next(((u, kind) for u, kind, _ in reversed(events) if u <= t + BIN and kind in causes), None)
        label = f"{cause[1]} ({t - cause[0]:+.1f} s)" if cause else "nothing"
        follows.setdefault(cause[1] if cause else "nothing", []).append((t - start, length, label))
    print("Silences over 0.2 s by the event they follow (the latest before them): " + ", ".join(
        f"{kind} {len(v)} (longest {max(x[1] for x in v):.1f} s)" for kind, v in sorted(follows.items())))
    long_ones = sorted((x for v in follows.values() for x in v if x[1] > 1.0 + 1e-9))
    if long_ones:
        print("\n| silence over 1 s at s | length s | follows |")
        print("|---|---|---|")
        for at, length, label in long_ones:
            print(f"| {at:.1f} | {length:.1f} | {label} |")
    print("Default switches, by what kwAmp's output did 1 s later (rebuilt = a new stream): " + ", ".join(
        f"{k} {v}" for k, v in sorted(outcomes.items())))
    print("\n| returned sink | at s | kwAmp's output before | tone on it within the next event | "
          "before the next removal | tone anywhere, from the removal |")
    print("|---|---|---|---|---|---|")
    for r in returns:
        print(f"| {r['sink']} | {r['at_s']} | {r['output_before']} | {seconds(r['tone_on_it_after_s'])} | "
              f"{seconds(r['tone_on_it_before_next_removal_s'])} | {seconds(r['tone_anywhere_after_unload_s'])} |")
    # A reload counts from its end; a restart from the server's return, with
    # when the player's stream and the recorders were back after it.
    changes = [(t, kind) for t, kind, _ in events if kind in ("reload-virtual-done", "server-back")]
    if changes:
        print("\n| event | at s | player's stream back, s | recorders back, s | tone on a real sink, s |")
        print("|---|---|---|---|---|")
        for t, kind in changes:
            following = next((u for u, kd, _ in events if u > t and kd in ("unload", "reload-virtual", "restart-server")), end)
            back = min((x for x in (tone_after(s, t, following) for s in sinks) if x is not None), default=None)
            if kind == "server-back":
                ready = next((u for u, kd, _ in reversed(events) if kd == "tone-ready" and u <= t), None)
                lost = next((u for u, kd, _ in reversed(events) if kd == "tone-lost" and u <= t), None)
                if ready is not None and (lost is None or ready > lost):
                    player = f"{ready - t:.2f} (before)"  # connected while the server was coming up
                else:
                    player = seconds(first_after(t, ("tone-ready",)) - t if first_after(t, ("tone-ready",)) < end else None)
                recorders = f"{first_after(t, ('restart-server-done',)) - t:.2f}"
                print(f"| server restarted | {t - start:.1f} | {player} | {recorders} | {seconds(back)} |")
            else:
                print(f"| virtual device reloaded | {t - start:.1f} | - | - | {seconds(back)} |")


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    command, args = argv[1], argv[2:]
    if command == "record":
        record(args[0], float(args[1]), int(args[2]), args[3:])
    elif command == "latency":
        latency(args[0], args[1], args[2], float(args[3]) if len(args) > 3 else 0.5)
    elif command == "cpu":
        thread_pid = None
        if args[1] == "--threads":
            thread_pid = args[2]
            del args[1:3]
        groups = {pair.split("=", 1)[0]: pair.split("=", 1)[1].split(",") for pair in args[1:]}
        cpu(float(args[0]), groups, thread_pid)
    elif command == "streams":
        print(json.dumps(server_streams()))
    elif command == "stream-of":
        stream_of(args[0])
    elif command == "streams-named":
        streams_named(args[0])
    elif command == "levels":
        levels(args[0], args[1])
    elif command == "tone":
        tone(args[0], float(args[1]), args[2] if len(args) > 2 else None)
    elif command == "table":
        table(args[0], args[1], int(args[2]) if len(args) > 2 else 0)
    elif command == "first-click":
        first_click(args[0], args[1], args[2])
    elif command == "holds":
        holds(args[0], float(args[1]))
    elif command == "soak-summary":
        soak_summary(args[0])
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
