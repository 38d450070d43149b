"""Writes tiny, valid speech model packs for the tests.

Run with Debian's /usr/bin/python3 (numpy + onnx):
    make_pack.py supertonic DIR [--amplitude A] [--sample-rate R] [--vocoder-fails]
                                [--experimental-op] [--weights-mb N]
    make_pack.py kitten DIR [--amplitude A] [--sample-rate R] [--espeak PATH] [--without-metadata KEY]
    make_pack.py kokoro DIR [--amplitude A] [--sample-rate R] [--espeak PATH] [--without-metadata KEY]
    make_pack.py pocket DIR [--amplitude A]    (also writes reference.wav)

The graphs are a handful of operators each: they read the inputs the library
feeds and produce a steady tone of the given amplitude, long enough to
stand for speech.
"""

import argparse
import json
import os
import struct

import numpy as np
import onnx
from onnx import TensorProto, helper

OPSET = 13


def save(graph, path, metadata=None):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="larkostra-tests")
    model.ir_version = 8
    for key, value in (metadata or {}).items():
        entry = model.metadata_props.add()
        entry.key = key
        entry.value = str(value)
    onnx.checker.check_model(model)
    onnx.save(model, path)


def const(name, array):
    return helper.make_node("Constant", [], [name],
                            value=helper.make_tensor(name + "_v", TensorProto.FLOAT
                                                     if array.dtype == np.float32 else TensorProto.INT64,
                                                     array.shape, array.flatten().tolist()))


def zero_of(nodes, src, is_int, tag):
    """A float scalar 0 that depends on input `src`, so no input is unused."""
    x = src
    if is_int:
        nodes.append(helper.make_node("Cast", [src], [tag + "_f"], to=TensorProto.FLOAT))
        x = tag + "_f"
    nodes.append(helper.make_node("ReduceSum", [x], [tag + "_s"], keepdims=0))
    nodes.append(helper.make_node("Mul", [tag + "_s", "zero"], [tag + "_z"]))
    return tag + "_z"


def tie(nodes, value, inputs, out):
    """out = value + 0 * (every input), so each input takes part in the graph."""
    acc = value
    for i, (name, is_int) in enumerate(inputs):
        z = zero_of(nodes, name, is_int, "tie%d" % i)
        nodes.append(helper.make_node("Add", [acc, z], ["acc%d" % i]))
        acc = "acc%d" % i
    nodes.append(helper.make_node("Identity", [acc], [out]))


def fin(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.FLOAT, shape)


def iin(name, shape):
    return helper.make_tensor_value_info(name, TensorProto.INT64, shape)


def experimental_op_model(path):
    """A graph whose branch holds ImageScaler, an operator ONNX once called
    experimental: onnxruntime prints a warning about it to standard output
    while it loads the model, then cannot run it."""
    x = fin("x", [1, 1, 1, 1])
    then_branch = helper.make_graph([helper.make_node("ImageScaler", ["x"], ["scaled"])], "then", [],
                                    [fin("scaled", None)])
    else_branch = helper.make_graph([helper.make_node("Identity", ["x"], ["same"])], "else", [],
                                    [fin("same", None)])
    graph = helper.make_graph([helper.make_node("If", ["c"], ["y"], then_branch=then_branch,
                                                else_branch=else_branch)], "experimental",
                              [helper.make_tensor_value_info("c", TensorProto.BOOL, []), x], [fin("y", None)])
    # Opset 9: the last in which onnxruntime still knows the operator.
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 9)])
    model.ir_version = 4
    onnx.save(model, path)


def supertonic(folder, amplitude, sample_rate, vocoder_fails=False, experimental_op=False, weights_mb=0):
    base_chunk, latent_dim, speakers = 64, 4, 2
    with open(os.path.join(folder, "tts.json"), "w") as f:
        json.dump({"ae": {"sample_rate": sample_rate, "base_chunk_size": base_chunk},
                   "ttl": {"chunk_compress_factor": 1, "latent_dim": latent_dim}}, f)
    # Every code point maps to id (cp % 32); 256 entries cover ASCII and Latin-1.
    np.array([i % 32 for i in range(256)], dtype="<i4").tofile(
        os.path.join(folder, "unicode_indexer.bin"))
    ttl_shape, dp_shape = (speakers, 3, 4), (speakers, 2, 2)
    with open(os.path.join(folder, "voice.bin"), "wb") as f:
        f.write(struct.pack("<6q", *ttl_shape, *dp_shape))
        f.write(np.full(ttl_shape, 0.1, dtype="<f4").tobytes())
        f.write(np.full(dp_shape, 0.2, dtype="<f4").tobytes())

    zero = const("zero", np.array(0.0, dtype=np.float32))

    # Duration: 0.01 s per text symbol.
    nodes = [zero, const("per_symbol", np.array([0.01], dtype=np.float32)),
             const("one_shape", np.array([1], dtype=np.int64))]
    nodes.append(helper.make_node("ReduceSum", ["text_mask"], ["count"], keepdims=0))
    nodes.append(helper.make_node("Reshape", ["count", "one_shape"], ["count1"]))
    nodes.append(helper.make_node("Mul", ["count1", "per_symbol"], ["seconds"]))
    tie(nodes, "seconds", [("text_ids", True), ("style_dp", False)], "duration")
    save(helper.make_graph(nodes, "duration_predictor",
                           [iin("text_ids", [1, "T"]), fin("style_dp", [1, 2, 2]),
                            fin("text_mask", [1, 1, "T"])], [fin("duration", [1])]),
         os.path.join(folder, "duration_predictor.int8.onnx"))

    nodes = [zero]
    tie(nodes, "text_mask", [("text_ids", True), ("style_ttl", False)], "text_emb")
    save(helper.make_graph(nodes, "text_encoder",
                           [iin("text_ids", [1, "T"]), fin("style_ttl", [1, 3, 4]),
                            fin("text_mask", [1, 1, "T"])], [fin("text_emb", [1, 1, "T"])]),
         os.path.join(folder, "text_encoder.int8.onnx"))
    if experimental_op:
        experimental_op_model(os.path.join(folder, "text_encoder.int8.onnx"))

    # The denoised latent is the amplitude wherever the latent mask is set.
    nodes = [zero, const("amp", np.array(amplitude, dtype=np.float32))]
    nodes.append(helper.make_node("Mul", ["noisy_latent", "zero"], ["blank"]))
    nodes.append(helper.make_node("Mul", ["latent_mask", "amp"], ["level"]))
    nodes.append(helper.make_node("Add", ["blank", "level"], ["shaped"]))
    tie(nodes, "shaped", [("text_emb", False), ("style_ttl", False), ("text_mask", False),
                          ("current_step", False), ("total_step", False)], "denoised0")
    initializers = []
    if weights_mb:
        # A weight of the given size that every step reads one value of, so
        # that loading the model loads it (for timing engine creation).
        weight = np.random.default_rng(0).standard_normal(weights_mb << 18).astype(np.float32)
        initializers.append(helper.make_tensor("weight", TensorProto.FLOAT, weight.shape, weight.tobytes(), raw=True))
        nodes.append(helper.make_node("Cast", ["tie3_z"], ["pick_f"], to=TensorProto.FLOAT))
        nodes.append(helper.make_node("Cast", ["pick_f"], ["pick"], to=TensorProto.INT64))
        nodes.append(helper.make_node("Gather", ["weight", "pick"], ["picked"]))
        nodes.append(helper.make_node("Mul", ["picked", "zero"], ["picked_zero"]))
        nodes.append(helper.make_node("Add", ["denoised0", "picked_zero"], ["denoised"]))
    else:
        nodes.append(helper.make_node("Identity", ["denoised0"], ["denoised"]))
    save(helper.make_graph(nodes, "vector_estimator",
                           [fin("noisy_latent", [1, latent_dim, "L"]), fin("text_emb", [1, 1, "T"]),
                            fin("style_ttl", [1, 3, 4]), fin("latent_mask", [1, 1, "L"]),
                            fin("text_mask", [1, 1, "T"]), fin("current_step", [1]),
                            fin("total_step", [1])],
                           [fin("denoised", [1, latent_dim, "L"])], initializer=initializers),
         os.path.join(folder, "vector_estimator.int8.onnx"))

    # Every latent value becomes base_chunk / latent_dim samples.
    repeat = base_chunk // latent_dim
    # A failing vocoder asks for a shape no latent of 4 rows fits.
    flat = [1, 7, -1] if vocoder_fails else [1, -1, 1]
    nodes = [const("flat_shape", np.array(flat, dtype=np.int64)),
             const("ones", np.ones((1, 1, repeat), dtype=np.float32)),
             const("wav_shape", np.array([1, -1], dtype=np.int64))]
    nodes.append(helper.make_node("Reshape", ["latent", "flat_shape"], ["column"]))
    nodes.append(helper.make_node("Mul", ["column", "ones"], ["spread"]))
    nodes.append(helper.make_node("Reshape", ["spread", "wav_shape"], ["wav"]))
    save(helper.make_graph(nodes, "vocoder", [fin("latent", [1, latent_dim, "L"])],
                           [fin("wav", [1, "N"])]),
         os.path.join(folder, "vocoder.int8.onnx"))


# Symbols of the kitten vocabulary: pad, punctuation, ASCII letters, IPA.
KITTEN_SYMBOLS = (["$"] + list(';:,.!?¡¿—…"«»“” ') +
                  list("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz") +
                  list("ɑɐɒæɓʙβɔɕçɗɖðʤəɘɚɛɜɝɞɟʄɡɠɢʛɦɧħɥʜɨɪʝɭɬɫɮʟɱɯɰŋɳɲɴøɵɸθœɶʘɹɺɾɻʀʁɽʂʃʈʧʉʊʋⱱʌɣɤʍχʎʏʑʐʒʔʡʕʢǀǁǂǃˈˌːˑʼʴʰʱʲʷˠˤ˞↓↑→↗↘ᵻ"))


def tone_model(path, amplitude, style_shape, metadata, without=None):
    """Token ids in, 200 samples of tone per token out; `without` names a
    metadata key left out."""
    metadata = {k: v for k, v in metadata.items() if k != without}
    repeat = 200
    nodes = [const("zero", np.array(0.0, dtype=np.float32)),
             const("amp", np.array(amplitude, dtype=np.float32)),
             const("col_shape", np.array([-1, 1], dtype=np.int64)),
             const("ones", np.ones((1, repeat), dtype=np.float32)),
             const("flat", np.array([-1], dtype=np.int64))]
    nodes.append(helper.make_node("Cast", ["input_ids"], ["ids_f"], to=TensorProto.FLOAT))
    nodes.append(helper.make_node("Reshape", ["ids_f", "col_shape"], ["ids_col"]))
    nodes.append(helper.make_node("Mul", ["ids_col", "zero"], ["ids_zero"]))
    nodes.append(helper.make_node("Add", ["ids_zero", "amp"], ["level"]))
    nodes.append(helper.make_node("Mul", ["level", "ones"], ["spread"]))
    nodes.append(helper.make_node("Reshape", ["spread", "flat"], ["tone"]))
    tie(nodes, "tone", [("style", False), ("speed", False)], "waveform")
    save(helper.make_graph(nodes, "tone",
                           [iin("input_ids", [1, "T"]), fin("style", style_shape), fin("speed", [1])],
                           [fin("waveform", ["N"])]),
         path, metadata)


def write_tokens(folder):
    with open(os.path.join(folder, "tokens.txt"), "w", encoding="utf-8") as f:
        for i, s in enumerate(KITTEN_SYMBOLS):
            f.write("%s %d\n" % (s, i))


def link_espeak(folder, espeak):
    link = os.path.join(folder, "espeak-ng-data")
    if not os.path.exists(link):
        os.symlink(espeak, link)


def kitten(folder, amplitude, sample_rate, espeak, without=None):
    speakers, style = 2, 8
    write_tokens(folder)
    np.full((speakers, style), 0.1, dtype="<f4").tofile(os.path.join(folder, "voices.bin"))
    tone_model(os.path.join(folder, "model.onnx"), amplitude, [1, style],
               {"model_type": "kitten-tts", "sample_rate": sample_rate, "version": 1,
                "n_speakers": speakers, "has_espeak": 1, "voice": "en-us",
                "style_dim": "1,%d" % style, "speaker_names": "a,b"}, without)
    link_espeak(folder, espeak)


def kokoro(folder, amplitude, sample_rate, espeak, without=None):
    speakers, max_len, style = 3, 64, 8
    write_tokens(folder)
    np.full((speakers, max_len, style), 0.1, dtype="<f4").tofile(os.path.join(folder, "voices.bin"))
    # Word, then its phonemes separated by spaces.
    words = {"hello": "h ə l o ʊ", "there": "ð ɛ ɹ", "world": "w ɜ l d", "doctor": "d ɑ k t ɚ",
             "smith": "s m ɪ θ"}
    for name in ("lexicon-us-en.txt", "lexicon-gb-en.txt"):
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            for w, ph in words.items():
                f.write("%s %s\n" % (w, ph))
    tone_model(os.path.join(folder, "model.onnx"), amplitude, [1, style],
               {"model_type": "kokoro", "sample_rate": sample_rate, "version": 2,
                "n_speakers": speakers, "has_espeak": 1, "voice": "en-us",
                "style_dim": "%d,1,%d" % (max_len, style), "speaker_names": "a,b,c"}, without)
    link_espeak(folder, espeak)


def shape_zero(nodes, src, tag):
    """A float scalar 0 from the shape of `src` (its values may be NaN)."""
    nodes.append(helper.make_node("Shape", [src], [tag + "_shape"]))
    nodes.append(helper.make_node("Cast", [tag + "_shape"], [tag + "_sf"], to=TensorProto.FLOAT))
    nodes.append(helper.make_node("ReduceSum", [tag + "_sf"], [tag + "_sum"], keepdims=0))
    nodes.append(helper.make_node("Mul", [tag + "_sum", "zero"], [tag + "_z"]))
    return tag + "_z"


def pocket(folder, amplitude):
    latent, text_dim, cond_dim, per_frame = 32, 1024, 16, 240
    # Byte tokens, the word marker and the ASCII letters.
    vocab, scores = {}, {}
    for i in range(256):
        vocab["<0x%02X>" % i] = i
        scores["<0x%02X>" % i] = -10.0
    for j, t in enumerate(["\u2581"] + [chr(c) for c in range(ord("a"), ord("z") + 1)] +
                          [chr(c) for c in range(ord("A"), ord("Z") + 1)]):
        vocab[t] = 256 + j
        scores[t] = -1.0
    with open(os.path.join(folder, "vocab.json"), "w", encoding="utf-8") as f:
        json.dump(vocab, f, ensure_ascii=False)
    with open(os.path.join(folder, "token_scores.json"), "w", encoding="utf-8") as f:
        json.dump(scores, f, ensure_ascii=False)
    zero = const("zero", np.array(0.0, dtype=np.float32))

    # Text conditioner: one zero row of text_dim per token.
    nodes = [zero, const("rows", np.zeros((1, 1, text_dim), dtype=np.float32)),
             const("axis2", np.array([2], dtype=np.int64))]
    nodes.append(helper.make_node("Cast", ["token_ids"], ["ids_f"], to=TensorProto.FLOAT))
    nodes.append(helper.make_node("Unsqueeze", ["ids_f", "axis2"], ["ids_col"]))
    nodes.append(helper.make_node("Mul", ["ids_col", "rows"], ["text_emb"]))
    save(helper.make_graph(nodes, "text_conditioner", [iin("token_ids", [1, "T"])],
                           [fin("text_emb", [1, "T", text_dim])]),
         os.path.join(folder, "text_conditioner.onnx"))

    # Encoder: one zero row for any reference recording.
    nodes = [zero, const("rows", np.zeros((1, 1, text_dim), dtype=np.float32))]
    z = shape_zero(nodes, "audio", "a")
    nodes.append(helper.make_node("Add", ["rows", z], ["voice_emb"]))
    save(helper.make_graph(nodes, "encoder", [fin("audio", [1, 1, "N"])],
                           [fin("voice_emb", [1, 1, text_dim])]),
         os.path.join(folder, "encoder.onnx"))

    # Main model: a frame counter as its state; the end-of-speech logit rises
    # with it, so generation stops after a few frames.
    nodes = [zero, const("one", np.array([1.0], dtype=np.float32)),
             const("ten", np.array([10.0], dtype=np.float32)),
             const("cond", np.zeros((1, cond_dim), dtype=np.float32)),
             const("logit_shape", np.array([1, 1], dtype=np.int64))]
    zs = shape_zero(nodes, "seq", "s")
    ze = shape_zero(nodes, "embeddings", "e")
    nodes.append(helper.make_node("Add", ["cond", zs], ["cond1"]))
    nodes.append(helper.make_node("Add", ["cond1", ze], ["conditioning"]))
    nodes.append(helper.make_node("Sub", ["counter", "ten"], ["logit1"]))
    nodes.append(helper.make_node("Reshape", ["logit1", "logit_shape"], ["eos_logit"]))
    nodes.append(helper.make_node("Add", ["counter", "one"], ["counter_out"]))
    save(helper.make_graph(nodes, "lm_main",
                           [fin("seq", [1, "S", latent]), fin("embeddings", [1, "E", text_dim]),
                            fin("counter", [1])],
                           [fin("conditioning", [1, cond_dim]), fin("eos_logit", [1, 1]),
                            fin("counter_out", [1])]),
         os.path.join(folder, "lm_main.int8.onnx"))

    # Flow: no velocity, so the latent stays the noise it started from.
    nodes = [zero]
    nodes.append(helper.make_node("Mul", ["x", "zero"], ["still"]))
    tie(nodes, "still", [("c", False), ("s", False), ("t", False)], "velocity")
    save(helper.make_graph(nodes, "lm_flow",
                           [fin("c", [1, cond_dim]), fin("s", [1, 1]), fin("t", [1, 1]),
                            fin("x", [1, latent])], [fin("velocity", [1, latent])]),
         os.path.join(folder, "lm_flow.int8.onnx"))

    # Decoder: per_frame samples of tone per latent frame.
    nodes = [zero, const("amp", np.array(amplitude, dtype=np.float32)),
             const("ones", np.ones((1, 1, per_frame), dtype=np.float32)),
             const("axes2", np.array([2], dtype=np.int64)),
             const("out_shape", np.array([1, 1, -1], dtype=np.int64))]
    nodes.append(helper.make_node("Mul", ["latent", "zero"], ["blank"]))
    nodes.append(helper.make_node("ReduceSum", ["blank", "axes2"], ["per"], keepdims=1))
    nodes.append(helper.make_node("Add", ["per", "amp"], ["level"]))
    nodes.append(helper.make_node("Mul", ["level", "ones"], ["spread"]))
    nodes.append(helper.make_node("Reshape", ["spread", "out_shape"], ["audio"]))
    save(helper.make_graph(nodes, "decoder", [fin("latent", [1, "F", latent])],
                           [fin("audio", [1, 1, "N"])]),
         os.path.join(folder, "decoder.int8.onnx"))

    # A reference recording: 0.25 s of a 16-bit tone at 16 kHz.
    rate, n = 16000, 4000
    pcm = (np.sin(np.arange(n) * 0.05) * 8000).astype("<i2").tobytes()
    header = (b"RIFF" + struct.pack("<I", 36 + len(pcm)) + b"WAVEfmt " +
              struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16) + b"data" +
              struct.pack("<I", len(pcm)))
    with open(os.path.join(folder, "reference.wav"), "wb") as f:
        f.write(header + pcm)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("family", choices=["supertonic", "kitten", "kokoro", "pocket"])
    p.add_argument("folder")
    p.add_argument("--amplitude", type=float, default=0.5)
    p.add_argument("--sample-rate", type=int, default=24000)
    p.add_argument("--espeak", default="/usr/lib/x86_64-linux-gnu/espeak-ng-data")
    p.add_argument("--vocoder-fails", action="store_true")
    p.add_argument("--experimental-op", action="store_true")
    p.add_argument("--without-metadata")
    p.add_argument("--weights-mb", type=int, default=0)
    a = p.parse_args()
    os.makedirs(a.folder, exist_ok=True)
    if a.family == "supertonic":
        supertonic(a.folder, a.amplitude, a.sample_rate, a.vocoder_fails, a.experimental_op, a.weights_mb)
    elif a.family == "kitten":
        kitten(a.folder, a.amplitude, a.sample_rate, a.espeak, a.without_metadata)
    elif a.family == "kokoro":
        kokoro(a.folder, a.amplitude, a.sample_rate, a.espeak, a.without_metadata)
    else:
        pocket(a.folder, a.amplitude)


if __name__ == "__main__":
    main()
