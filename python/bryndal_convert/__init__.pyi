import os
from collections.abc import Iterable, Mapping, Sequence
from typing import Any, ClassVar, Literal, NamedTuple, Protocol

import numpy.typing
from typing_extensions import Buffer

# bytes, bytearray, memoryview, a numpy array: any buffer.
_Buffer = Buffer | numpy.typing.NDArray[Any]
_Path = str | bytes | os.PathLike[str] | os.PathLike[bytes]

class _GraphDef(Protocol):
    """A TensorFlow GraphDef, by what the package reads of it and what tells
    it from other protocol-buffer messages (TensorFlow has no types)."""
    @property
    def node(self) -> Any: ...
    @property
    def library(self) -> Any: ...
    def SerializeToString(self) -> bytes: ...

# A path (bytes are the model's own bytes, never a path), model bytes, or a
# TensorFlow GraphDef.
_Model = str | os.PathLike[str] | os.PathLike[bytes] | _Buffer | _GraphDef
_ElementType = Literal["none", "float32", "int8", "uint8"]
_Samples = _Path | numpy.typing.NDArray[Any]  # a path, or an array of N inputs
_Constants = Mapping[str, numpy.typing.ArrayLike] | Iterable[tuple[str, numpy.typing.ArrayLike]]

__all__: list[str]
__version__: str

class UnsupportedOperator(NamedTuple):
    type: str
    count: int
    first_node: str
    why: str

class Operator(NamedTuple):
    name: str
    constraints: str

class TensorInfo(NamedTuple):
    name: str
    shape: tuple[int, ...]
    layout: str | None
    dtype: str
    scale: tuple[float, ...]
    zero_point: tuple[int, ...]
    quant_axis: int | None
    def as_dict(self) -> dict[str, Any]: ...

class Description:
    inputs: list[TensorInfo]
    outputs: list[TensorInfo]
    layers_by_kind: list[tuple[str, int]]
    layer_count: int
    weight_bytes: int
    file_bytes: int
    activation_bytes: int | None
    lower_bound_bytes: int | None
    unshared_bytes: int | None
    def as_dict(self) -> dict[str, Any]: ...
    def __eq__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

class ModelFile(bytes): ...

class ConversionError(Exception):
    operators: Sequence[UnsupportedOperator]

class ConversionValueError(ConversionError, ValueError): ...
class ConversionTypeError(ConversionError, TypeError): ...
class ConversionLookupError(ConversionError, LookupError): ...
class ConversionAssertionError(ConversionError, AssertionError): ...
class ConversionImportError(ConversionError, ImportError): ...
class ConversionOSError(ConversionError, OSError):
    def __init__(self, line: str, errno: int | None = None, filename: str | None = None) -> None: ...
class ConversionFileNotFoundError(ConversionOSError, FileNotFoundError): ...
class ConversionMemoryError(ConversionError, MemoryError): ...

class TensorCheck:
    name: str
    type: str
    source: str
    source_operator: str
    largest_error: float | None
    range: float | None
    range_error: float | None
    steps: float | None
    allowed_steps: float | None
    rule: str
    problem: str
    compared: bool
    ok: bool

class VerifyReport:
    ok: bool
    checked: bool
    skipped: str | None
    runtime: str | None
    inputs: str | None
    seed: int
    line: str | None
    outputs: list[TensorCheck]
    layers: list[TensorCheck]
    first_departing_layer: str | None
    unquantised: str | None
    unquantised_outputs: list[TensorCheck]
    def as_dict(self) -> dict[str, Any]: ...
    def as_json(self) -> str: ...
    def __bool__(self) -> bool: ...

class ConversionVerifyError(ConversionError, ValueError):
    report: VerifyReport
    def __init__(self, line: str, report: VerifyReport) -> None: ...

class BryndalOptimizer:
    def __init__(
        self,
        filename: _Model,
        nnef_format: Literal["nhwc"] = "nhwc",
        skip_optimizations: Sequence[str] | None = None,
        panel_shuffle: Literal["armv7", "armv8", "avx2", "none"] | None = None,
        default_shape: Sequence[int] | None = None,
        user_ops: Sequence[Any] | None = None,
        quantize: bool = False,
        input_type: _ElementType = "none",
        output_type: _ElementType = "none",
        samples: _Samples | None = None,
        num_samples: int = 10,
        model_input_type: Literal["float32", "int8", "uint8"] | Any = "float32",
        subgraph_names: Sequence[Sequence[str]] | None = None,
        quant_tensor: bool = False,
        quant_channel: bool = False,
        force_quant_tensor: bool = False,
        quant_norm: Literal["unsigned", "signed", "none"] = "unsigned",
        activation_datatype: Literal["none", "int8", "uint8"] = "none",
        transpose_conv_filter_datatype: Literal["none", "uint8"] = "none",
        onnx_input_format: Literal["nchw", "nhwc", "none"] = "none",
        *,
        allow_model_code: bool = False,
        quiet: bool = False,
    ) -> None: ...
    @property
    def orig_inputs(self) -> list[str]: ...
    @property
    def orig_outputs(self) -> list[str]: ...
    def optimize(self) -> None: ...
    def print_network(self, print_constants: bool = True, print_tensors: bool = True) -> None: ...

class BryndalExporter:
    def __init__(
        self,
        driver: BryndalOptimizer,
        name: str,
        mem_map: bool = True,
        opt_map: bool = True,
        save_map: _Path | None = None,
        save_layers: Sequence[str] | None = None,
        copy_layers: Sequence[tuple[str, str]] | None = None,
        svm: _Path | None = None,
        ext_constants: _Constants | None = None,
        labels: Sequence[str] | None = None,
        input_names: Sequence[str] | None = None,
        output_names: Sequence[str] | None = None,
        user_ops: Sequence[Any] | None = None,
        normalization: str = "none",
    ) -> None: ...
    def run(self) -> ModelFile: ...

def convert(
    model: _Model,
    *,
    name: str | None = None,
    nnef_format: Literal["nhwc"] = "nhwc",
    skip_optimizations: Sequence[str] | None = None,
    panel_shuffle: Literal["armv7", "armv8", "avx2", "none"] | None = None,
    default_shape: Sequence[int] | None = None,
    user_ops: Sequence[Any] | None = None,
    quantize: bool = False,
    input_type: _ElementType = "none",
    output_type: _ElementType = "none",
    samples: _Samples | None = None,
    num_samples: int = 10,
    model_input_type: Literal["float32", "int8", "uint8"] | Any = "float32",
    subgraph_names: Sequence[Sequence[str]] | None = None,
    quant_tensor: bool = False,
    quant_channel: bool = False,
    force_quant_tensor: bool = False,
    quant_norm: Literal["unsigned", "signed", "none"] = "unsigned",
    activation_datatype: Literal["none", "int8", "uint8"] = "none",
    transpose_conv_filter_datatype: Literal["none", "uint8"] = "none",
    onnx_input_format: Literal["nchw", "nhwc", "none"] = "none",
    allow_model_code: bool = False,
    mem_map: bool = True,
    opt_map: bool = True,
    save_map: _Path | None = None,
    save_layers: Sequence[str] | None = None,
    copy_layers: Sequence[tuple[str, str]] | None = None,
    svm: _Path | None = None,
    ext_constants: _Constants | None = None,
    labels: Sequence[str] | None = None,
    input_names: Sequence[str] | None = None,
    output_names: Sequence[str] | None = None,
    exporter_user_ops: Sequence[Any] | None = None,
    normalization: str = "none",
    quiet: bool = False,
    verify: bool = False,
    verify_samples: int = 4,
    verify_report: _Path | None = None,
) -> ModelFile: ...
def verify(
    data: _Buffer, model: _Model, samples: int | _Samples | None = None, *, quiet: bool = False
) -> VerifyReport: ...
def save(data: _Buffer, path: _Path, *, quiet: bool = False) -> None: ...

def describe(data: _Buffer) -> Description: ...
def quantize_input(info: TensorInfo, array: numpy.typing.ArrayLike) -> numpy.typing.NDArray[Any]: ...
def dequantize_output(info: TensorInfo, array: numpy.typing.ArrayLike) -> numpy.typing.NDArray[Any]: ...
def list_operators(
    format: Literal["tflite", "onnx", "ir"] | None = None,
) -> dict[str, list[Operator]]: ...
