#!/usr/bin/env python3
# A stand-in for larkostra-music that takes its time: it answers a "compose"
# request line with the device line, SCRIPTED_MUSIC_STEPS progress lines
# SCRIPTED_MUSIC_STEP_SECONDS apart, then writes a tone as long as asked for
# at the request's output path and ends with "done". "devices" gets no device.
import json
import math
import os
import sys
import time
from array import array


def emit(event):
    sys.stdout.write(json.dumps(event, separators=(",", ":")) + "\n")
    sys.stdout.flush()


request = json.loads(sys.stdin.readline())
emit({"event": "device", "gpu": None})
if request.get("op") != "compose":
    sys.exit(0)
steps = int(os.environ.get("SCRIPTED_MUSIC_STEPS", "10"))
pause = float(os.environ.get("SCRIPTED_MUSIC_STEP_SECONDS", "0.4"))
for i in range(steps):
    emit({"event": "progress", "value": i / steps})
    time.sleep(pause)
rate = 48000
# A 240 Hz tone: 200 frames a period, left and right alike.
period = array("f")
for i in range(200):
    v = 0.3 * math.sin(2 * math.pi * i / 200)
    period.extend((v, v))
frames = int((request["seconds"] + 1) * rate)
with open(request["output"], "wb") as out:
    out.write((period * (frames // 200 + 1)).tobytes())
emit({"event": "done", "rate": rate})
