"""kestrel benchmarks: kestrel against the everyday tools, timed in the same run.

    .venv/bin/python bench/run.py                  # all cases, 8192 x 8192 scene, 3 runs each
    .venv/bin/python bench/run.py --quick          # 2048 x 2048 scene, for a smoke run
    .venv/bin/python bench/run.py --case ndvi --repeat 5 --markdown

The input scene is generated once into bench/data/ and reused. For every case, each tool first
runs once untimed while the results are checked against GDAL + NumPy (a wrong result stops the
run); then the tools run in turn, kestrel first (k, a, b, c, k, a, b, c, ...), --repeat times,
and the table gives the median wall-clock seconds and kestrel's median divided by the tool's.
"""
from __future__ import annotations

import argparse
import datetime
import gc
import os
import platform
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import numpy as np  # noqa: E402
from osgeo import gdal  # noqa: E402

import kestrel  # noqa: E402

import bench_cases  # noqa: E402
import bench_data  # noqa: E402
from bench_cases import CheckFailed, Context, Unavailable  # noqa: E402

FULL_SIZE = 8192
QUICK_SIZE = 2048


def log(message: str = "") -> None:
    """Progress, on stderr, so that stdout holds only the report."""
    print(message, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------------------------
# The machine


def kestrel_threads() -> int:
    """Worker threads kestrel gets from OpenMP: OMP_NUM_THREADS when set, else all CPUs."""
    setting = os.environ.get("OMP_NUM_THREADS", "").split(",")[0].strip()
    if setting.isdigit() and int(setting) > 0:
        return int(setting)
    return os.cpu_count() or 1


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def ram_gib() -> str:
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemTotal:"):
                    return f"{int(line.split()[1]) / 2**20:.1f} GiB"
    except OSError:
        pass
    return "unknown"


def kestrel_version() -> str:
    try:
        from importlib.metadata import version

        text = version("kestrel")
    except Exception:
        text = "unknown version"
    repo = os.path.dirname(HERE)
    try:
        commit = subprocess.run(["git", "-C", repo, "describe", "--always", "--dirty"],
                                capture_output=True, text=True, timeout=10).stdout.strip()
        if commit:
            text += f", source {commit}"
    except (OSError, subprocess.SubprocessError):
        pass
    return text


def machine_header(size: int, scene: str, threads: int, repeat: int) -> list[tuple[str, str]]:
    load = os.getloadavg()
    return [
        ("date", datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z")),
        ("cpu", f"{cpu_model()}, {os.cpu_count()} logical CPUs"),
        ("ram", ram_gib()),
        ("os", f"{platform.system()} {platform.release()}"),
        ("kestrel", f"{kestrel_version()}, backend {kestrel.backend()}, {threads} worker threads"),
        ("gdal", gdal.VersionInfo("RELEASE_NAME")),
        ("python / numpy", f"{platform.python_version()} / {np.__version__}"),
        ("scene", f"{os.path.relpath(scene)}: {size} x {size}, 4 bands uint16, tiled 512, DEFLATE "
                  f"({os.path.getsize(scene) / 2**20:.0f} MiB)"),
        ("runs", f"median of {repeat}, tools alternating, after one untimed checked run"),
        ("load average", f"{load[0]:.2f} {load[1]:.2f} {load[2]:.2f} at start"),
    ]


# ---------------------------------------------------------------------------------------------
# Timing


def cpu_seconds() -> float:
    """CPU time of this process and its finished children (gdal_calc.py)."""
    me = resource.getrusage(resource.RUSAGE_SELF)
    kids = resource.getrusage(resource.RUSAGE_CHILDREN)
    return me.ru_utime + me.ru_stime + kids.ru_utime + kids.ru_stime


def machine_cpu_seconds() -> tuple[float, float]:
    """(busy, stolen) CPU seconds of the whole machine since boot, from /proc/stat; (0, 0) when
    that is not readable. Busy minus this process's own CPU time is what others used."""
    try:
        with open("/proc/stat") as f:
            fields = [int(x) for x in f.readline().split()[1:]]
    except (OSError, ValueError):
        return 0.0, 0.0
    hz = os.sysconf("SC_CLK_TCK")
    user, nice, system, _idle, _iowait, irq, softirq = fields[:7]
    steal = fields[7] if len(fields) > 7 else 0
    return (user + nice + system + irq + softirq) / hz, steal / hz


class Timings:
    def __init__(self, tool):
        self.tool = tool
        self.wall: list[float] = []
        self.cpu: list[float] = []
        self.phases: list[dict[str, float]] = []

    @property
    def median(self) -> float:
        return statistics.median(self.wall)


def time_once(tool, timings: Timings) -> float:
    gc.collect()
    c0 = cpu_seconds()
    t0 = time.perf_counter()
    result = tool.run()
    wall = time.perf_counter() - t0
    cpu = cpu_seconds() - c0
    del result  # freed outside the timing
    if tool.after is not None:
        tool.after()
    if tool.extrapolated is not None:
        # The tool did a sample of the job and timed its parts itself; it reports the time the
        # whole job would take (the table says so in the tool's name).
        wall, cpu = tool.extrapolated()
    timings.wall.append(wall)
    timings.cpu.append(cpu)
    if tool.phases is not None:
        timings.phases.append(tool.phases())
    return wall


def run_cases(name: str, ctx: Context, repeat: int) -> list[dict]:
    """Runs the case registered as name; a builder may return several cases (focal returns one
    per statistic), which run one after the other."""
    log(f"\n== {name}")
    try:
        built = bench_cases.REGISTRY[name](ctx)
    except Unavailable as why:
        log(f"{name}: skipped, {why}")
        return [{"name": name, "skipped": str(why)}]
    cases = built if isinstance(built, list) else [built]
    results = []
    try:
        for i, case in enumerate(cases):
            cases[i] = None  # run_case closes it; then its data can go
            results.append(run_case(case, ctx, repeat))
    finally:
        for case in cases:
            if case is not None and case.close is not None:
                case.close()
    return results


def run_case(case, ctx: Context, repeat: int) -> dict:
    name = case.name
    if len(name.split()) > 1:
        log(f"\n-- {name}")
    try:
        for tool in case.tools:
            if tool.run is None:
                log(f"{name}: {tool.name} skipped, {tool.skip_reason}")
        log(f"{name}: checking results (untimed run) ...")
        t0 = time.perf_counter()
        try:
            summary = case.check()
        except CheckFailed as failure:
            log(f"\nFAILED: {name}: {failure}")
            raise SystemExit(f"benchmark stopped: case {name} gives a wrong result ({failure})")
        log(f"{name}: check ok in {time.perf_counter() - t0:.1f} s: {summary}")

        timings = [Timings(tool) for tool in case.tools]
        wall0, (busy0, steal0), own0 = time.perf_counter(), machine_cpu_seconds(), cpu_seconds()
        for i in range(repeat):
            for t in timings:
                if t.tool.run is None:
                    continue
                wall = time_once(t.tool, t)
                log(f"{name}: run {i + 1}/{repeat}  {t.tool.name:<36} {wall:8.3f} s")
        (busy1, steal1), own1 = machine_cpu_seconds(), cpu_seconds()
        others = max(0.0, (busy1 - busy0) - (own1 - own0))
        return {"name": name, "case": case, "timings": timings, "check": summary,
                "machine": (time.perf_counter() - wall0, others, steal1 - steal0)}
    finally:
        if case.close is not None:
            case.close()


# ---------------------------------------------------------------------------------------------
# Report


def fmt(seconds: float) -> str:
    return f"{seconds:.3f}"


def fmt_ratio(ratio: float) -> str:
    """Two decimals; two significant digits below 0.1 (0.0026 rather than 0.00)."""
    return f"{ratio:.2f}" if ratio >= 0.1 else f"{ratio:.2g}"


def report_rows(results: list[dict]) -> list[list[str]]:
    rows = []
    for r in results:
        if "skipped" in r:
            rows.append([r["name"], "not available yet", "", "", "", "", ""])
            continue
        timings = r["timings"]
        k = timings[0]
        for t in timings:
            if t.tool.run is None:
                rows.append([r["name"], t.tool.name, "skipped", "", "", "", ""])
                continue
            rows.append([r["name"], t.tool.name, fmt(t.median), fmt(min(t.wall)), fmt(max(t.wall)),
                         fmt(statistics.median(t.cpu)), fmt_ratio(k.median / t.median)])
    return rows


def case_notes(r: dict) -> list[str]:
    if "skipped" in r:
        return [f"{r['name']}: skipped, {r['skipped']}."]
    case, timings = r["case"], r["timings"]
    notes = [f"{case.name}: {case.what}. Check: {r['check']}."]
    by_name = {t.tool.name: t for t in timings}
    k = timings[0]
    for t in timings:
        if t.tool.run is None:
            notes.append(f"{case.name}: {t.tool.name} skipped ({t.tool.skip_reason}).")
    for t in timings:
        if t.phases:
            parts = [f"{key} {statistics.median(p[key] for p in t.phases):.3f} s" for key in t.phases[0]]
            notes.append(f"{case.name}: {t.tool.name} phases (median): " + ", ".join(parts) + ".")
    notes += [f"{case.name}: {note}" for note in case.notes]
    if not case.aims:
        notes.append(f"{case.name}: aims: none set.")
    for aim in case.aims:
        other = by_name.get(aim.tool)
        head = f"{case.name}: aim kestrel <= {aim.factor:g} x {aim.label}"
        if other is None or other.tool.run is None:
            notes.append(f"{head}: not measured ({aim.label} skipped).")
            continue
        ratio = k.median / other.median
        if ratio <= aim.factor:
            notes.append(f"{head}: met ({fmt_ratio(ratio)} x).")
        else:
            notes.append(f"{head}: MISSED, kestrel is {fmt_ratio(ratio)} x; it needs to be "
                         f"{(1 - aim.factor / ratio) * 100:.0f} % faster "
                         f"({k.median:.3f} s -> {aim.factor * other.median:.3f} s).")
    wall, others, steal = r["machine"]
    share = others / (wall * (os.cpu_count() or 1)) if wall > 0 else 0.0
    note = (f"{case.name}: while timing ({wall:.0f} s), other processes used {others:.0f} CPU-s "
            f"({share * 100:.0f} % of the machine), {steal:.0f} CPU-s stolen by the hypervisor.")
    if share >= 0.05:
        note += " The machine was not idle: these timings are inflated and noisy."
    notes.append(note)
    return notes


HEADINGS = ["case", "tool", "median s", "min s", "max s", "cpu s", "kestrel / tool"]
NUMERIC = {2, 3, 4, 5, 6}


def print_report(header, results, markdown: bool) -> None:
    rows = report_rows(results)
    notes = [n for r in results for n in case_notes(r)]
    if markdown:
        print("## kestrel benchmarks\n")
        for key, value in header:
            print(f"- {key}: {value}")
        print()
        print("| " + " | ".join(HEADINGS) + " |")
        print("|" + "|".join("---:" if i in NUMERIC else "---" for i in range(len(HEADINGS))) + "|")
        for row in rows:
            print("| " + " | ".join(row) + " |")
        print()
        for note in notes:
            print(f"- {note}")
        return
    widths = [max(len(x) for x in col) for col in zip(HEADINGS, *rows)]
    line = lambda cells: "  ".join(  # noqa: E731
        c.rjust(w) if i in NUMERIC else c.ljust(w) for i, (c, w) in enumerate(zip(cells, widths)))
    print()
    print(line(HEADINGS).rstrip())
    print("  ".join("-" * w for w in widths))
    for row in rows:
        print(line(row).rstrip())
    print()
    for note in notes:
        print(note)


def print_header(header, markdown: bool) -> None:
    if markdown:
        return  # printed with the report, as Markdown
    print("kestrel benchmarks")
    for key, value in header:
        print(f"  {key + ':':<15} {value}")
    sys.stdout.flush()


# ---------------------------------------------------------------------------------------------


def main(argv=None) -> int:
    cases = list(bench_cases.REGISTRY)
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--repeat", type=int, default=3, help="timed runs per tool (default 3)")
    parser.add_argument("--quick", action="store_true",
                        help=f"use a {QUICK_SIZE} x {QUICK_SIZE} scene instead of {FULL_SIZE} x {FULL_SIZE}")
    parser.add_argument("--case", action="append", metavar="NAME",
                        help=f"run only this case (repeatable or comma-separated): {', '.join(cases)}")
    parser.add_argument("--markdown", action="store_true", help="print the report as Markdown")
    parser.add_argument("--data-dir", default=os.path.join(HERE, "data"),
                        help="where the scene is kept (default bench/data)")
    args = parser.parse_args(argv)
    if args.repeat < 1:
        parser.error("--repeat must be at least 1")
    selected = cases
    if args.case:
        selected = [c.strip() for arg in args.case for c in arg.split(",") if c.strip()]
        unknown = [c for c in selected if c not in bench_cases.REGISTRY]
        if unknown:
            parser.error(f"unknown case(s) {', '.join(unknown)}; known: {', '.join(cases)}")

    size = QUICK_SIZE if args.quick else FULL_SIZE
    scene = bench_data.ensure(args.data_dir, size, log)  # before any timing
    threads = kestrel_threads()
    header = machine_header(size, scene, threads, args.repeat)
    print_header(header, args.markdown)

    tmp_dir = tempfile.mkdtemp(prefix="run-", dir=args.data_dir)
    try:
        ctx = Context(scene=scene, size=size, tmp_dir=tmp_dir, threads=threads,
                      gdal_calc=shutil.which("gdal_calc.py"))
        results = [r for name in selected for r in run_cases(name, ctx, args.repeat)]
    finally:
        shutil.rmtree(tmp_dir, ignore_errors=True)
    print_report(header, results, args.markdown)
    return 0


if __name__ == "__main__":
    sys.exit(main())
