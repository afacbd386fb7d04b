"""An ONNX Runtime whose uint8 x int8 QLinearMatMul and QGemm saturate as its kernels
do on a processor without VNNI, on every processor: on a Python whose
PYTHONPATH begins with this folder (which then imports ONNX Runtime as it
starts), each session computes such a product of two-extent operands and
zero points 0 by pairs of products along the depth, each pair's sum held
in 16 bits, saturating, then requantised to the output's steps. On an AVX2
processor its values are ONNX Runtime's own.

test_verify_judging.py runs the check on it: the check's verdict must not
depend on which kernels the processor picks.
"""

import sys


def saturating_nodes(out, inputs, depth, shapes):
    """The nodes of one saturating product, as encoded NodeProto messages,
    and the initialisers they read."""
    import numpy as np
    from bryndal_convert.source_runtime import protobuf_field

    a, a_scale, _, b, b_scale, _ = inputs[:6]
    # A QGemm reads a bias of int32 sums between the weight and the output.
    bias, (y_scale, y_zero) = (inputs[6:7], inputs[7:9]) if len(inputs) == 9 else ([], inputs[6:8])
    rows, columns = shapes

    def node(op, reads, writes, attributes=b""):
        return (b"".join(protobuf_field(1, 2, n.encode()) for n in reads) +
                b"".join(protobuf_field(2, 2, n.encode()) for n in writes) +
                protobuf_field(3, 2, writes[0].encode()) + protobuf_field(4, 2, op.encode()) +
                attributes)

    def to(kind):
        return protobuf_field(5, 2, protobuf_field(1, 2, b"to") + protobuf_field(3, 0, kind) +
                              protobuf_field(20, 0, 2))

    def tensor(name, values):
        kinds = {"int32": 6, "int64": 7, "float32": 1}
        return protobuf_field(5, 2, b"".join(protobuf_field(1, 0, d) for d in values.shape) +
                              protobuf_field(2, 0, kinds[values.dtype.name]) +
                              protobuf_field(8, 2, name.encode()) +
                              protobuf_field(9, 2, values.tobytes()))

    p = out + "_saturating_"
    constants = (tensor(p + "a_axes", np.array([2], np.int64)) +
                 tensor(p + "b_axes", np.array([0], np.int64)) +
                 tensor(p + "pairs", np.array([rows, depth // 2, 2, columns], np.int64)) +
                 tensor(p + "pair_axis", np.array([2], np.int64)) +
                 tensor(p + "depth_axis", np.array([1], np.int64)) +
                 tensor(p + "low", np.array(-32768, np.int32)) +
                 tensor(p + "high", np.array(32767, np.int32)))
    nodes = [
        node("Cast", [a], [p + "a32"], to(6)), node("Cast", [b], [p + "b32"], to(6)),
        node("Unsqueeze", [p + "a32", p + "a_axes"], [p + "a3"]),
        node("Unsqueeze", [p + "b32", p + "b_axes"], [p + "b3"]),
        node("Mul", [p + "a3", p + "b3"], [p + "products"]),
        node("Reshape", [p + "products", p + "pairs"], [p + "paired"]),
        node("ReduceSum", [p + "paired", p + "pair_axis"], [p + "pair_sums"],
             protobuf_field(5, 2, protobuf_field(1, 2, b"keepdims") + protobuf_field(3, 0, 0) +
                            protobuf_field(20, 0, 2))),
        node("Max", [p + "pair_sums", p + "low"], [p + "floored"]),
        node("Min", [p + "floored", p + "high"], [p + "held"]),
        node("ReduceSum", [p + "held", p + "depth_axis"], [p + "sums"],
             protobuf_field(5, 2, protobuf_field(1, 2, b"keepdims") + protobuf_field(3, 0, 0) +
                            protobuf_field(20, 0, 2))),
        node("Add", [p + "sums", *bias], [p + "biased"]) if bias else
        node("Identity", [p + "sums"], [p + "biased"]),
        node("Cast", [p + "biased"], [p + "real_sums"], to(1)),
        node("Mul", [p + "real_sums", a_scale], [p + "scaled_a"]),
        node("Mul", [p + "scaled_a", b_scale], [p + "scaled"]),
        node("QuantizeLinear", [p + "scaled", y_scale, y_zero], [out]),
    ]
    return nodes, constants


def saturating_model(data):
    """The model with each uint8 x int8 QLinearMatMul, and QGemm of no
    attribute, of two-extent operands and zero points 0 computed by
    saturating pairs."""
    from bryndal_convert import source_runtime as sr

    graph = b"".join(v for n, w, v in sr.protobuf_fields(data) if n == 7 and w == 2)
    if b"QLinearMatMul" not in graph and b"QGemm" not in graph:
        return data
    held = sr.onnx_byte_tensors(graph)
    known = {}
    for n, w, v in sr.protobuf_fields(graph):
        if n in (11, 12, 13) and w == 2:  # the shapes the model declares
            fields = list(sr.protobuf_fields(v))
            name = next(bytes(x).decode() for k, _, x in fields if k == 1)
            dims = []
            for k, _, x in fields:
                if k == 2:
                    for _, _, tensor_type in sr.protobuf_fields(x):
                        for f, _, shape in sr.protobuf_fields(tensor_type):
                            if f == 2:
                                dims = [next((e for g, _, e in sr.protobuf_fields(d) if g == 1), 0)
                                        for _, _, d in sr.protobuf_fields(shape)]
            known[name] = dims
    for name, (_, dims, _) in held.items():
        known.setdefault(name, dims)
    added = [b""]

    def rewrite(graph_bytes):
        out = b""
        for n, w, v in sr.protobuf_fields(graph_bytes):
            fields = list(sr.protobuf_fields(v)) if n == 1 and w == 2 else []
            inputs = [bytes(x).decode() for k, _, x in fields if k == 1]
            if (any(k == 4 and bytes(x) in (b"QLinearMatMul", b"QGemm") for k, _, x in fields) and
                    not any(k == 5 for k, _, x in fields) and
                    held.get(inputs[2], (0,))[0] == 2 and held.get(inputs[5], (0,))[0] == 3 and
                    not held[inputs[2]][2].any() and not held[inputs[5]][2].any()):
                a, b = known.get(inputs[0], []), known.get(inputs[3], [])
                output = next(bytes(x).decode() for k, _, x in fields if k == 2)
                if len(a) == 2 and len(b) == 2 and a[1] % 2 == 0:
                    nodes, constants = saturating_nodes(output, inputs, a[1], (a[0], b[1]))
                    out += b"".join(sr.protobuf_field(1, 2, m) for m in nodes)
                    added[0] += constants
                    continue
            out += sr.protobuf_field(n, w, v)
        return out + added[0]

    return sr.with_fields_replaced(data, 7, rewrite)


def install():
    import onnxruntime

    real = onnxruntime.InferenceSession

    class SaturatingSession(real):
        def __init__(self, model, *arguments, **keywords):
            if isinstance(model, (bytes, bytearray)):
                model = saturating_model(bytes(model))
            super().__init__(model, *arguments, **keywords)

    onnxruntime.InferenceSession = SaturatingSession


if __name__ == "sitecustomize":
    install()
