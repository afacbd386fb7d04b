"""The report of the check of a converted file against its source model.
Loaded with the package: json, which a report reads, loads with the first
report."""

from ._errors import ConversionError


class TensorCheck:
    """One output, or one layer computed alone, against its source tensor.

    name: the file's layer; type: its layer type; source: the source tensor
    it is judged against; source_operator: the operator that made that
    tensor ("CONV_2D 'model/conv_3'"); largest_error: the largest absolute
    error; range_error: that error against the source tensor's range;
    steps: a quantised tensor's error in its steps (None for a float one);
    allowed_steps: the steps it may be off; rule: how it was judged (empty:
    against the source runtime's values); problem: what departs besides
    its values, or why they could not be compared; compared: whether its
    values were; ok: within tolerance."""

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

    __slots__ = ("name", "type", "source", "source_operator", "largest_error", "range",
                 "range_error", "steps", "allowed_steps", "rule", "problem", "compared", "ok")

    def __init__(self, entry):
        for key in self.__slots__:
            setattr(self, key, entry.get(key))

    def __repr__(self):
        steps = "" if self.steps is None else f", steps={self.steps:.3g}"
        largest = "None" if self.largest_error is None else f"{self.largest_error:.3g}"
        against = "None" if self.range_error is None else f"{self.range_error:.3g}"
        return (f"TensorCheck({self.name!r}, largest_error={largest}, "
                f"range_error={against}{steps}, ok={self.ok})")


class VerifyReport:
    """What the check found.

    ok: the file computes what its source computes: its outputs were
    compared and each is within tolerance (False when nothing could be
    compared: see checked and skipped); checked: whether the source's
    runtime computed it; skipped: the line saying why it did not;
    runtime: which runtime computed the source; inputs: how the inputs were
    made; outputs: a TensorCheck per output; layers: the layers computed
    alone, in file order; first_departing_layer: the name of the first
    layer out of tolerance, or None; unquantised: the model a quantised
    source was made from, which the outputs are measured against but not
    judged by ("the Keras model" of a quantised conversion, whose int8
    model is the verdict's source), or None, and unquantised_outputs: a
    TensorCheck per output against it (its ok is None); as_dict(),
    as_json(): the whole report, as --verify-report writes it."""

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

    def __init__(self, text, line=None):
        import json
        self._data = json.loads(text)
        self.line = line
        self.ok = bool(self._data["ok"])
        self.checked = bool(self._data["checked"])
        self.skipped = self._data["skipped"] or None
        self.runtime = self._data["runtime"] or None
        self.inputs = self._data["inputs"] or None
        self.seed = self._data["seed"]
        self.outputs = [TensorCheck(e) for e in self._data["outputs"]]
        self.layers = [TensorCheck(e) for e in self._data["layers"]]
        self.first_departing_layer = self._data["first_departing_layer"]
        unquantised = self._data.get("unquantised") or {}
        self.unquantised = unquantised.get("model")
        self.unquantised_outputs = [TensorCheck(e) for e in unquantised.get("outputs", [])]

    def as_dict(self) -> dict:
        import json
        return json.loads(json.dumps(self._data))

    def as_json(self) -> str:
        import json
        return json.dumps(self._data, indent=2)

    def __bool__(self) -> bool:
        return self.ok

    def __repr__(self):
        if not self.checked:
            return f"VerifyReport(checked=False, skipped={self.skipped!r})"
        return (f"VerifyReport(ok={self.ok}, outputs={self.outputs!r}, "
                f"first_departing_layer={self.first_departing_layer!r})")


class ConversionVerifyError(ConversionError, ValueError):
    """A converted file that computes something else than its source; its
    text is the command line's line, and `report` the whole comparison."""

    report: VerifyReport

    def __init__(self, line, report):
        super().__init__(line)
        self.report = report

    def __reduce__(self):
        # Pickled (as a multiprocessing worker's failure comes back) and
        # copied with its report, which the exception's arguments lack.
        return type(self), (str(self), self.report), self.__dict__ or None
