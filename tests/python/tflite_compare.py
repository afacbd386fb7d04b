"""A TensorFlow Lite model whose condition is a comparison of two int8
constants of other scales, written with TensorFlow's own schema classes (its
converter folds such a comparison itself)."""

import numpy as np

from tflite_schema import SchemaModel


def quantised_comparison_model(a, a_scale, b, b_scale, output_condition=False):
    """x float32 [1, N] -> SELECT_V2(GREATER_EQUAL(a, b), x, 0) -> y, a and b
    int8 constants of zero point 0 at the scales given; with
    `output_condition` the comparison is a model output too."""
    written = SchemaModel()
    kinds = written.schema.TensorType
    operators = written.schema.BuiltinOperator
    count = len(a)
    x = written.tensor("x", [1, count], kinds.FLOAT32)
    left = written.tensor("a", [count], kinds.INT8, np.asarray(a, np.int8), a_scale)
    right = written.tensor("b", [count], kinds.INT8, np.asarray(b, np.int8), b_scale)
    condition = written.tensor("condition", [count], kinds.BOOL)
    zeros = written.tensor("zeros", [1, count], kinds.FLOAT32, np.zeros((1, count), np.float32))
    y = written.tensor("y", [1, count], kinds.FLOAT32)
    written.operator(operators.GREATER_EQUAL, [left, right], [condition])
    written.operator(operators.SELECT_V2, [condition, x, zeros], [y])
    return written.bytes([x], [y, condition] if output_condition else [y])
