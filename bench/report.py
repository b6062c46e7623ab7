#!/usr/bin/env python3
"""Writes bench/RESULTS.md and the latency plot from one run of bench/run-benchmarks.

  report.py --results DIR --markdown RESULTS.md --plot latency.png --idle-seconds N --quick 0|1

DIR holds each benchmark's output (<name>.txt), Google Benchmark JSON files (<target>.json),
served.json from bench/served_bench.py, resident_streams.json and resident_streams_large.json from
the two runs of bench/resident_streams_bench.py (whose goals for its scale each run's rows show)
and resident_metrics.json from bench/resident_metrics_bench.py. A figure that a benchmark did not
produce is shown as "not measured", never guessed.
"""

import argparse
import datetime
import json
import os
import platform
import re
import statistics
import subprocess
from pathlib import Path

from resident_streams_bench import GOALS, goal_scale

NOT_MEASURED = "not measured"
# The runs of the resident streams benchmark, each with the streams it holds unless it says.
RESIDENT_STREAM_RUNS = (("resident_streams.json", 1000), ("resident_streams_large.json", 10000))
# The JSON files that the Python benchmarks write; every other JSON file is Google Benchmark's.
OWN_JSON = ("served.json", "resident_metrics.json") + tuple(name for name, _ in RESIDENT_STREAM_RUNS)
RESIDENT = "resident via nginx fastcgi_pass"
CGI_LIGHTTPD = "CGI via lighttpd"
CGI_NGINX = "CGI via nginx + fcgiwrap"


def machine() -> str:
    cpu = "unknown CPU"
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
    memory_kib = int(Path("/proc/meminfo").read_text().split()[1])
    debian = Path("/etc/debian_version").read_text().strip() if Path("/etc/debian_version").exists() else "?"
    versions = []
    for command in (["lighttpd", "-v"], ["nginx", "-v"], ["curl", "--version"]):
        try:
            done = subprocess.run(command, capture_output=True, text=True)
            versions.append((done.stdout or done.stderr).splitlines()[0].strip())
        except (OSError, IndexError):
            pass
    load = "load average %.2f %.2f %.2f as the report was written" % os.getloadavg()
    return ("%s, %d logical cores (%s), %.1f GiB RAM; Linux %s; Debian %s; %s"
            % (cpu, os.cpu_count(), load, memory_kib / 1048576, platform.release(), debian, "; ".join(versions)))


def read_text(results: Path, name: str) -> str:
    path = results / (name + ".txt")
    return path.read_text() if path.exists() else ""


def verdict(value, goal, lower_is_better=True) -> str:
    if value is None:
        return NOT_MEASURED
    return "met" if (value <= goal if lower_is_better else value >= goal) else "**missed**"


def fmt(value, unit="", digits=2) -> str:
    return NOT_MEASURED if value is None else ("%.*f%s" % (digits, value, unit))


def node_vs_curl(text: str) -> dict:
    """Figures of node_metrics_bench.sh, one per body size."""
    found = {}
    pattern = (r"^(?P<label>[^:\n]+): (?P<pairs>\d+) pairs; node-metrics median (?P<ours>[\d.]+) ms, "
               r"curl alone median (?P<curl>[\d.]+) ms; ratio of medians (?P<ratio>[\d.]+)")
    spread = (r"node-metrics min (?P<ours_min>[\d.]+) max (?P<ours_max>[\d.]+) ms, "
              r"curl alone min (?P<curl_min>[\d.]+) max (?P<curl_max>[\d.]+) ms")
    for match in re.finditer(pattern, text, re.M):
        figures = {k: float(v) for k, v in match.groupdict().items() if k != "label"}
        line_end = text.find("\n", match.end())
        extra = re.search(spread, text[match.end():line_end if line_end >= 0 else len(text)])
        if extra:
            figures.update({k: float(v) for k, v in extra.groupdict().items()})
        found[match.group("label")] = figures
    return found


def google_benchmarks(results: Path) -> dict:
    """Median, min and max real time (ms) over the repetitions of every benchmark run."""
    figures = {}
    for path in results.glob("*.json"):
        if path.name in OWN_JSON:
            continue
        data = json.loads(path.read_text())
        runs = {}
        for entry in data.get("benchmarks", []):
            if entry.get("run_type", "iteration") != "iteration":
                continue
            scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[entry.get("time_unit", "ns")]
            runs.setdefault(entry["run_name"], []).append(entry["real_time"] * scale)
        for name, times in runs.items():
            figures[name] = {"median": statistics.median(times), "min": min(times), "max": max(times), "n": len(times)}
    return figures


def spread(figures) -> str:
    """Min and max of a Google Benchmark figure over its repetitions; empty when not measured."""
    if not figures:
        return ""
    return "min %.3f, max %.3f ms over %d repetitions" % (figures["min"], figures["max"], figures["n"])


def idle_stream(text: str) -> dict:
    memory = re.search(r"unshared memory: (\d+) KiB", text)
    cpu = re.search(r"CPU per hour:\s+(\d+) ms", text)
    baseline = re.search(r"one-entry table: (\d+) ms", text)
    release = re.search(r"previous release \((.+?)\), side by side: CPU per hour (\d+) ms, unshared memory (\d+) KiB", text)
    return {"memory_kib": int(memory.group(1)) if memory else None,
            "cpu_s_per_hour": int(cpu.group(1)) / 1000 if cpu else None,
            "baseline_s_per_hour": int(baseline.group(1)) / 1000 if baseline else None,
            "release": release.group(1) if release else None,
            "release_s_per_hour": int(release.group(2)) / 1000 if release else None,
            "release_memory_kib": int(release.group(3)) if release else None}


def churn_stream(text: str) -> dict:
    """The followed stream's CPU over the poll-only stream's, in % of a core, beside a busy writer."""
    over = re.search(r"over poll-only:\s+(-?[\d.]+) %", text)
    writer = re.search(r"writer alone: (\d+) names; beside the two streams: (\d+) names", text)
    return {"over_percent": float(over.group(1)) if over else None,
            "writer": "writer alone %s names, beside the streams %s" % writer.groups() if writer else ""}


def read_json(results: Path, name: str) -> dict:
    path = results / name
    return json.loads(path.read_text()) if path.exists() else {}


def resident_stream_rows(streams: dict, planned: int, cgi_stream_s_per_hour) -> list:
    """The goal rows of one run of the resident streams benchmark, `planned` streams unless it
    says, against the goals of its scale."""
    count = streams.get("streams", planned)
    goals = GOALS[goal_scale(count)]
    program = "CGI session-slots via fcgiwrap" if streams.get("server") == "cgi" else "resident session-slots"
    where = "%s, %s streams through nginx" % (program, "{:,}".format(count))
    latency = streams.get("latency", {})
    checks = ("every event checked: " + ("passed" if not streams.get("failures") else "**failed**: " + "; ".join(streams["failures"]))
              if streams else "")
    p99 = latency.get("p99")
    detail = ("p50 %.2f ms, max %.2f ms; %d changes at %d a second, %d missed; %s"
              % (latency["median"], latency["max"], streams["changes"], streams["changes_per_second"], latency["missed"], checks)
              if p99 is not None else checks)
    rows = [("%s: change -> event p99" % where, "<= %g ms" % goals.p99_ms, fmt(p99, " ms", 2), detail,
             verdict(p99, goals.p99_ms))]
    before, opened = streams.get("memory_before"), streams.get("memory_open")
    per = {key: (opened[key] - before[key]) / count for key in ("rss", "pss", "uss")} if before and opened else {}
    idle_memory = streams.get("memory_idle")
    detail = ("Pss %.2f KiB, Rss %.2f KiB per stream; the process before the streams Rss %d KiB, Uss %d KiB; with them "
              "Rss %d KiB, Uss %d KiB; after the changes and the idle time Uss %.2f KiB per stream"
              % (per["pss"], per["rss"], before["rss"], before["uss"], opened["rss"], opened["uss"],
                 (idle_memory["uss"] - before["uss"]) / count) if per else "")
    rows.append(("%s: memory per open stream (Uss)" % where, "<= %g KiB" % goals.uss_kib_per_stream,
                 fmt(per.get("uss"), " KiB", 2), detail, verdict(per.get("uss"), goals.uss_kib_per_stream)))
    idle = streams.get("idle", {})
    value = idle.get("cpu_s_per_stream_hour")
    cgi = ("%.2f s per stream-hour (idle stream above)" % cgi_stream_s_per_hour if cgi_stream_s_per_hour is not None
           else NOT_MEASURED)
    detail = ("%.2f s of CPU over %.0f s with all open; one CGI stream today: %s" % (idle["cpu_seconds"], idle["seconds"], cgi)
              if idle else "")
    rows.append(("%s: idle CPU per stream-hour" % where, "<= %g s" % goals.cpu_s_per_stream_hour, fmt(value, " s", 4),
                 detail, verdict(value, goals.cpu_s_per_stream_hour)))
    return rows


def resident_metrics_row(metrics: dict) -> tuple:
    """The goal row of node-metrics resident against CGI."""
    ratio = metrics.get("ratio")
    detail = ("%.2f ms vs %.2f ms (medians of %d rounds); CGI via nginx + fcgiwrap %.2f ms"
              % (metrics[RESIDENT]["median"], metrics[CGI_LIGHTTPD]["median"], metrics[RESIDENT]["n"], metrics[CGI_NGINX]["median"])
              if metrics else "")
    return ("node-metrics resident via nginx fastcgi_pass / CGI via lighttpd", "<= 1.00", fmt(ratio, "", 3), detail,
            verdict(ratio, 1.0))


def resident_stream_table(streams: dict) -> list:
    """The detail section of one run of the resident streams benchmark, when it measured."""
    lines = []
    latency = streams.get("latency", {})
    if latency.get("n"):
        title = ("CGI session-slots via fcgiwrap, one process per stream" if streams["server"] == "cgi"
                 else "Resident session-slots, one process")
        lines += ["", "## %s through nginx fastcgi_pass (%d streams)" % (title, streams["streams"]), "",
                  "| Changes | Missed | p50 | p90 | p99 | Min | Max | Streams opened in | Pings while idle |",
                  "|---|---|---|---|---|---|---|---|---|",
                  "| %d | %d | %.2f ms | %.2f ms | %.2f ms | %.2f ms | %.2f ms | %.1f s | %d in %.0f s |"
                  % (streams["changes"], latency["missed"], latency["median"], latency["p90"], latency["p99"], latency["min"],
                     latency["max"], streams["open_seconds"], streams["idle"]["pings"], streams["idle"]["seconds"]),
                  "", "| Measured processes | Rss | Pss | Uss | Descriptors |", "|---|---|---|---|---|"]
        for label, memory, descriptors in (("before the streams", "memory_before", "descriptors_before"),
                                           ("with them open", "memory_open", "descriptors_open"),
                                           ("after the changes and the idle time", "memory_idle", None)):
            figures = streams[memory]
            lines.append("| %s | %d KiB | %d KiB | %d KiB | %s |" % (label, figures["rss"], figures["pss"], figures["uss"],
                                                                   streams[descriptors] if descriptors else "-"))
        lines.append("| after the client closed them | - | - | - | %d |" % streams["descriptors_after"])
    return lines


def resident_metrics_table(metrics: dict) -> list:
    """The detail section of node-metrics resident against CGI, when it was measured."""
    lines = []
    if metrics:
        lines += ["", "## Node metrics, resident against CGI (1 KB body, one request per connection)", "",
                  "| Server side | Median | Min | p90 | p99 | Max |", "|---|---|---|---|---|---|"]
        for name in (RESIDENT, CGI_LIGHTTPD, CGI_NGINX):
            f = metrics[name]
            lines.append("| %s | %.2f ms | %.2f ms | %.2f ms | %.2f ms | %.2f ms |" % (name, f["median"], f["min"], f["p90"], f["p99"], f["max"]))
    return lines


def plot(served: dict, resident_runs: list, path: Path) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, (left, right) = plt.subplots(1, 2, figsize=(13, 5))
    for writer, streams in served.get("change_latency", {}).items():
        for name, figures in streams.items():
            samples = sorted(figures["samples"])
            left.plot(samples, [(i + 1) / len(samples) for i in range(len(samples))],
                      linestyle="-" if writer == "atomic replace" else "--", label="%s, %s (n=%d)" % (name, writer, len(samples)))
    resident_goals = set()
    for resident_streams in resident_runs:
        resident = sorted(resident_streams.get("latency", {}).get("samples", []))
        if resident:
            left.plot(resident, [(i + 1) / len(resident) for i in range(len(resident))], linestyle="-.",
                      label="%s session-slots, %d streams via nginx, atomic replace (n=%d)"
                      % (resident_streams["server"], resident_streams["streams"], len(resident)))
            resident_goals.add(GOALS[goal_scale(resident_streams["streams"])].p99_ms)
    for goal in sorted(resident_goals):
        left.axvline(goal, color="grey", linestyle="-.", linewidth=0.8, label="goal p99 %g ms, many streams via nginx" % goal)
    left.axvline(2, color="grey", linestyle="--", linewidth=0.8, label="goal p50 2 ms")
    left.axvline(20, color="grey", linestyle=":", linewidth=0.8, label="goal p99 20 ms")
    left.set_xscale("log")
    left.set(title="Slots change to event through lighttpd (and nginx)", xlabel="latency (ms, log scale)", ylabel="fraction of changes")
    left.legend(loc="lower right", fontsize="x-small")
    metrics = served.get("metrics", {}).get("samples", {})
    if metrics:
        names = list(metrics)
        right.boxplot([metrics[name] for name in names], labels=[n.replace(" via ", "\nvia ") for n in names],
                      showfliers=True, whis=(1, 99))
        right.set(title="Node metrics request, 1 KB body (whiskers p1-p99)", ylabel="wall time per request (ms)")
    figure.tight_layout()
    figure.savefig(path, dpi=110)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--results", required=True, type=Path)
    parser.add_argument("--markdown", required=True, type=Path)
    parser.add_argument("--plot", required=True, type=Path)
    parser.add_argument("--idle-seconds", required=True, type=int)
    parser.add_argument("--quick", default="0")
    args = parser.parse_args()
    results = args.results

    served_path = results / "served.json"
    served = json.loads(served_path.read_text()) if served_path.exists() else {}
    curl = node_vs_curl(read_text(results, "node_metrics_vs_curl"))
    google = google_benchmarks(results)
    idle = idle_stream(read_text(results, "idle_stream"))
    metrics = served.get("metrics", {})
    latency = served.get("change_latency", {})

    rows = []
    for label, goal in (("1 KB body", 1.15), ("10 MB body", 1.2)):
        figures = curl.get(label)
        ratio = figures["ratio"] if figures else None
        detail = ("%.2f ms vs %.2f ms (medians of %d pairs)" % (figures["ours"], figures["curl"], figures["pairs"])
                  if figures else "")
        if figures and "ours_min" in figures:
            detail += "; min/max %.2f/%.2f vs %.2f/%.2f ms" % (figures["ours_min"], figures["ours_max"],
                                                              figures["curl_min"], figures["curl_max"])
        rows.append(("node-metrics / bare curl, %s" % label, "<= %.2f" % goal, fmt(ratio, "", 3), detail, verdict(ratio, goal)))
    shell = metrics.get("ratio_vs_shell")
    rows.append(("node-metrics / shell CGI, both through lighttpd", "<= 1.10", fmt(shell, "", 3),
                 "medians of %d rounds" % metrics["node-metrics via lighttpd"]["n"] if metrics else "", verdict(shell, 1.1)))
    rows.append(("node-metrics via lighttpd / nginx proxy_pass", "none", fmt(metrics.get("ratio_vs_nginx"), "", 3), "", "-"))
    for writer in ("atomic replace", "in-place write and close"):
        streams = latency.get(writer, {})
        ours = streams.get("session-slots")
        for key, goal, label in (("median", 2, "p50"), ("p99", 20, "p99")):
            value = ours[key] if ours else None
            beside = "; ".join("%s %.1f ms" % (name, streams[name][key])
                               for name in ("inotify streamer", "poll-only session-slots") if name in streams)
            rows.append(("change -> event %s through lighttpd, %s" % (label, writer), "<= %d ms" % goal,
                         fmt(value, " ms", 1), beside, verdict(value, goal)))
    rewrites = served.get("rewrites", {})
    ours = rewrites.get("session-slots")
    poll_only = rewrites.get("poll-only session-slots")
    detail = ("%d rewrites in %.0f s" % (rewrites["rewrites"], rewrites["seconds"])) if rewrites else ""
    rows.append(("rewrites 100/s: most events in one second", "<= 20", fmt(ours["peak_per_second"] if ours else None, "", 0),
                 detail + ("; %d events in all" % ours["events"] if ours else ""),
                 verdict(ours["peak_per_second"] if ours else None, 20)))
    rows.append(("rewrites 100/s: last event is the final content", "yes", "yes" if ours and ours["last_is_final"] else
                 ("no" if ours else NOT_MEASURED), "", verdict(None if not ours else (0 if ours["last_is_final"] else 1), 0)))
    rows.append(("rewrites 100/s: partial files received", "<= poll-only", fmt(ours["partial"] if ours else None, "", 0),
                 "poll-only session-slots: %d of %d events" % (poll_only["partial"], poll_only["events"]) if poll_only else "",
                 verdict(ours["partial"] if ours else None, poll_only["partial"] if poll_only else 0)))
    rows.append(("idle stream CPU per stream-hour", "<= 1.0 s", fmt(idle["cpu_s_per_hour"], " s", 2),
                 "over %d s; same stream with a one-entry table: %s" % (args.idle_seconds, fmt(idle["baseline_s_per_hour"], " s")),
                 verdict(idle["cpu_s_per_hour"], 1.0)))
    release_memory = ", unshared memory %s" % fmt(idle["release_memory_kib"] / 1024, " MiB", 2) if idle["release"] else ""
    rows.append(("idle stream CPU per stream-hour, previous release", "none", fmt(idle["release_s_per_hour"], " s", 2),
                 "%s on the same fixture, side by side%s" % (idle["release"] or "not run", release_memory), "-"))
    unknown_id = re.search(r"CPU: ([\d.]+) % of a core", read_text(results, "unknown_id_stream"))
    unknown_id_percent = float(unknown_id.group(1)) if unknown_id else None
    rows.append(("unknown-id stream over 300 meta.json of 256 KiB, CPU after its first 10 s", "<= 2 % of a core",
                 fmt(unknown_id_percent, " %", 2), "meta.json fields kept while each file is unchanged",
                 verdict(unknown_id_percent, 2.0)))
    churn = churn_stream(read_text(results, "churn_stream"))
    rows.append(("stream beside 14,000 names a second made and removed in a followed folder, over poll-only",
                 "<= 2 % of a core", fmt(churn["over_percent"], " %", 2), churn["writer"],
                 verdict(churn["over_percent"], 2.0)))
    resident_runs = [read_json(results, name) for name, _ in RESIDENT_STREAM_RUNS]
    resident_metrics = read_json(results, "resident_metrics.json")
    for resident_streams, (_, planned) in zip(resident_runs, RESIDENT_STREAM_RUNS):
        rows += resident_stream_rows(resident_streams, planned, idle["cpu_s_per_hour"])
    rows.append(resident_metrics_row(resident_metrics))
    memory_mib = idle["memory_kib"] / 1024 if idle["memory_kib"] is not None else None
    rows.append(("idle stream unshared memory", "<= 1 MiB", fmt(memory_mib, " MiB", 2), "Private_Clean + Private_Dirty",
                 verdict(memory_mib, 1.0)))
    for name, goal, label in (("BM_LocateDirectLastRoot", 5.0, "direct hit, session in the last of 200 checkouts"),
                              ("BM_LocateDirectFirstRoot", 5.0, "direct hit, session in the first root"),
                              ("BM_LocateByPointerFile", 0.5, "fast stage: pointer file"),
                              ("BM_LocateByFreshBotCache", 0.5, "fast stage: fresh bot cache"),
                              ("BM_ScanSessionCwds", 100.0, "working-directory scan, 10,000 sessions")):
        figures = google.get(name)
        value = figures["median"] if figures else None
        rows.append(("locate: %s" % label, "<= %g ms" % goal, fmt(value, " ms", 3), spread(figures), verdict(value, goal)))
    figures = google.get("BM_LocateUnknownIdOverLargeMetaFiles")
    rows.append(("locate: unknown id, 300 sessions with 256 KiB meta.json (64 MiB read, then not found)", "none",
                 fmt(figures["median"] if figures else None, " ms", 3), spread(figures), "-"))

    lines = [
        "# Benchmark results",
        "",
        "Written by `make bench` (bench/run-benchmarks); do not edit by hand.",
        "",
        "- Date: %s" % datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z"),
        "- Machine: %s" % machine(),
        "- Run: %s" % ("quick (BENCH_QUICK=1)" if args.quick == "1" else "full"),
        "",
        "## Against the goals",
        "",
        "| What | Goal | Median | Detail | Verdict |",
        "|---|---|---|---|---|",
    ]
    lines += ["| %s |" % " | ".join(row) for row in rows]
    if metrics:
        lines += ["", "## Node metrics through the web server (1 KB body, one request per connection)", "",
                  "| Server side | Median | Min | p90 | p99 | Max |", "|---|---|---|---|---|---|"]
        for name in ("node-metrics via lighttpd", "shell CGI via lighttpd", "nginx proxy_pass"):
            f = metrics[name]
            lines.append("| %s | %.2f ms | %.2f ms | %.2f ms | %.2f ms | %.2f ms |" % (name, f["median"], f["min"], f["p90"], f["p99"], f["max"]))
    if latency:
        lines += ["", "## Slots change to event through lighttpd", "",
                  "| Writer | Streamer | Changes | Missed | p50 | p90 | p99 | Min | Max |", "|---|---|---|---|---|---|---|---|---|"]
        for writer, streams in latency.items():
            for name, f in streams.items():
                lines.append("| %s | %s | %d | %d | %.1f ms | %.1f ms | %.1f ms | %.1f ms | %.1f ms |"
                             % (writer, name, f["n"] + f["missed"], f["missed"], f["median"], f["p90"], f["p99"], f["min"], f["max"]))
    if rewrites:
        lines += ["", "## In-place rewrites, 100 a second (%d in %.0f s)" % (rewrites["rewrites"], rewrites["seconds"]), "",
                  "| Streamer | Events | Most in one second | Per second | Partial files | Last event final |",
                  "|---|---|---|---|---|---|"]
        for name in ("session-slots", "poll-only session-slots"):
            f = rewrites[name]
            lines.append("| %s | %d | %d | %.1f | %d | %s |" % (name, f["events"], f["peak_per_second"], f["per_second"],
                                                             f["partial"], "yes" if f["last_is_final"] else "no"))
    for resident_streams in resident_runs:
        lines += resident_stream_table(resident_streams)
    lines += resident_metrics_table(resident_metrics)
    lines += ["", "![latency distributions](latency.png)", "", "## Raw output of each benchmark", ""]
    for path in sorted(results.glob("*.txt")):
        # Paths of the machine that ran it stay out: only the part from the build folder on.
        raw = path.read_text().rstrip().replace(str(results.parent.parent) + "/", "")
        lines += ["### %s" % path.stem, "", "```", raw, "```", ""]
    args.markdown.write_text("\n".join(lines) + "\n")
    plot(served, resident_runs, args.plot)


if __name__ == "__main__":
    main()
