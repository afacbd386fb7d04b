"""A float evaluator of written model files, for the layers that the Keras
models of the tests become: each layer computed with numpy as its writer
means it (NHWC data, [kH, kW, I, O] convolution filters of one group).

The file is read with flatc's Python code of the project's own schema,
made once into a temporary folder. A layer type the evaluator does not know
fails the test that meets it.
"""

import importlib
import pathlib
import shutil
import subprocess
import sys
import tempfile

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[2]
_READER = None


def _schema():
    global _READER
    if _READER is None:
        folder = tempfile.mkdtemp(prefix="vynx-python-")
        subprocess.run([shutil.which("flatc") or "flatc", "--python", "-o", folder,
                        str(ROOT / "schema" / "vynx.fbs")], check=True)
        sys.path.insert(0, folder)
        _READER = (importlib.import_module("bryndal.vynx.Model"),
                   importlib.import_module("bryndal.vynx.Op"))
    return _READER


def _values(tensor):
    for field in ("DataF32", "DataI32", "DataI16", "DataI8"):
        if getattr(tensor, field + "Length")():
            return getattr(tensor, field + "AsNumpy")().astype(np.float64)
    if tensor.DataRawLength():
        return tensor.DataRawAsNumpy().view(np.float32).astype(np.float64)
    return np.zeros(0)


class _Layer:
    def __init__(self, layer, op_names):
        self.type = op_names[layer.Type()]
        self.name = layer.Name().decode()
        self.shape = tuple(layer.ShapeAsNumpy().tolist()) if layer.ShapeLength() else ()
        self.inputs = layer.InputsAsNumpy().tolist() if layer.InputsLength() else []
        self.params = {}
        for i in range(layer.ParamsLength()):
            param = layer.Params(i)
            texts = [param.DataStr(k).decode() for k in range(param.DataStrLength())]
            shape = param.ShapeAsNumpy().tolist() if param.ShapeLength() else []
            self.params[param.Name().decode()] = (texts, shape, _values(param))

    def text(self, name, default=""):
        texts = self.params.get(name, ([default],))[0]
        return texts[0] if texts else default

    def ints(self, name, default=()):
        if name not in self.params:
            return list(default)
        texts, shape, values = self.params[name]
        return [int(v) for v in values] if len(values) else [int(v) for v in shape]


def _spatial(entries):
    return entries[1:3] if len(entries) == 4 else entries


def _activation(layer, x):
    kind = layer.text("activation", "linear")
    if kind == "relu":
        return np.maximum(x, 0)
    if kind == "relu6":
        return np.clip(x, 0, 6)
    assert kind in ("", "linear", "none"), kind
    return x


def _conv2d(layer, x, w, bias):
    assert layer.ints("groups", [1]) == [1], layer.name
    stride = _spatial(layer.ints("strides", [1, 1]))
    dilation = _spatial(layer.ints("dilations", [1, 1]))
    head = _spatial(layer.ints("head", [0, 0, 0, 0]))
    n, out_h, out_w, outputs = layer.shape
    kh, kw = w.shape[0], w.shape[1]
    # Zeros before by `head` (a negative head crops) and enough after.
    front = [max(h, 0) for h in head]
    offset = [f - h for f, h in zip(front, head)]
    padded = np.pad(x, ((0, 0), (front[0], kh * dilation[0] + out_h * stride[0]),
                        (front[1], kw * dilation[1] + out_w * stride[1]), (0, 0)))
    out = np.zeros(layer.shape)
    for a in range(kh):
        for b in range(kw):
            rows = offset[0] + a * dilation[0] + stride[0] * np.arange(out_h)
            cols = offset[1] + b * dilation[1] + stride[1] * np.arange(out_w)
            window = padded[:, rows][:, :, cols]
            out += window @ w[a, b]
    if bias is not None:
        out += bias
    return _activation(layer, out)


def _pool2d(layer, x):
    # Windows inside the data only: the models here have no padded pool.
    assert not any(layer.ints("head", [0, 0, 0, 0])), layer.name
    stride = _spatial(layer.ints("strides", [1, 1]))
    window = _spatial(layer.ints("ksize"))
    reduce = np.max if layer.text("pooling") == "MAXIMUM" else np.mean
    n, out_h, out_w, channels = layer.shape
    out = np.zeros(layer.shape)
    for i in range(out_h):
        for j in range(out_w):
            top, left = i * stride[0], j * stride[1]
            out[:, i, j] = reduce(x[:, top:top + window[0], left:left + window[1]], axis=(1, 2))
    return out


def _read(data):
    model_module, op_module = _schema()
    op_names = {v: k for k, v in vars(op_module.Op).items() if not k.startswith("_")}
    model = model_module.Model.GetRootAs(data, 0)
    return model, [_Layer(model.Layers(i), op_names) for i in range(model.LayersLength())]


def compute(data, inputs):
    """The values of every model output of the file `data` (bytes), in the
    file's output order. `inputs` are arrays, each fed to the file's input
    of its shape."""
    model, layers = _read(data)
    by_shape = {}
    for array in inputs:
        by_shape.setdefault(tuple(np.shape(array)), []).append(array)
    fed = {}
    for index in model.InputsAsNumpy().tolist():
        fed[layers[index].name] = by_shape[layers[index].shape].pop(0)
    values = []
    for layer in layers:
        x = [values[i] for i in layer.inputs]
        kind = layer.type
        if kind == "input":
            out = np.asarray(fed[layer.name], np.float64).reshape(layer.shape)
        elif kind == "constant":
            out = layer.params["data"][2].reshape(layer.params["data"][1] or layer.shape)
        elif kind == "conv2d":
            out = _conv2d(layer, x[0], x[1], x[2] if len(x) > 2 else None)
        elif kind in ("linear", "dense"):
            weights = x[1] if kind == "dense" else x[1].T
            out = x[0].reshape(-1, weights.shape[0]) @ weights
            if len(x) > 2:
                out = out + x[2]
            out = _activation(layer, out)
        elif kind == "reshape":
            out = x[0]
        elif kind == "relu":
            out = np.maximum(x[0], 0)
        elif kind == "add":
            out = _activation(layer, x[0] + x[1])
        elif kind == "concat":
            out = np.concatenate(x, axis=layer.ints("axis")[0])
        elif kind == "slice":
            out = x[0][tuple(slice(b, e) for b, e in zip(layer.ints("head"), layer.ints("tail")))]
        elif kind == "pad":
            value = layer.params.get("value", ([], [], np.zeros(1)))[2]
            out = np.pad(x[0], list(zip(layer.ints("head"), layer.ints("tail"))),
                         constant_values=float(value[0]) if len(value) else 0.0)
        elif kind == "pool2d":
            out = _pool2d(layer, x[0])
        elif kind == "reduce_mean":
            out = x[0].mean(axis=tuple(layer.ints("axes")))
        else:
            raise AssertionError("no evaluation of %s layer '%s'" % (kind, layer.name))
        values.append(np.asarray(out, np.float64).reshape(layer.shape))
    return [values[i] for i in model.OutputsAsNumpy().tolist()]
