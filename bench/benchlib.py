"""What the benchmarks written in Python share: the quick and full settings,
a throwaway account with a scratch folder that go away at the end whatever
happens, rounds in rotating order, min/median/max figures with per-round
ratios, the RESULT lines that bench/run gathers, and an update package
as big as they get.
"""
import os
import pwd
import random
import secrets
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile

QUICK = os.environ.get("QUICK") == "1"
PATH = "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"


def setting(name, quick, full):
    """An integer setting: the environment's value, else the quick or full
    default."""
    return int(os.environ.get(name, quick if QUICK else full))


class Stopped(Exception):
    pass


def _on_signal(number, _frame):
    raise Stopped(f"signal {number}")


def stop_on_signals():
    """Turns SIGTERM, SIGINT and SIGHUP into Stopped, so that the clean-up in
    finally blocks runs."""
    for number in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(number, _on_signal)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rotated(items, round_number):
    """items in the order of this round: each round starts one later, so
    that load from elsewhere on the machine falls on all of them alike."""
    shift = round_number % len(items)
    return list(items[shift:]) + list(items[:shift])


def load_average():
    return "{:.2f} {:.2f} {:.2f}".format(*os.getloadavg())


def build_folder(bench, programs):
    """The build folder from the command line (default: build), checked to
    hold the given files; it is only read."""
    source = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(source, "build"))
    for program in programs:
        if not os.path.exists(os.path.join(build, program)):
            sys.exit(f"missing {os.path.join(build, program)}: build first ({bench} only reads the build folder)")
    return build


class Account:
    """A throwaway account and its scratch folder (under base), both removed
    by tear_down together with every process still running as the account."""

    def __init__(self, bench, base):
        self.name = "quillgate-bench-" + secrets.token_hex(4)
        self.work = tempfile.mkdtemp(prefix=f"{self.name}-{bench}-", dir=base)
        self.uid = None

    def path(self, name):
        return os.path.join(self.work, name)

    def create(self, home=None):
        os.chmod(self.work, 0o755)
        self.home = home or self.work
        subprocess.run(["useradd", "-M", "-d", self.home, "-s", "/bin/sh", self.name], check=True)
        entry = pwd.getpwnam(self.name)
        self.uid, self.gid = entry.pw_uid, entry.pw_gid

    def own(self):
        """Gives everything in the scratch folder to the account."""
        subprocess.run(["chown", "-R", f"{self.uid}:{self.gid}", self.work], check=True)

    def as_account(self):
        """Arguments that make a subprocess run as the account."""
        return {"user": self.uid, "group": self.gid, "extra_groups": [],
                "env": {"HOME": self.home, "USER": self.name, "LOGNAME": self.name, "PATH": PATH}}

    def run(self, argv, **kw):
        return subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, **self.as_account(), **kw)

    def tear_down(self):
        if self.uid is not None:
            # Whatever still runs as the account was started by this run.
            for entry in os.listdir("/proc"):
                try:
                    if entry.isdigit() and os.stat(f"/proc/{entry}").st_uid == self.uid:
                        os.kill(int(entry), signal.SIGKILL)
                except OSError:
                    pass
            subprocess.run(["userdel", self.name], check=False, stderr=subprocess.DEVNULL)
        shutil.rmtree(self.work, ignore_errors=True)


def spread(values, fmt):
    return "/".join(fmt.format(v) for v in (min(values), statistics.median(values), max(values)))


def per_round_ratios(ours, theirs):
    return [a / b for a, b in zip(ours, theirs) if b]


class Figures:
    """Figures by measure and by program, one value a round."""

    def __init__(self):
        self.values = {}

    def record(self, measure, name, value):
        self.values.setdefault(measure, {}).setdefault(name, []).append(value)

    def get(self, measure, name):
        return self.values.get(measure, {}).get(name, [])

    def print_tables(self, labels, width=46, cell=24):
        """Each figure as min/median/max over the rounds, then each per-round
        ratio of labels[0] to every other label."""
        def fmt(measure):
            return "{:.0f}" if "KiB" in measure else "{:.2f}" if "(ms)" in measure else "{:.1f}"

        print(f"{'measure':<{width}}" + "".join(f"{n:>{cell}}" for n in labels))
        for measure, by_name in self.values.items():
            print(f"{measure:<{width}}" + "".join(
                f"{spread(by_name[n], fmt(measure)) if n in by_name else '':>{cell}}" for n in labels))
        print(f"\nper-round ratio {labels[0]} / peer (min/median/max)")
        print(f"{'measure':<{width}}" + "".join(f"{n:>{cell}}" for n in labels[1:]))
        for measure, by_name in self.values.items():
            cells = []
            for peer in labels[1:]:
                ratios = per_round_ratios(by_name.get(labels[0], []), by_name.get(peer, []))
                cells.append(spread(ratios, "{:.2f}") if ratios else "")
            print(f"{measure:<{width}}" + "".join(f"{c:>{cell}}" for c in cells))

    def result(self, measure, ours, peer, goal="-", label=None):
        """One RESULT line: the medians of ours and of the peer, and the
        per-round ratios as min/median/max (ours as min/median/max when
        nothing is compared)."""
        mine = self.get(measure, ours)
        theirs = self.get(measure, peer) if peer else []
        ratios = per_round_ratios(mine, theirs)
        fmt = "{:.0f}" if "KiB" in measure else "{:.2f}"
        if theirs:
            cells = [fmt.format(statistics.median(mine)), fmt.format(statistics.median(theirs)),
                     spread(ratios, "{:.2f}") if ratios else "-"]
        else:
            cells = [spread(mine, fmt) if mine else "-", "-", "-"]
        print("\t".join(["RESULT", label or (f"{measure} vs {peer}" if peer else measure)] + cells + [goal]))


def make_package(source, work, version="0.3.2"):
    """An update package of five programs of 11 MiB, made by
    tools/build-package in work, as (package.zip, package.txt). Each program
    is an ELF32 ARM soft-float header, then bytes that keep the high four
    bits of random bytes (4 bits of entropy a byte: they deflate to 57 %)."""
    folder = os.path.join(work, "bin")
    os.makedirs(folder)
    rng = random.Random(7)
    table = bytes(b & 0xF0 for b in range(256))
    for name in ["quillgate", "quillgate.app", "dropbear", "dropbearkey", "vsftpd"]:
        header = bytearray(52)
        header[0:7] = b"\x7fELF\x01\x01\x01"
        struct.pack_into("<HHI", header, 16, 2, 40, 1)
        struct.pack_into("<I", header, 36, 0x05000200)
        with open(os.path.join(folder, name), "wb") as out:
            out.write(bytes(header) + rng.randbytes(11 * 1024 * 1024).translate(table))
    package = os.path.join(work, "package.zip")
    channel = os.path.join(work, "package.txt")
    subprocess.run([sys.executable, os.path.join(source, "tools", "build-package"), "--version", version,
                    "--launcher", os.path.join(source, "dist", "launcher"), "--settings-default",
                    os.path.join(source, "dist", "quillgate.conf.default"), "--bin", folder,
                    "--output", package, "--channel", channel], check=True, stdout=subprocess.DEVNULL)
    return package, channel
