"""What the real-program scenarios share: a checked step that is printed and remembered, and a
poll of what another process does (with the one wait limit, from tests/desktop/wait_limit.py)."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "desktop"))
from wait_limit import WAIT_LIMIT, until  # noqa: E402,F401

failures = []


def check(condition, what):
    print(("ok    " if condition else "FAIL  ") + what, flush=True)
    if not condition:
        failures.append(what)

MODEL_FILES = ["model_optimized.onnx", "tokenizer.json", "config.json", "special_tokens_map.json",
               "tokenizer_config.json"]
MODEL_REVISION = "aa8f8b060edb00e03bfdd08813a2949946c8ba55"


def install_tiny_model(model, data_home):
    """The tiny test model, linked into the models folder under `data_home` as the program's own."""
    folder = os.path.join(data_home, "file-narv", "models", "bge-small-en-v1.5-q", MODEL_REVISION)
    os.makedirs(folder, exist_ok=True)
    for name in MODEL_FILES:
        os.symlink(os.path.abspath(os.path.join(model, name)), os.path.join(folder, name))
