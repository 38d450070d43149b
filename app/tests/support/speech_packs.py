"""Installs tiny generated speech packs in a models folder and writes a catalog
that describes them with their real sizes and SHA-256 digests.

Run with Debian's /usr/bin/python3 (numpy + onnx):
    speech_packs.py ROOT
writes ROOT/models/<pack id>/... and ROOT/catalog.json. Packs:
    tone-a   supertonic (2 speakers), languages en, ar: installed
    tone-b   supertonic, language en: installed
    clone    pocket (the cloning pack), language en-us: installed
    talk     kokoro, no languages: not installed
    kit      kitten, language en-us: not installed
    tune     a music pack: not installed
"""

import hashlib
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
MAKE_PACK = os.path.join(HERE, "..", "..", "..", "engines", "voice", "tests", "make_pack.py")


def files_of(folder, skip=()):
    out = []
    for base, _, names in os.walk(folder):
        for name in sorted(names):
            full = os.path.join(base, name)
            rel = os.path.relpath(full, folder)
            if rel in skip:
                continue
            with open(full, "rb") as f:
                data = f.read()
            out.append({"path": rel, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()})
    return out


def pack(pid, kind, languages, voice=None, music=None, files=()):
    return {"id": pid, "kind": kind, "name": pid.title(), "author": "tests", "released": "2026-01-01",
            "licence": "MIT", "restricted": False, "pageUrl": "", "parameters": "1K",
            "precision": "32-bit", "languages": languages, "recommendedMemory": 1024,
            "voice": voice, "music": music, "sources": ["https://example.invalid/" + pid + "/"],
            "files": list(files)}


def main():
    root = sys.argv[1]
    models = os.path.join(root, "models")
    packs = []
    for pid, family, languages in (("tone-a", "supertonic", ["en", "ar"]),
                                   ("tone-b", "supertonic", ["en"]),
                                   ("clone", "pocket", ["en-us"])):
        folder = os.path.join(models, pid)
        subprocess.check_call(["/usr/bin/python3", MAKE_PACK, family, folder])
        packs.append(pack(pid, "voice", languages, {"family": family, "file": ""},
                          files=files_of(folder, skip=("reference.wav",))))
    missing = [{"path": "model.onnx", "size": 4096, "sha256": "0" * 64}]
    packs.append(pack("talk", "voice", [], {"family": "kokoro", "file": "model.onnx"}, files=missing))
    packs.append(pack("kit", "voice", ["en-us"], {"family": "kitten", "file": "model.onnx"},
                      files=missing))
    packs.append(pack("tune", "music", [], music={"lm": "lm.gguf", "dit": "dit.gguf", "steps": 8,
                                                  "guidance": False, "graphicsMemory": 1},
                      files=missing))
    with open(os.path.join(root, "catalog.json"), "w") as f:
        json.dump({"packs": packs}, f, indent=1)


if __name__ == "__main__":
    main()
