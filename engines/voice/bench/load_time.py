"""Times the speech engine from a request line to its answer: the first
speech request of a process (engine creation and one generation) and a
second one (the cached engine), on generated packs, for one or more builds of the
program side by side.

Run with Debian's /usr/bin/python3 (numpy + onnx, for the packs):
    load_time.py PROGRAM [PROGRAM ...] [--runs N] [--weights-mb N]
Prints the median and the spread (smallest to largest) in milliseconds.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MAKE_PACK = os.path.join(HERE, "..", "tests", "make_pack.py")


def request(family, out):
    r = {"family": family, "model": "model.onnx", "text": "Hello there, this is a test.", "language": "en",
         "speaker": 0, "speed": 1.0, "pause": 1.0, "threads": 1, "steps": 0,
         "reference": "reference.wav" if family == "pocket" else None, "output": out}
    return (json.dumps(r) + "\n").encode()


def answer(proc):
    while True:
        line = proc.stdout.readline()
        if not line or b'"progress"' not in line:
            return line


def run_once(program, folder, family, out):
    proc = subprocess.Popen([program], cwd=folder, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    # The clock starts once the program runs its loop.
    proc.stdin.write(b"{}\n")
    proc.stdin.flush()
    answer(proc)
    times = []
    for _ in range(2):
        start = time.perf_counter()
        proc.stdin.write(request(family, out))
        proc.stdin.flush()
        line = answer(proc)
        times.append((time.perf_counter() - start) * 1000)
        if not line.startswith(b'{"event":"done"'):
            sys.exit("%s in %s: %r" % (program, folder, line))
    proc.stdin.close()
    proc.wait()
    return times


def main():
    p = argparse.ArgumentParser()
    p.add_argument("programs", nargs="+")
    p.add_argument("--runs", type=int, default=15)
    p.add_argument("--weights-mb", type=int, default=256)
    a = p.parse_args()
    a.programs = [os.path.abspath(program) for program in a.programs]
    with tempfile.TemporaryDirectory(prefix="voice-load-time-") as root:
        packs = [(f, f, []) for f in ("supertonic", "kitten", "kokoro", "pocket")]
        packs.append(("supertonic-%dmb" % a.weights_mb, "supertonic", ["--weights-mb", str(a.weights_mb)]))
        for name, family, options in packs:
            subprocess.run(["/usr/bin/python3", MAKE_PACK, family, os.path.join(root, name)] + options, check=True)
        out = os.path.join(root, "take.wav")
        print("%-18s %-44s %26s %26s" % ("pack", "program", "first answer ms", "second answer ms"))
        for name, family, _ in packs:
            results = {program: [] for program in a.programs}
            for _ in range(a.runs):  # the programs take turns, so drift hits both
                for program in a.programs:
                    results[program].append(run_once(program, os.path.join(root, name), family, out))
            for program, runs in results.items():
                cells = []
                for i in range(2):
                    t = [r[i] for r in runs]
                    cells.append("%7.1f (%6.1f-%7.1f)" % (statistics.median(t), min(t), max(t)))
                print("%-18s %-44s %26s %26s" % (name, program[-44:], cells[0], cells[1]))


if __name__ == "__main__":
    main()
