#!/usr/bin/env python3
"""Download benchmark: brindlefetch against curl, wget and a minimal C client
(streaming, and in memory as brindlefetch must work), all fetching random-byte
files from a local nginx (sendfile on) over 127.0.0.1, and responses with a
long header from the project's scripted server. See bench/README.md.

Python 3.11, standard library only.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import platform
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
REPO_DIR = BENCH_DIR.parent
NGINX_SH = REPO_DIR / "scripts" / "nginx.sh"

SIZE_UNITS = {"": 1, "K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
HEADER_CASES = ("96K-line", "20000-lines")
HEADER_CASE_BODY = 1024
BLOCK = 1 << 20


def log(*parts: object) -> None:
    print(*parts, file=sys.stderr, flush=True)


class Failure(Exception):
    """A reason to stop the whole run (not one row)."""


# ---- options -----------------------------------------------------------------


def size_list(text: str) -> list[str]:
    sizes = text.replace(",", " ").split()
    if not sizes:
        raise argparse.ArgumentTypeError("the list of sizes is empty")
    for s in sizes:
        if not re.fullmatch(r"[1-9][0-9]*[KMG]?", s):
            raise argparse.ArgumentTypeError(
                f"size '{s}' is not a number with an optional K, M or G")
    return sizes


def size_bytes(size: str) -> int:
    unit = size[-1] if size[-1] in "KMG" else ""
    return int(size[: len(size) - len(unit)]) * SIZE_UNITS[unit]


def whole(minimum: int):
    def parse(text: str) -> int:
        if not re.fullmatch(r"[0-9]+", text) or int(text) < minimum:
            raise argparse.ArgumentTypeError(
                f"'{text}' is not a whole number of at least {minimum}")
        return int(text)
    return parse


def default_dir() -> Path:
    shm = Path("/dev/shm")
    if shm.is_dir() and os.access(shm, os.W_OK):
        return shm
    return Path(os.environ.get("TMPDIR") or "/tmp")


def parse_options(argv: list[str]) -> argparse.Namespace:
    p = argparse.ArgumentParser(
        prog="bench/run.py",
        description="Download benchmark over loopback: brindlefetch, curl, "
        "wget and a minimal C client. Writes a Markdown table.")
    p.add_argument("--sizes", type=size_list, default=size_list("1K 1M 64M 512M"),
                   help='file sizes to serve, e.g. "1M 64M" (default "1K 1M 64M '
                   '512M"; a number with an optional K, M or G suffix, binary units)')
    p.add_argument("--no-header-cases", dest="header_cases", action="store_false",
                   help="skip the two header cases (one 96 KiB header line; 20,000 "
                   "short header lines; each with a 1 KiB body)")
    p.add_argument("--dir", type=Path, default=None,
                   help="where the served and downloaded files go (default /dev/shm "
                   "where it exists, so that the disk's write-back stays out of the "
                   "figures; else $TMPDIR or /tmp)")
    p.add_argument("--runs", type=whole(1), default=5,
                   help="timed runs per row, at least (default 5)")
    p.add_argument("--max-runs", type=whole(1), default=30,
                   help="a quick row gets more runs, up to N, while they fit in "
                   "--row-time (default 30)")
    p.add_argument("--row-time", type=whole(1), default=10,
                   help="seconds of timed runs aimed at for a quick row (default 10)")
    p.add_argument("--warmup", type=whole(0), default=1,
                   help="warm-up runs per row (default 1)")
    p.add_argument("--row-budget", type=whole(1), default=60,
                   help="seconds one row may take; a slow row gets fewer runs (at "
                   "least 2) and no warm-up to stay near it (default 60)")
    p.add_argument("--limit", type=whole(1), default=120,
                   help="a single download slower than this is stopped and the row "
                   "reported as not measured (default 120)")
    p.add_argument("--bin", type=Path, default=os.environ.get("BRINDLEFETCH") or None,
                   help="brindlefetch binary (also: BRINDLEFETCH=PATH); it must exist")
    p.add_argument("--build-dir", type=Path,
                   default=Path(os.environ.get("BRINDLEFETCH_BUILD_DIR")
                                or REPO_DIR / "build-release"),
                   help="where to find or build brindlefetch (when --bin is not "
                   "given) and script_server (when --script-server is not given); "
                   "also BRINDLEFETCH_BUILD_DIR; default build-release in the "
                   "repository; built with CMake (Release) when absent")
    p.add_argument("--script-server", type=Path, default=None,
                   help="the scripted server for the header cases (the CMake target "
                   "script_server)")
    p.add_argument("--no-brindlefetch", dest="brindlefetch", action="store_false",
                   help="skip the brindlefetch rows")
    p.add_argument("--results", type=Path, default=BENCH_DIR / "results.md",
                   help="where to write the table (default bench/results.md)")
    p.add_argument("--note", action="append", default=[],
                   help="a line to add to the list above the table (how busy the "
                   "machine was, for instance); may be given more than once")
    p.add_argument("--keep", action="store_true",
                   help="keep the temporary directory (its path is printed)")
    options = p.parse_args(argv)
    if options.dir is None:
        options.dir = default_dir()
    if not options.dir.is_dir() or not os.access(options.dir, os.W_OK):
        p.error(f"--dir {options.dir} is not a writable directory")
    return options


# ---- tools and builds --------------------------------------------------------------

TOOLS = {  # command: Debian package
    "nginx": "nginx-light", "hyperfine": "hyperfine", "curl": "curl", "wget": "wget",
    "cc": "gcc", "cmp": "diffutils", "timeout": "coreutils", "bash": "bash",
    "/usr/bin/time": "time",
}


def check_tools() -> None:
    missing = [package for tool, package in TOOLS.items() if not shutil.which(tool)]
    if missing:
        raise Failure("install what is missing with:\n  sudo apt-get install "
                      + " ".join(missing))


def cmake_build(build_dir: Path, targets: list[str]) -> str | None:
    """Builds the targets in build_dir (Release); returns why it failed, or None."""
    if not (REPO_DIR / "CMakeLists.txt").is_file():
        return "no CMakeLists.txt in the repository, nothing to build"
    if not shutil.which("cmake"):
        return "cmake not found (sudo apt-get install cmake)"
    log(f"run.py: building {', '.join(targets)} (Release) in {build_dir}")
    # script_server is built with the tests: the configuration asks for them.
    configure = ["cmake", "-S", str(REPO_DIR), "-B", str(build_dir),
                 "-DCMAKE_BUILD_TYPE=Release", "-DBRINDLEFETCH_TESTS=ON"]
    build = ["cmake", "--build", str(build_dir), "-j", str(os.cpu_count() or 2)]
    for t in targets:
        build += ["--target", t]
    for command in (configure, build):
        if subprocess.run(command, stdout=sys.stderr).returncode != 0:
            return "the CMake build failed"
    missing = [t for t in targets if not os.access(build_dir / t, os.X_OK)]
    if missing:
        return f"the build made no {', '.join(str(build_dir / t) for t in missing)}"
    return None


def find_programs(options: argparse.Namespace) -> tuple[Path | None, Path | None, str]:
    """The brindlefetch binary (None: its rows are skipped, for the reason
    returned), and script_server (None when the header cases are not run)."""
    note = ""
    bin_path: Path | None = None
    server: Path | None = None
    to_build: list[str] = []
    if options.brindlefetch:
        if options.bin is not None:
            if not os.access(options.bin, os.X_OK):
                raise Failure(f"brindlefetch binary '{options.bin}' does not exist "
                              "or is not executable")
            bin_path = options.bin
        elif os.access(options.build_dir / "brindlefetch", os.X_OK):
            bin_path = options.build_dir / "brindlefetch"
        else:
            to_build.append("brindlefetch")
    else:
        note = "left out with --no-brindlefetch"
    if options.header_cases:
        if options.script_server is not None:
            if not os.access(options.script_server, os.X_OK):
                raise Failure(f"script_server '{options.script_server}' does not "
                              "exist or is not executable")
            server = options.script_server
        elif os.access(options.build_dir / "script_server", os.X_OK):
            server = options.build_dir / "script_server"
        else:
            to_build.append("script_server")
    if to_build:
        why = cmake_build(options.build_dir, to_build)
        if why is None:
            if "brindlefetch" in to_build:
                bin_path = options.build_dir / "brindlefetch"
            if "script_server" in to_build:
                server = options.build_dir / "script_server"
        else:
            if "script_server" in to_build:
                raise Failure(f"no script_server for the header cases: {why}; give "
                              "one with --script-server PATH, or --no-header-cases")
            note = why
            log("")
            log(f"run.py: *** brindlefetch rows SKIPPED: {why}.")
            log("run.py: *** Give a binary with --bin PATH, or --no-brindlefetch "
                "to silence this.")
            log("")
    return (bin_path.resolve() if bin_path else None,
            server.resolve() if server else None, note)


# ---- servers --------------------------------------------------------------------------


class Server:
    """A server process that prints its port on its first line of output and
    stops on SIGTERM."""

    def __init__(self, name: str, argv: list[str], log_path: Path):
        self.name = name
        self.log_path = log_path
        with open(log_path, "ab") as err:
            self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                            stdout=subprocess.PIPE, stderr=err)
        line = self.process.stdout.readline().strip()
        if not line.isdigit():
            self.stop()
            raise Failure(f"{name} did not start; its log:\n{self.log()}")
        self.port = int(line)

    def log(self) -> str:
        return self.log_path.read_text(errors="replace")

    def stop(self) -> int:
        """Stops the server; returns its exit status."""
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        return self.process.returncode


def start_nginx(www: Path, work: Path, log_path: Path) -> Server:
    # nginx is started, and stopped, as the project's other scripts do it.
    return Server("nginx", ["bash", str(NGINX_SH), "serve", str(www), str(work)],
                  log_path)


def header_case_response(case: str, body: bytes) -> bytes:
    header = b"HTTP/1.1 200 OK\r\nServer: script_server\r\n"
    if case == "96K-line":
        name = b"X-Long: "
        value = (b"abcdefghijklmnopqrstuvwxyz" * 4096)[: 96 * 1024 - len(name)]
        header += name + value + b"\r\n"
    else:
        header += b"".join(b"A%d: 1\r\n" % i for i in range(1, 20001))
    header += b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)
    return header + body


# ---- rows ------------------------------------------------------------------------------


@dataclass(frozen=True)
class Row:
    id: str
    name: str
    # The command; {url}, {port}, {path} and {out} are filled in per item.
    argv: tuple[str, ...]
    # True: standard output goes to the output file; False: the tool writes it.
    stdout: bool = False
    # True: the output must be the --s_body text (CR CR LF, then the body with
    # a CR before every LF); False: the body itself.
    text: bool = False
    # The id of the row's in-memory limit (the in-memory client at the same
    # receive size), for brindlefetch rows.
    limit: str | None = None
    # Whether the row also runs for the header cases.
    header_cases: bool = False


def make_rows(minimal: Path, bin_path: Path | None) -> list[Row]:
    m = str(minimal)
    rows = [
        Row("curl", "curl -s -o F", ("curl", "-s", "-o", "{out}", "{url}"),
            header_cases=True),
        Row("wget", "wget -q -O F", ("wget", "-q", "-O", "{out}", "{url}")),
        Row("minimal", "minimal C client, streaming (1 MiB buffer)",
            (m, "{port}", "{path}", "{out}"), header_cases=True),
        # What brindlefetch does (every receive into one store, the body
        # written once the server has closed) at the least cost.
        Row("mem-1024", "in-memory limit, 1 KiB receives gathered",
            (m, "--memory=1024", "{port}", "{path}", "{out}")),
        Row("mem-65536", "in-memory limit, 64 KiB receives gathered",
            (m, "--memory=65536", "{port}", "{path}", "{out}")),
        Row("mem-1048576", "in-memory limit, 1 MiB receives",
            (m, "--memory=1048576", "{port}", "{path}", "{out}")),
    ]
    if bin_path is not None:
        base = (str(bin_path), "--host=127.0.0.1", "--port={port}", "--path={path}")
        rows += [
            Row("bf-1024", "brindlefetch --f_body --buf=1024 (default)",
                base + ("--f_body", "--output={out}"), limit="mem-1024",
                header_cases=True),
            Row("bf-65536", "brindlefetch --f_body --buf=65536",
                base + ("--f_body", "--output={out}", "--buf=65536"),
                limit="mem-65536"),
            Row("bf-1048576", "brindlefetch --f_body --buf=1048576",
                base + ("--f_body", "--output={out}", "--buf=1048576"),
                limit="mem-1048576"),
            Row("bf-stdout", "brindlefetch --s_body > F", base + ("--s_body",),
                stdout=True, text=True, limit="mem-1024"),
        ]
    return rows


@dataclass
class Item:
    """What the rows fetch: a file from nginx, or a header case."""
    name: str
    port: int
    path: str
    body: Path  # the bytes the body must equal
    is_size: bool


@dataclass
class Result:
    status: str = "not run"
    wall: float = 0.0  # hyperfine's median
    cpu: float = 0.0  # hyperfine's mean user + mean system
    rss_mib: float = 0.0
    runs: int = 0


@dataclass
class Bench:
    options: argparse.Namespace
    tmp: Path
    results: dict[tuple[str, str], Result] = field(default_factory=dict)
    failures: int = 0

    def expected(self, item: Item, row: Row) -> Path:
        if not row.text:
            return item.body
        text = self.tmp / f"expected-{item.name}.txt"
        if not text.exists():
            with open(item.body, "rb") as src, open(text, "wb") as dst:
                dst.write(b"\r\r\n")
                while block := src.read(BLOCK):
                    dst.write(block.replace(b"\n", b"\r\n"))
        return text

    def same(self, item: Item, row: Row, out: Path) -> bool:
        expected = self.expected(item, row)
        return subprocess.run(["cmp", "-s", str(expected), str(out)]).returncode == 0

    def runs_for(self, seconds: float) -> tuple[int, int]:
        """Timed runs and warm-up runs for a row whose one run took `seconds`:
        more for a quick row, fewer for one that would overrun the budget."""
        o = self.options
        t = max(seconds, 1e-6)
        n = max(min(int(o.row_time / t), o.max_runs), o.runs)
        if t * (n + o.warmup) <= o.row_budget:
            return n, o.warmup
        return min(max(int(o.row_budget / t), 2), o.runs), 0

    def fail(self, result: Result, status: str, message: str, out: Path) -> None:
        result.status = status
        log(f"   {message}")
        self.failures += 1
        out.unlink(missing_ok=True)

    def run_row(self, item: Item, row: Row) -> None:
        o = self.options
        result = self.results.setdefault((item.name, row.id), Result())
        key = f"{item.name}-{row.id}"
        out = self.tmp / "out" / key
        logs = self.tmp / "logs"
        url = f"http://127.0.0.1:{item.port}{item.path}"
        argv = [a.format(url=url, port=item.port, path=item.path, out=out)
                for a in row.argv]
        log("")
        log(f"== {item.name}: {row.name}")

        # One run under /usr/bin/time -v: peak RSS, a first check of the
        # output and the duration that decides how many timed runs fit.
        tlog = logs / f"{key}.time"
        out.unlink(missing_ok=True)
        command = ["timeout", "-k", "5", str(o.limit), "/usr/bin/time", "-v",
                   "-o", str(tlog)] + argv
        start = time.monotonic()
        if row.stdout:
            with open(out, "wb") as f:
                status = subprocess.run(command, stdout=f).returncode
        else:
            status = subprocess.run(command).returncode
        seconds = time.monotonic() - start
        if status in (124, 137):
            return self.fail(result, f"stopped after {o.limit} s",
                             f"stopped: slower than --limit {o.limit} s", out)
        if status != 0:
            return self.fail(result, f"failed (exit {status})",
                             f"FAILED: exit status {status}", out)
        if not self.same(item, row, out):
            return self.fail(result, "wrong output",
                             "FAILED: output differs from the expected bytes (cmp)", out)
        rss = re.search(r"Maximum resident set size \(kbytes\): *([0-9]+)",
                        tlog.read_text())
        result.rss_mib = int(rss.group(1)) / 1024 if rss else 0.0

        n, warmup = self.runs_for(seconds)
        result.runs = n
        report = logs / f"{key}.json"
        hyperfine = ["hyperfine", "-N", "--style", "basic", "--runs", str(n),
                     "--warmup", str(warmup), "--prepare", shlex.join(["rm", "-f", str(out)]),
                     "--export-json", str(report), "--command-name", row.id]
        if row.stdout:
            hyperfine += ["--output", str(out)]
        with open(logs / f"{key}.hyperfine", "wb") as f:
            status = subprocess.run(hyperfine + [shlex.join(argv)], stdout=f,
                                    stderr=subprocess.STDOUT).returncode
        if status != 0:
            tail = (logs / f"{key}.hyperfine").read_text(errors="replace")
            log("\n".join(tail.splitlines()[-5:]))
            return self.fail(result, "failed in a timed run", "FAILED in a timed run", out)
        if not self.same(item, row, out):
            return self.fail(result, "wrong output",
                             "FAILED: output of the last timed run differs (cmp)", out)
        out.unlink(missing_ok=True)
        timing = json.loads(report.read_text())["results"][0]
        result.wall = timing["median"]
        result.cpu = timing["user"] + timing["system"]
        result.status = "ok"
        log(f"   median {result.wall:.4f} s, user+sys {result.cpu:.4f} s, peak RSS "
            f"{result.rss_mib:.1f} MiB, {n} runs, output checked")


# ---- the table ---------------------------------------------------------------------


def first_line(argv: list[str]) -> str:
    try:
        run = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, errors="replace")
    except OSError:
        return "unknown"
    lines = run.stdout.splitlines()
    return lines[0] if lines else "unknown"


def ratio(value: Result | None, reference: Result | None, what: str) -> str:
    if value is None or reference is None or value.status != "ok" \
            or reference.status != "ok":
        return "n/a"
    r = getattr(reference, what)
    return f"{getattr(value, what) / r:.2f}" if r > 0 else "n/a"


def describe_setup(bench: Bench, bin_path: Path | None, note: str, seconds: float) -> list[str]:
    o = bench.options
    cpu = "unknown CPU"
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    df = subprocess.run(["df", "-PT", str(bench.tmp)], stdout=subprocess.PIPE,
                        stderr=subprocess.DEVNULL, text=True).stdout.splitlines()
    fs = df[1].split()[1] if len(df) > 1 else "unknown file system"
    nginx = first_line(["nginx", "-v"]).removeprefix("nginx version: ")
    curl = " ".join(first_line(["curl", "--version"]).split()[:2])
    wget = " ".join(first_line(["wget", "--version"]).split()[:3])
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    lines = [
        f"Written by `bench/run.py` on {now} in {seconds:.0f} s.",
        "",
        f"- Machine: {cpu}, {os.cpu_count()} cores, Linux {platform.release()}.",
        f"- Server: {nginx} on 127.0.0.1, one worker, `sendfile on`, started by "
        "`scripts/nginx.sh`; the header cases from `script_server` "
        "(`tests/script_server_main.cc`).",
        f"- Files (served and downloaded) in {o.dir} ({fs}).",
        f"- Tools: {curl}, {wget}, {first_line(['cc', '--version'])}.",
        f"- Timing: {first_line(['hyperfine', '--version'])} with `-N`, {o.warmup} "
        f"warm-up run(s), then {o.runs} to {o.max_runs} timed runs per row (runs "
        "column).",
    ]
    if bin_path is not None:
        try:
            shown = f"`{bin_path.relative_to(REPO_DIR)}`"
        except ValueError:
            shown = "binary from outside the repository"
        git = ["git", "-C", str(REPO_DIR)]
        revision = subprocess.run(git + ["rev-parse", "--short", "HEAD"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  text=True).stdout.strip() or "no commit"
        if subprocess.run(git + ["status", "--porcelain", "--", "src", "CMakeLists.txt"],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                          text=True).stdout.strip():
            revision += ", with uncommitted changes"
        lines.append(f"- brindlefetch: {shown}; repository at {revision}.")
    else:
        lines.append(f"- brindlefetch rows skipped: {note}.")
    lines += [f"- Note: {n}" for n in o.note]
    return lines


def table(bench: Bench, items: list[Item], rows: list[Row]) -> list[str]:
    lines = [
        "| tool | size | median wall s | user+sys s | peak RSS MiB | wall ratio to curl "
        "| CPU ratio to curl | wall ratio to in-memory limit | runs |",
        "|---|---:|---:|---:|---:|---:|---:|---:|---:|",
    ]
    for item in items:
        curl = bench.results.get((item.name, "curl"))
        for row in rows:
            if not (item.is_size or row.header_cases):
                continue
            r = bench.results.get((item.name, row.id), Result())
            if r.status != "ok":
                lines.append(f"| {row.name} | {item.name} | {r.status} | | | | | | |")
                continue
            limit = ""
            if row.limit and item.is_size:
                limit = ratio(r, bench.results.get((item.name, row.limit)), "wall")
            lines.append(
                f"| {row.name} | {item.name} | {r.wall:.4f} | {r.cpu:.4f} | "
                f"{r.rss_mib:.1f} | {ratio(r, curl, 'wall')} | {ratio(r, curl, 'cpu')} "
                f"| {limit} | {r.runs} |")
    return lines


NOTES = """\
Median wall time is hyperfine's median; user+sys is hyperfine's mean user
plus mean system time over the timed runs (from its `--export-json`). Peak RSS
is from `/usr/bin/time -v` on one further run. Every output is compared with
`cmp` (after that run and after the last timed run): the file rows against the
served file, the `--s_body` row against CR CR LF followed by the file with a CR
before every LF. The in-memory limit of a brindlefetch row is the in-memory
client at the same receive size (`--s_body`: 1 KiB). The header cases
(96K-line, 20000-lines) carry a 1 KiB body."""


# ---- the run -------------------------------------------------------------------------


def write_random(path: Path, size: int) -> None:
    with open(path, "wb") as f:
        while size > 0:
            block = os.urandom(min(size, BLOCK))
            f.write(block)
            size -= len(block)


def run(options: argparse.Namespace) -> int:
    check_tools()
    bin_path, server_path, note = find_programs(options)
    tmp = Path(tempfile.mkdtemp(prefix="brindlefetch-bench.", dir=options.dir))
    servers: list[Server] = []
    try:
        for sub in ("www", "out", "logs"):
            (tmp / sub).mkdir()
        bench = Bench(options, tmp)
        log("run.py: building the minimal client")
        minimal = tmp / "minimal_client"
        subprocess.run(["cc", "-O2", "-Wall", "-Wextra", "-o", str(minimal),
                        str(BENCH_DIR / "minimal_client.c")], check=True)
        log(f"run.py: writing random files: {' '.join(options.sizes)}")
        for s in options.sizes:
            write_random(tmp / "www" / s, size_bytes(s))
        os.chmod(tmp, 0o755)  # nginx may read as another user

        started = time.monotonic()
        nginx = start_nginx(tmp / "www", tmp / "nginx", tmp / "logs" / "nginx.log")
        servers.append(nginx)
        log(f"run.py: nginx serving {tmp / 'www'} on 127.0.0.1:{nginx.port}")
        rows = make_rows(minimal, bin_path)
        items = [Item(s, nginx.port, f"/{s}", tmp / "www" / s, True)
                 for s in options.sizes]
        if options.header_cases:
            body = tmp / "header-case-body"
            write_random(body, HEADER_CASE_BODY)
            items += [Item(c, 0, "/x", body, False) for c in HEADER_CASES]

        for item in items:
            server = None
            if not item.is_size:
                # The scripted server for this case runs for its rows only.
                response = tmp / f"{item.name}.response"
                response.write_bytes(header_case_response(item.name, item.body.read_bytes()))
                server = Server(f"script_server ({item.name})",
                                [str(server_path), str(response)],
                                tmp / "logs" / f"{item.name}.server.log")
                servers.append(server)
                item.port = server.port
                log(f"run.py: {item.name} served by script_server on 127.0.0.1:{server.port}")
            for row in rows:
                if item.is_size or row.header_cases:
                    bench.run_row(item, row)
            (tmp / f"expected-{item.name}.txt").unlink(missing_ok=True)
            if server is not None:
                servers.remove(server)
                if server.stop() != 0:
                    log(f"run.py: FAILED: {server.name} reported:\n{server.log()}")
                    bench.failures += 1
        servers.remove(nginx)
        nginx.stop()
        seconds = time.monotonic() - started

        text = ["# Download benchmark results", ""]
        text += describe_setup(bench, bin_path, note, seconds)
        text += [""] + table(bench, items, rows) + ["", NOTES]
        options.results.parent.mkdir(parents=True, exist_ok=True)
        partial = options.results.with_name(options.results.name + ".tmp")
        partial.write_text("\n".join(text) + "\n")
        partial.replace(options.results)
        log("")
        log(options.results.read_text())
        log(f"run.py: table written to {options.results}")
        if bench.failures:
            log(f"run.py: {bench.failures} row(s) failed")
            return 1
        return 0
    finally:
        for s in servers:
            s.stop()
        if options.keep:
            log(f"run.py: temporary files kept in {tmp}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)


def main() -> int:
    options = parse_options(sys.argv[1:])

    # A stop signal ends the run through the finally clauses, which stop
    # the servers and remove the temporary files.
    def stop(signum, frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGHUP, stop)
    try:
        return run(options)
    except Failure as e:
        log(f"run.py: {e}")
        return 2
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
