#!/usr/bin/python3
"""Writes a BERT-shaped embedding model folder for the embedder's tests and benchmark.

  make_embed_model.py tiny  OUT   a tiny model over a small vocabulary, plus reference.json: the
                                  unit CLS vectors of a few texts computed with numpy
  make_embed_model.py bench OUT   a randomly initialised model of the real model's shape
                                  (12 layers, hidden 384, 12 heads, intermediate 1536,
                                  vocabulary 30522), its matrix products quantised to int8

Both write the five files the model folder holds, each grown to the exact size the folder
expects (JSON with trailing blanks, the ONNX file with a doc string), so the folder is ready.
"""
import json
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

SIZES = {
    "model_optimized.onnx": 66465124,
    "tokenizer.json": 711396,
    "config.json": 706,
    "special_tokens_map.json": 695,
    "tokenizer_config.json": 1242,
}
SPECIALS = ["[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"]
TINY_WORDS = [
    "the", "a", "hello", "world", "cafe", "naive", "un", "##aff", "##able", "search", "model",
    "pond", "passage", "query", "##s", "##ing", "run", "fish", "water", "stone", "river",
    "中", "国", "人", ",", ".", "!", "?", "'", "-", "(", ")", "$", "alpha", "beta", "gamma",
    "delta", "of", "zero", "x", "##x", "i", "σ", "οδο", "##σ",
]


def pad_json(path, value, size):
    text = json.dumps(value, ensure_ascii=False, indent=1).encode("utf-8")
    if len(text) > size:
        raise SystemExit(f"{path} is {len(text)} bytes, more than {size}")
    with open(path, "wb") as f:
        f.write(text + b" " * (size - len(text)))


def save_model(model, path, size, check=True):
    if check:  # the checker does not know the runtime's own operators
        onnx.checker.check_model(model)
    model.doc_string = ""
    base = len(model.SerializeToString())
    # The doc string's own tag and length take a few bytes: grow it until the file fits exactly.
    pad = size - base - 6
    if pad < 0:
        raise SystemExit(f"the model is {base} bytes, more than {size}")
    for extra in range(0, 16):
        model.doc_string = " " * (pad + extra)
        data = model.SerializeToString()
        if len(data) == size:
            with open(path, "wb") as f:
                f.write(data)
            return
    raise SystemExit("could not size the model file")


def write_tokenizer_files(out, vocab, max_length):
    ids = {piece: i for i, piece in enumerate(vocab)}
    added = [
        {"id": ids[t], "content": t, "single_word": False, "lstrip": False, "rstrip": False,
         "normalized": False, "special": True}
        for t in SPECIALS
    ]
    tokenizer = {
        "version": "1.0",
        "truncation": {"direction": "Right", "max_length": max_length, "strategy": "LongestFirst", "stride": 0},
        "padding": None,
        "added_tokens": added,
        "normalizer": {"type": "BertNormalizer", "clean_text": True, "handle_chinese_chars": True,
                       "strip_accents": None, "lowercase": True},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "post_processor": {
            "type": "TemplateProcessing",
            "single": [{"SpecialToken": {"id": "[CLS]", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                       {"SpecialToken": {"id": "[SEP]", "type_id": 0}}],
            "pair": [],
            "special_tokens": {
                "[CLS]": {"id": "[CLS]", "ids": [ids["[CLS]"]], "tokens": ["[CLS]"]},
                "[SEP]": {"id": "[SEP]", "ids": [ids["[SEP]"]], "tokens": ["[SEP]"]},
            },
        },
        "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": True},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
                  "max_input_chars_per_word": 100, "vocab": ids},
    }
    pad_json(os.path.join(out, "tokenizer.json"), tokenizer, SIZES["tokenizer.json"])
    pad_json(os.path.join(out, "config.json"),
             {"hidden_size": 0, "max_position_embeddings": 512, "model_type": "bert", "pad_token_id": 0},
             SIZES["config.json"])
    pad_json(os.path.join(out, "special_tokens_map.json"),
             {"cls_token": "[CLS]", "mask_token": "[MASK]", "pad_token": "[PAD]", "sep_token": "[SEP]",
              "unk_token": "[UNK]"}, SIZES["special_tokens_map.json"])
    pad_json(os.path.join(out, "tokenizer_config.json"),
             {"do_lower_case": True, "model_max_length": 512, "tokenizer_class": "BertTokenizer"},
             SIZES["tokenizer_config.json"])
    return ids


def inputs():
    return [helper.make_tensor_value_info(n, TensorProto.INT64, ["batch", "sequence"])
            for n in ("input_ids", "attention_mask", "token_type_ids")]


def tiny(out):
    """hidden = tanh((E + mean of E over the unmasked tokens) W + b), E = word + type embedding;
    all zeros for a text holding the word "zero"."""
    rng = np.random.default_rng(7)
    vocab = SPECIALS + TINY_WORDS
    ids = write_tokenizer_files(out, vocab, 512)
    h = 16
    word = rng.normal(size=(len(vocab), h)).astype(np.float32)
    types = rng.normal(size=(2, h)).astype(np.float32)
    w = rng.normal(size=(h, h)).astype(np.float32) / 4
    b = rng.normal(size=(h,)).astype(np.float32)
    inits = [numpy_helper.from_array(a, n) for a, n in
             [(word, "word"), (types, "types"), (w, "w"), (b, "b"), (np.array([2], np.int64), "axis2"),
              (np.array([1], np.int64), "axis1"),
              (np.array(ids["zero"], np.int64), "zero_id"), (np.array(1, np.float32), "one")]]
    nodes = [
        helper.make_node("Gather", ["word", "input_ids"], ["we"]),
        helper.make_node("Gather", ["types", "token_type_ids"], ["te"]),
        helper.make_node("Add", ["we", "te"], ["e"]),
        helper.make_node("Cast", ["attention_mask"], ["mf"], to=TensorProto.FLOAT),
        helper.make_node("Unsqueeze", ["mf", "axis2"], ["m"]),
        helper.make_node("Mul", ["e", "m"], ["em"]),
        helper.make_node("ReduceSum", ["em", "axis1"], ["sum"], keepdims=1),
        helper.make_node("ReduceSum", ["m", "axis1"], ["count"], keepdims=1),
        helper.make_node("Div", ["sum", "count"], ["mean"]),
        helper.make_node("Add", ["e", "mean"], ["x"]),
        helper.make_node("MatMul", ["x", "w"], ["xw"]),
        helper.make_node("Add", ["xw", "b"], ["y"]),
        helper.make_node("Tanh", ["y"], ["t"]),
        helper.make_node("Equal", ["input_ids", "zero_id"], ["is_zero"]),
        helper.make_node("Cast", ["is_zero"], ["zf"], to=TensorProto.FLOAT),
        helper.make_node("ReduceMax", ["zf"], ["any_zero"], axes=[1], keepdims=1),
        helper.make_node("Unsqueeze", ["any_zero", "axis2"], ["z"]),
        helper.make_node("Sub", ["one", "z"], ["keep"]),
        helper.make_node("Mul", ["t", "keep"], ["last_hidden_state"]),
    ]
    output = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "sequence", h])
    graph = helper.make_graph(nodes, "tiny-bert", inputs(), [output], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="narv-tests")
    model.ir_version = 7
    save_model(model, os.path.join(out, "model_optimized.onnx"), SIZES["model_optimized.onnx"])
    odd_outputs(graph, out, h)

    def reference(tokens):
        seq = [ids["[CLS]"]] + [ids[t] for t in tokens] + [ids["[SEP]"]]
        e = word[seq] + types[0]
        x = e + e.mean(axis=0)
        v = np.tanh(x @ w + b)[0] * (0 if "zero" in tokens else 1)
        n = np.linalg.norm(v)
        return (v / n if n > 0 else v).tolist()

    texts = ["hello world", "the river stone", "alpha beta gamma delta", "fish", "a passage of water",
             "run , run !", "search the pond model", "zero fish"]
    ref = {}
    for t in texts:
        ref[t] = reference(t.split())
    with open(os.path.join(out, "reference.json"), "w") as f:
        json.dump(ref, f, indent=1)


def odd_outputs(graph, out, h):
    """Models the embedder must refuse, beside the tiny one (odd-<kind>.onnx, sized like the real
    file): the same graph with its output cast to float16 or int8, or cut to an empty sequence."""
    kinds = {
        "float16": ([helper.make_node("Cast", ["hidden"], ["last_hidden_state"], to=TensorProto.FLOAT16)],
                    TensorProto.FLOAT16, ["batch", "sequence", h]),
        "int8": ([helper.make_node("Cast", ["hidden"], ["last_hidden_state"], to=TensorProto.INT8)],
                 TensorProto.INT8, ["batch", "sequence", h]),
        "empty-sequence": ([helper.make_node("Slice", ["hidden", "from0", "to0", "axis1"], ["last_hidden_state"])],
                           TensorProto.FLOAT, ["batch", "sequence", h]),
    }
    for kind, (tail, element, shape) in kinds.items():
        odd = onnx.GraphProto()
        odd.CopyFrom(graph)
        odd.node[-1].output[0] = "hidden"
        odd.node.extend(tail)
        odd.initializer.extend([numpy_helper.from_array(np.array([0], np.int64), n) for n in ("from0", "to0")])
        del odd.output[:]
        odd.output.append(helper.make_tensor_value_info("last_hidden_state", element, shape))
        model = helper.make_model(odd, opset_imports=[helper.make_opsetid("", 13)], producer_name="narv-tests")
        model.ir_version = 7
        save_model(model, os.path.join(out, f"odd-{kind}.onnx"), SIZES["model_optimized.onnx"])


def bench(out):
    """A BERT encoder of the real shape with random weights, written with the fused operators an
    optimised and dynamically quantised export holds (QAttention, DynamicQuantizeMatMul,
    SkipLayerNormalization, Gelu), so its speed is that of such a model."""
    rng = np.random.default_rng(11)
    vocab_size, h, heads, inner, layers, positions = 30522, 384, 12, 1536, 12, 512
    vocab = SPECIALS + [f"w{i}" for i in range(vocab_size - len(SPECIALS))]
    write_tokenizer_files(out, vocab, 512)
    inits, nodes = [], []
    ms = "com.microsoft"

    def const(name, array):
        inits.append(numpy_helper.from_array(array, name))
        return name

    def node(op, ins, outs=None, domain="", **attrs):
        name = f"n{len(nodes)}"
        outs = outs or [name]
        nodes.append(helper.make_node(op, ins, outs, name=name, domain=domain or None, **attrs))
        return outs[0]

    def weights(name, k, n):
        w = rng.integers(-127, 128, size=(k, n), dtype=np.int8)
        return (const(name + "_q", w), const(name + "_s", np.array(0.02 / 127 * 4, np.float32)),
                const(name + "_z", np.array(0, np.int8)),
                const(name + "_b", (rng.normal(size=n) * 0.02).astype(np.float32)))

    def qmatmul(x, name, k, n):
        wq, ws, wz, b = weights(name, k, n)
        return node("DynamicQuantizeMatMul", [x, wq, ws, wz, b], domain=ms)

    def ones(name):
        return const(name + "_g", np.ones(h, np.float32)), const(name + "_beta", np.zeros(h, np.float32))

    word = const("word", (rng.normal(size=(vocab_size, h)) * 0.05).astype(np.float16))
    pos = const("pos", (rng.normal(size=(positions, h)) * 0.05).astype(np.float32))
    typ = const("typ", (rng.normal(size=(2, h)) * 0.05).astype(np.float32))
    shape = node("Shape", ["input_ids"])
    seq = node("Gather", [shape, const("one", np.array(1, np.int64))], axis=0)
    position_ids = node("Range", [const("zero", np.array(0, np.int64)), seq, const("step", np.array(1, np.int64))])
    e = node("Cast", [node("Gather", [word, "input_ids"])], to=TensorProto.FLOAT)
    e = node("Add", [e, node("Gather", [typ, "token_type_ids"])])
    g, beta = ones("emb_ln")
    x = node("SkipLayerNormalization", [e, node("Gather", [pos, position_ids]), g, beta], domain=ms, epsilon=1e-12)
    mask = node("Cast", ["attention_mask"], to=TensorProto.INT32)
    for i in range(layers):
        wq, ws, wz, b = weights(f"l{i}_qkv", h, 3 * h)
        xq, xs, xz = (f"l{i}_xq", f"l{i}_xs", f"l{i}_xz")
        node("DynamicQuantizeLinear", [x], [xq, xs, xz])
        c = node("QAttention", [xq, wq, b, xs, ws, mask, xz, wz], domain=ms, num_heads=heads)
        a = qmatmul(c, f"l{i}_o", h, h)
        g, beta = ones(f"l{i}_ln1")
        x = node("SkipLayerNormalization", [a, x, g, beta], domain=ms, epsilon=1e-12)
        f = node("Gelu", [qmatmul(x, f"l{i}_f1", h, inner)], domain=ms)
        f = qmatmul(f, f"l{i}_f2", inner, h)
        g, beta = ones(f"l{i}_ln2")
        x = node("SkipLayerNormalization", [f, x, g, beta], domain=ms, epsilon=1e-12)
    node("Identity", [x], ["last_hidden_state"])
    output = helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, ["batch", "sequence", h])
    graph = helper.make_graph(nodes, "bench-bert", inputs(), [output], inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13), helper.make_opsetid(ms, 1)],
                              producer_name="narv-bench")
    model.ir_version = 7
    save_model(model, os.path.join(out, "model_optimized.onnx"), SIZES["model_optimized.onnx"], check=False)


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("tiny", "bench"):
        raise SystemExit(__doc__)
    out = sys.argv[2]
    tmp = out + ".tmp"
    os.makedirs(tmp, exist_ok=True)
    (tiny if sys.argv[1] == "tiny" else bench)(tmp)
    if os.path.exists(out):
        import shutil
        shutil.rmtree(out)
    os.rename(tmp, out)


if __name__ == "__main__":
    main()
