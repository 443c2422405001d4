#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/ (or DIR).

    fuzz/make_corpus.py [DIR]

Writes DIR/graph/ for vorl_graph_fuzzer (graph_fuzzer.cc) and DIR/format/
for vorl_format_fuzzer (format_fuzzer.cc). Each seed is a short scripted
scenario (the demonstration graph, cycles, failing Op calls, parameters,
nested graphs for the one; formats and renderings for the other) encoded
the way the targets decode their input with FuzzedDataProvider: integers
are taken from the end of the data, most significant byte first, and texts
from the front, where a backslash followed by any byte but a backslash ends
the text. The step numbers, catalog order and choice tables below mirror
the targets and fuzzer_common.cc; keep them in step with them. A build with
-DVORL_FUZZ_TRACE=ON prints the steps an input decodes to, which shows
whether they still agree.
"""

import os
import struct
import sys

# Step numbers, in the order of graph_fuzzer.cc's `Step` enum.
(NEW, REGISTER, OP, PARAM, SET_PARAM, SET_OUTPUT, SET_REGISTRY, RUN, PROCESS,
 DESCRIBE, STRING, ERR, FORMAT, INVOKE, CHAIN, NODE, DROP, DOT, CLEAR, DEEP,
 NUM_STEPS) = range(21)

# Step numbers, in the order of format_fuzzer.cc's `Step` enum.
(F_FORMAT, F_RENDER, F_RENDER_HELD, F_FORMAT_VERBS, F_RENDER_DEEP,
 F_NUM_STEPS) = range(6)

# The catalog (catalog.cc): functions with their parameter counts, then the
# two factories (None), then ten plain values.
ARITY = {"answer": 0, "neg": 1, "twice": 1, "add": 2, "mad": 3, "half": 1,
         "fmul": 2, "vmul": 2, "vsum": 1, "vfill": 2, "cat": 2, "len": 1,
         "clen": 1, "echo": 1, "pair": 2, "mix": 3, "multi": 1, "nothing": 1,
         "sink": 1, "sink0": 0, "boom": 1, "fickle": 1, "apply": 2,
         "describe": 1, "opref": 1, "reenter": 1, "rerun": 1, "rawfactory": 2,
         "factory": None,
         "custom": None}
FUNCTIONS = list(ARITY)
NUM_PLAIN = 10
CATALOG_SIZE = len(FUNCTIONS) + NUM_PLAIN
PLAIN = len(FUNCTIONS)  # index of the first plain value (the integer 5)

NUM_FLOATS = 23   # kFloats
NUM_DOUBLES = 17  # kDoubles
NUM_SCALES = 6    # kScales
MAX_TEXT, MAX_NAME, MAX_FORMAT = 64, 8, 48
MAX_VECTOR, MAX_LIST, MAX_DEPTH, MAX_INPUTS = 128, 4, 2, 4
MAX_FORMAT_ARGS, MAX_CHAIN = 5, 200
MAX_VERB_PIECES = 6
# Deep lists (deep.h).
MIN_DEEP, MAX_DEEP, MAX_SHALLOW, DEEP_KEY, MAX_WIDE = (
    100000, 200000, 64, 0xFFFF, 8)
# The verb table of format_checks.cc, in its order.
VERBS = [b"v", b"s", b"d", b"%", b"x", b"!", b"(",
         b"\xC3\xA9", b"\xC2\x80", b"\xDF\xBF", b"\xE0\xA0\x80",
         b"\xE2\x82\xAC", b"\xE2\x80\xA8", b"\xED\x9F\xBF", b"\xEE\x80\x80",
         b"\xEF\xBB\xBF", b"\xEF\xBF\xBF", b"\xF0\x90\x80\x80",
         b"\xF0\x9F\x98\x80", b"\xF4\x8F\xBF\xBF",
         b"\xC3", b"\xE2\x82", b"\xE2", b"\xF0\x9F\x98", b"\xF0\x9F",
         b"\xC3(", b"\xE2\x82v", b"\xF0\x9F\x98%",
         b"\xC0\xAF", b"\xC1\xBF", b"\xE0\x80\xAF", b"\xE0\x9F\xBF",
         b"\xF0\x80\x80\xAF", b"\xF0\x8F\xBF\xBF",
         b"\xED\xA0\x80", b"\xED\xAF\xBF", b"\xED\xB0\x80", b"\xED\xBF\xBF",
         b"\xF4\x90\x80\x80", b"\xF5\x80\x80\x80", b"\xF7\xBF\xBF\xBF",
         b"\xF8\x88\x80\x80\x80",
         b"\x80", b"\xBF", b"\xFE", b"\xFF"]
PARAM_NAMES = ["x", "y", "z", "w"]
CHAIN_LINKS = ["neg", "echo", "half", "twice"]

# Constant kinds, in the order of ValueSource::Constant.
(C_EMPTY, C_I64, C_I32, C_I16, C_I8, C_U8, C_U32, C_U64, C_BOOL, C_CHAR,
 C_FLOAT, C_DOUBLE, C_TEXT, C_VECTOR, C_ERROR, C_DESC, C_LIST,
 C_FUNCTION, C_PATH, C_PATHS, C_LONG_DOUBLE) = range(21)
NUM_CONSTANTS = 21

# Deep shapes, in the order of DeepSource::Next.
D_ONE, D_TWICE, D_WIDE, D_PEELED = range(4)


class Encoder:
    """Builds one input from FuzzedDataProvider calls and the values of
    ValueSource (fuzzer_common.cc)."""

    def __init__(self):
        self.front = bytearray()
        self.back = bytearray()  # in the order the decoder consumes it
        self.deep_left = True

    def data(self):
        return bytes(self.front) + bytes(reversed(self.back))

    # ---- FuzzedDataProvider primitives ----

    def _raw(self, span, raw):
        """Encodes `raw` (0..span) as ConsumeIntegralInRange reads it."""
        assert 0 <= raw <= span
        count = 0
        while count < 8 and (span >> (8 * count)) > 0:
            count += 1
        for k in reversed(range(count)):
            self.back.append((raw >> (8 * k)) & 0xFF)

    def pick(self, n, v):
        assert 0 <= v < n, (n, v)
        self._raw(n - 1, v)

    def boolean(self, b):
        self._raw(255, 1 if b else 0)

    def integer(self, bits, signed, v):
        low = -(1 << (bits - 1)) if signed else 0
        self._raw((1 << bits) - 1, v - low)

    def text(self, s, limit):
        if isinstance(s, str):
            s = s.encode()
        assert len(s) <= limit
        for c in s:
            self.front += b"\\\\" if c == 0x5C else bytes([c])
        if len(s) < limit:
            self.front += b"\\;"

    # ---- Values (ValueSource::Float, Double, FloatVector, Constant) ----

    def float_bits(self, f):
        self.pick(3, 1)
        self.integer(32, False, struct.unpack("<I", struct.pack("<f", f))[0])

    def special_float(self, index):
        self.pick(3, 0)
        self.pick(NUM_FLOATS, index)

    def vector(self, values):
        self.pick(MAX_VECTOR + 1, len(values))
        self.boolean(True)
        for f in values:
            self.float_bits(f)

    def ramp(self, length, start_special, step_special):
        self.pick(MAX_VECTOR + 1, length)
        self.boolean(False)
        self.special_float(start_special)
        self.special_float(step_special)

    def constant(self, kind, *args):
        self.pick(NUM_CONSTANTS, kind)
        if kind == C_EMPTY:
            pass
        elif kind in (C_I64, C_I32, C_I16, C_I8, C_U8, C_U32, C_U64, C_CHAR):
            bits, signed = {C_I64: (64, True), C_I32: (32, True),
                            C_I16: (16, True), C_I8: (8, True),
                            C_U8: (8, False), C_U32: (32, False),
                            C_U64: (64, False), C_CHAR: (8, True)}[kind]
            self.integer(bits, signed, args[0])
        elif kind == C_BOOL:
            self.boolean(args[0])
        elif kind == C_FLOAT:
            self.float_bits(args[0])
        elif kind == C_DOUBLE:
            self.pick(3, 1)
            self.integer(64, False,
                         struct.unpack("<Q", struct.pack("<d", args[0]))[0])
        elif kind == C_TEXT:
            self.text(args[0], MAX_TEXT)
        elif kind == C_VECTOR:
            self.vector(args[0])
        elif kind == C_ERROR:
            self.boolean(args[0] is None)
            if args[0] is not None:
                self.text(args[0], MAX_TEXT)
        elif kind == C_DESC:
            self.pick(7, args[0])
            if args[0] == 6:
                self.pick(CATALOG_SIZE, args[1])
        elif kind == C_LIST:
            # args: a list of callables that each encode one element
            self.pick(MAX_LIST + 1, len(args[0]))
            for element in args[0]:
                element(self)
        elif kind == C_FUNCTION:
            self.pick(CATALOG_SIZE, args[0])
        elif kind == C_PATH:
            self.text(args[0], MAX_TEXT)
        elif kind == C_PATHS:
            self.pick(MAX_LIST + 1, len(args[0]))
            for p in args[0]:
                self.text(p, MAX_NAME)
        elif kind == C_LONG_DOUBLE:
            # a special double (kDoubles index) divided by 1 + divisor
            self.pick(3, 0)
            self.pick(NUM_DOUBLES, args[0])
            self.pick(7, args[1])

    def function(self, name):
        self.pick(CATALOG_SIZE, FUNCTIONS.index(name))

    # ---- Deep lists (DeepSource::Next) ----

    def depth(self, depth):
        """Encodes DeepSource::Depth asking for `depth` levels (1..MAX_SHALLOW
        or MIN_DEEP..MAX_DEEP); returns the levels it grants."""
        if depth <= MAX_SHALLOW:
            self.integer(16, False, 0)
            self.pick(MAX_SHALLOW, depth - 1)
            return depth
        self.integer(16, False, DEEP_KEY)
        self.pick(MAX_DEEP - MIN_DEEP + 1, depth - MIN_DEEP)
        if not self.deep_left:
            return 1 + (depth - MIN_DEEP) % MAX_SHALLOW
        self.deep_left = False
        return depth

    def deep(self, shape, depth, leaf, middle=None, width=2, keep=False,
             off=0):
        """`leaf` and `middle` encode ValueSource::Constant."""
        self.pick(4, shape)
        leaf(self)
        if shape == D_ONE:
            self.depth(depth)
        elif shape == D_TWICE:
            self.depth(depth)
            middle(self)
        elif shape == D_WIDE:
            self.pick(MAX_WIDE - 1, width - 2)
            self.depth(depth)
        else:
            granted = self.depth(depth)
            self.boolean(keep)
            self.pick(granted + 1, min(off, granted))

    # ---- Format arguments (format_checks.cc) ----

    def format_body(self, fmt, values, mode=0, typed_arg=None, before=0):
        """FormatStep: `values` encode ValueSource::Constant, or are marked
        with held() and encode the target's holder; `typed_arg` encodes
        PickTyped (mode 1)."""
        self.text(fmt, MAX_FORMAT)
        self.format_args(values, mode, typed_arg, before)

    def verb_format(self, pieces):
        """VerbFormat: `pieces` are ("text", s), ("verb", bytes from VERBS)
        or ("raw", up to four bytes after a '%')."""
        assert 1 <= len(pieces) <= MAX_VERB_PIECES
        self.pick(MAX_VERB_PIECES, len(pieces) - 1)
        for kind, value in pieces:
            if kind == "text":
                self.pick(3, 0)
                self.text(value, MAX_NAME)
            elif kind == "verb":
                self.pick(3, 1)
                self.pick(len(VERBS), VERBS.index(value))
            else:
                self.pick(3, 2)
                self.text(value, 4)

    def format_args(self, values, mode=0, typed_arg=None, before=0):
        """FormatWith: the mode and arguments after the format."""
        self.pick(4, mode)
        self.pick(MAX_FORMAT_ARGS + 1, len(values))
        for encode in values:
            if getattr(encode, "held", False):
                self.pick(8, 0)
            else:
                self.pick(8, 1)
            encode(self)
        if mode == 1:
            typed_arg(self)
            self.pick(len(values) + 1, before)


class Seed(Encoder):
    """Builds one input of vorl_graph_fuzzer; tracks the pool sizes the
    decoder will see."""

    def __init__(self):
        super().__init__()
        self.graphs = 1
        self.nodes = 0

    def param_name(self, name):
        if name in PARAM_NAMES:
            self.pick(len(PARAM_NAMES) + 1, PARAM_NAMES.index(name))
        else:
            self.pick(len(PARAM_NAMES) + 1, len(PARAM_NAMES))
            self.text(name, MAX_NAME)

    # Operands of Op (Session::NodeInput); each returns a callable.
    @staticmethod
    def const(kind, *args):
        return lambda s: (s.pick(6, 0), s.constant(kind, *args))

    @staticmethod
    def node(i):
        def encode(s):
            s.pick(6, 1)
            if s.nodes:
                s.pick(s.nodes, i)
        return encode

    @staticmethod
    def graph(i=None):
        """The graph itself when `i` is None, else graph number `i`."""
        def encode(s):
            s.pick(6, 2)
            s.boolean(i is None)
            if i is not None:
                s.pick(s.graphs, i)
        return encode

    @staticmethod
    def param(g, name):
        return lambda s: (s.pick(6, 3), s.pick(s.graphs, g),
                          s.param_name(name))

    @staticmethod
    def holding(*elements):
        """A list (Session::Holder at depth 1) of holder elements."""
        def encode(s):
            s.pick(6, 4)
            s.pick(4, 3)
            s.pick(MAX_LIST + 1, len(elements))
            for e in elements:
                e(s)
        return encode

    @staticmethod
    def empty():
        return lambda s: s.pick(6, 5)

    # Elements of Session::Holder.
    @staticmethod
    def h_const(kind, *args):
        return lambda s: (s.pick(4, 0), s.constant(kind, *args))

    @staticmethod
    def h_node(i):
        def encode(s):
            s.pick(4, 1)
            if s.nodes:
                s.pick(s.nodes, i)
        return encode

    @staticmethod
    def h_graph(i):
        return lambda s: (s.pick(4, 2), s.pick(s.graphs, i))

    def run_operand(self, what):
        """None, ("node", i) or ("graph", i)."""
        if what is None:
            self.pick(3, 0)
        elif what[0] == "node":
            self.pick(3, 1)
            if self.nodes:
                self.pick(self.nodes, what[1])
        else:
            self.pick(3, 2)
            self.pick(self.graphs, what[1])

    def target(self, what):
        """("node", i) or ("graph", i) for Process(), Spec() and String()."""
        self.boolean(what[0] == "node")
        if what[0] == "node" and self.nodes:
            self.pick(self.nodes, what[1])
        else:
            self.pick(self.graphs, what[1])

    # ---- Steps ----

    def step(self, k):
        self.pick(NUM_STEPS, k)

    def new(self, name, replace=0):
        self.step(NEW)
        self.text(name, 2 * MAX_NAME)
        if self.graphs == 4:
            self.pick(4, replace)
        else:
            self.graphs += 1

    def register(self, private, name, value):
        """`value`: a catalog index, "graph"/"node" for an operation, or
        ("reregistering", then, other, other_then, token) for a factory that
        registers `then` under its own name and `other_then` under `other`
        when it runs."""
        self.step(REGISTER)
        self.boolean(private)
        if private:
            random_name = name not in FUNCTIONS
            self.boolean(random_name)
            if random_name:
                self.text(name, MAX_NAME)
            else:
                self.function(name)
        else:
            self.function(name)
        if value == "graph":
            self.pick(CATALOG_SIZE + 3, CATALOG_SIZE)
            self.pick(self.graphs, 0)
        elif value == "node":
            self.pick(CATALOG_SIZE + 3, CATALOG_SIZE + 1)
            if self.nodes:
                self.pick(self.nodes, 0)
            else:
                self.pick(self.graphs, 0)
        elif isinstance(value, tuple):
            _, then, other, other_then, token = value
            self.pick(CATALOG_SIZE + 3, CATALOG_SIZE + 2)
            self.function(then)
            self.function(other)
            self.function(other_then)
            self.text(token, MAX_TEXT)
        else:
            self.pick(CATALOG_SIZE + 3, value)

    def op(self, g, name, inputs, makes_node=True):
        self.step(OP)
        self.pick(self.graphs, g)
        registered = name in FUNCTIONS
        self.boolean(not registered)
        if registered:
            self.function(name)
        else:
            self.text(name, MAX_NAME)
        self.pick(MAX_INPUTS + 1, len(inputs))
        for encode in inputs:
            encode(self)
        if makes_node:
            self.nodes += 1

    def param_node(self, g, name):
        self.step(PARAM)
        self.pick(self.graphs, g)
        fixed = name in PARAM_NAMES
        self.boolean(not fixed)
        if fixed:
            self.pick(4, PARAM_NAMES.index(name))
        else:
            self.text(name, MAX_NAME)
        self.nodes += 1

    def set_param(self, g, name, holder):
        self.step(SET_PARAM)
        self.pick(self.graphs, g)
        self.param_name(name)
        holder(self)

    def set_output(self, g, what):
        self.step(SET_OUTPUT)
        self.pick(self.graphs, g)
        self.run_operand(what)

    def set_registry(self, g, choice):
        self.step(SET_REGISTRY)
        self.pick(self.graphs, g)
        self.pick(3, choice)

    def run(self, g, ops=None, span=False, vector=False):
        """Run(ops...), or with a span or a vector of `ops`."""
        self.step(RUN)
        self.pick(self.graphs, g)
        ops = ops or []
        if span or vector:
            self.pick(6, 5 if vector else 4)
            self.pick(MAX_INPUTS + 1, len(ops))
        else:
            assert len(ops) <= 3
            self.pick(6, len(ops))
        for what in ops:
            self.run_operand(what)

    def process(self, what):
        self.step(PROCESS)
        self.target(what)

    def describe(self, what):
        self.step(DESCRIBE)
        self.target(what)

    def string(self, what):
        self.step(STRING)
        self.target(what)

    def err(self, g, action, message=""):
        """`action`: 0 read, 1 clear, 2 set to "fuzz MESSAGE"."""
        self.step(ERR)
        self.pick(self.graphs, g)
        self.pick(3, action)
        if action == 2:
            self.text(message, MAX_TEXT)

    def format(self, fmt, values, mode=0, typed_arg=None, before=0):
        """Held values encode Session::Holder (h_const, h_node, h_graph)."""
        self.step(FORMAT)
        self.format_body(fmt, values, mode, typed_arg, before)

    def invoke(self, name, holders):
        self.step(INVOKE)
        self.function(name)
        self.pick(4, len(holders))
        for encode in holders:
            encode(self)

    def chain(self, g, link, length, start):
        self.step(CHAIN)
        self.pick(self.graphs, g)
        self.pick(len(CHAIN_LINKS), CHAIN_LINKS.index(link))
        self.pick(MAX_CHAIN, length - 1)
        start(self)
        self.nodes += 1

    def node_step(self, i):
        self.step(NODE)
        if self.nodes:
            self.pick(self.nodes, i)

    def drop_node(self, i):
        self.step(DROP)
        self.boolean(True)
        if self.nodes:
            self.pick(self.nodes, i)
            self.nodes -= 1

    def drop_graph(self, i):
        self.step(DROP)
        self.boolean(False)
        if self.graphs > 1:
            self.pick(self.graphs, i)
            self.graphs -= 1

    def dot(self, g):
        self.step(DOT)
        self.pick(self.graphs, g)

    def clear(self, g):
        self.step(CLEAR)
        self.pick(self.graphs, g)

    def deep_step(self, g, own, where, pair, output, shape, depth, leaf,
                  param=None, **shape_args):
        """Session::DoDeep: `where` 0 a node input, 1 a parameter, 2 both;
        the shape as Encoder.deep takes it. Adds a node to the pool when
        one is made in a session graph."""
        self.step(DEEP)
        self.pick(self.graphs, g)
        self.boolean(own)
        self.pick(3, where)
        self.boolean(pair)
        self.boolean(output)
        if where != 0 and not own:
            self.param_name(param)
        self.deep(shape, depth, leaf, **shape_args)
        if where != 1 and not own:
            self.nodes += 1


class FormatSeed(Encoder):
    """Builds one input of vorl_format_fuzzer."""

    def step(self, k):
        self.pick(F_NUM_STEPS, k)

    def format(self, fmt, values, mode=0, typed_arg=None, before=0):
        """Held values encode FormatSession::Held (the f_* encoders)."""
        self.step(F_FORMAT)
        self.format_body(fmt, values, mode, typed_arg, before)

    def render(self, kind, *args):
        self.step(F_RENDER)
        self.constant(kind, *args)

    def render_held(self, encode):
        self.step(F_RENDER_HELD)
        encode(self)

    def format_verbs(self, pieces, values, mode=0, typed_arg=None, before=0):
        self.step(F_FORMAT_VERBS)
        self.verb_format(pieces)
        self.format_args(values, mode, typed_arg, before)

    def render_deep(self, shape, depth, leaf, **shape_args):
        self.step(F_RENDER_DEEP)
        self.deep(shape, depth, leaf, **shape_args)


# Values of FormatSession::Held; each returns a callable.
def f_const(kind, *args):
    return lambda s: (s.pick(4, 0), s.constant(kind, *args))


def _f_node_body(s, name, inputs):
    """FormatSession::Node: `inputs` encode ValueSource::Constant."""
    s.function(name)
    if ARITY[name] is None:
        s.pick(4, len(inputs))
    else:
        assert len(inputs) == ARITY[name], name
    for encode in inputs:
        encode(s)


def f_node(name, inputs):
    return lambda s: (s.pick(4, 1), _f_node_body(s, name, inputs))


def f_graph(name, output=None, param=None):
    """A graph named `name`: empty, with `output` = (function, inputs) as
    its output, or with `param` = (name, constant encoder) read as its
    output."""
    def encode(s):
        s.pick(4, 2)
        s.text(name, MAX_NAME)
        if output is not None:
            s.pick(3, 1)
            _f_node_body(s, *output)
        elif param is not None:
            s.pick(3, 2)
            s.text(param[0], MAX_NAME)
            param[1](s)
        else:
            s.pick(3, 0)
    return encode


def f_list(*elements):
    def encode(s):
        s.pick(4, 3)
        s.pick(MAX_LIST + 1, len(elements))
        for e in elements:
            e(s)
    return encode


def held(encode):
    """Marks a Format argument as drawn from the target's holder."""
    encode.held = True
    return encode


def c(kind, *args):
    """A constant for format arguments, constant lists and node inputs."""
    return lambda s: s.constant(kind, *args)


def typed(kind, *args):
    """A typed Format argument (PickTyped), by its kind number."""
    def encode(s):
        s.pick(18, kind)
        if kind in (0, 2):
            s.text(args[0], MAX_TEXT)
        elif kind == 1:
            s.boolean(args[0] is None)
            if args[0] is not None:
                s.text(args[0], MAX_TEXT)
        elif 3 <= kind <= 9 or kind == 11:
            bits, signed = {3: (64, True), 4: (32, True), 5: (16, True),
                            6: (8, True), 7: (8, False), 8: (32, False),
                            9: (64, False), 11: (8, True)}[kind]
            s.integer(bits, signed, args[0])
        elif kind == 10:
            s.boolean(args[0])
        elif kind == 12:
            s.float_bits(args[0])
        elif kind == 14:
            s.vector(args[0])
        elif kind == 15:
            s.boolean(args[0] is None)
            if args[0] is not None:
                s.text(args[0], MAX_TEXT)
        elif kind == 16:
            s.pick(7, args[0])
        elif kind == 17:
            s.pick(MAX_LIST + 1, len(args[0]))
            for e in args[0]:
                e(s)
    return encode


def seeds():
    """Yields (file name, Seed) for vorl_graph_fuzzer."""
    S = Seed

    s = Seed()  # the demonstration graph
    s.op(0, "vmul", [S.const(C_VECTOR, [1, 2, 3]), S.const(C_VECTOR, [4, 3, 2])])
    s.set_output(0, ("node", 0))
    s.run(0)
    s.string(("graph", 0))
    s.describe(("graph", 0))
    s.dot(0)
    yield "demo", s

    s = Seed()  # an unknown name poisons the graph until Err is cleared
    s.op(0, "nosuch", [S.const(C_I64, 1)], makes_node=False)
    s.op(0, "neg", [S.const(C_I64, 1)], makes_node=False)
    s.err(0, 0)
    s.err(0, 1)
    s.op(0, "neg", [S.const(C_I64, 7)])
    s.run(0)
    yield "unknown-name", s

    s = Seed()  # wrong input counts, functions without results
    s.op(0, "add", [S.const(C_I64, 1)] * 3, makes_node=False)
    s.err(0, 1)
    s.op(0, "sink", [S.const(C_I64, 1)], makes_node=False)
    s.err(0, 1)
    s.op(0, "sink0", [S.const(C_I64, 1)], makes_node=False)
    s.err(0, 1)
    s.op(0, "nothing", [S.const(C_I64, 2)], makes_node=False)
    s.process(("graph", 0))
    s.describe(("graph", 0))
    yield "bad-arity", s

    for n in range(5):  # the factory by input count
        s = Seed()
        s.op(0, "factory", [S.const(C_I64, k) for k in range(n)],
             makes_node=n in (1, 2, 3))
        s.err(0, 0)
        s.run(0)
        s.string(("graph", 0))
        s.dot(0)
        yield f"factory-{n}", s

    s = Seed()
    s.op(0, "custom", [S.const(C_TEXT, "a"), S.graph()])
    s.set_output(0, ("node", 0))
    s.run(0)
    s.string(("graph", 0))
    yield "custom-op", s

    s = Seed()  # a graph feeding its own node: a cycle
    s.op(0, "echo", [S.graph()])
    s.set_output(0, ("node", 0))
    s.run(0)
    s.describe(("graph", 0))
    s.string(("graph", 0))
    s.dot(0)
    yield "cycle-self-input", s

    s = Seed()  # a graph as its own parameter
    s.set_param(0, "x", S.h_graph(0))
    s.param_node(0, "x")
    s.op(0, "echo", [S.node(0)])
    s.run(0)
    s.string(("graph", 0))
    s.clear(0)
    s.set_registry(0, 1)
    s.string(("graph", 0))
    yield "cycle-self-param", s

    s = Seed()  # a node as a parameter read by its own input
    s.param_node(0, "x")
    s.op(0, "echo", [S.node(0)])
    s.set_param(0, "x", S.h_node(1))
    s.run(0)
    s.string(("graph", 0))
    yield "cycle-node-param", s

    s = Seed()  # a parameter node made before its parameter
    s.param_node(0, "y")
    s.op(0, "twice", [S.node(0)])
    s.run(0)
    s.set_param(0, "y", S.h_const(C_I64, 21))
    s.run(0)
    s.process(("node", 1))
    s.process(("node", 1))
    s.string(("graph", 0))
    yield "param-late", s

    s = Seed()  # nodes of one graph feeding another, graph inside graph
    s.op(0, "answer", [])
    s.new("h")
    s.op(1, "add", [S.node(0), S.graph(0)])
    s.set_output(1, ("node", 1))
    s.run(1)
    s.run(0)
    s.run(1, [("node", 0), ("node", 1), ("graph", 0)])
    s.string(("graph", 1))
    s.dot(1)
    yield "two-graphs", s

    s = Seed()  # graphs whose outputs are each other
    s.new("h")
    s.set_output(0, ("graph", 1))
    s.set_output(1, ("graph", 0))
    s.process(("graph", 0))
    s.describe(("graph", 1))
    s.string(("graph", 0))
    s.dot(0)
    yield "cycle-graphs", s

    s = Seed()  # registries: private, after an Op, unknown to the other
    s.register(True, "mine", FUNCTIONS.index("neg"))
    s.set_registry(0, 1)
    s.op(0, "mine", [S.const(C_I64, 3)])
    s.set_registry(0, 0)
    s.new("h")
    s.op(1, "mine", [S.const(C_I64, 3)], makes_node=False)
    s.register(False, "neg", FUNCTIONS.index("twice"))
    s.err(1, 1)
    s.op(1, "neg", [S.const(C_I64, 3)])
    s.run(1)
    s.register(True, "junk", PLAIN + 1)
    s.register(False, "add", "graph")
    yield "registries", s

    s = Seed()  # functions that throw, type mismatches
    s.op(0, "boom", [S.const(C_I64, 1)])
    s.run(0)
    s.op(0, "fickle", [S.const(C_I64, 3)])
    s.run(0, [("node", 0), ("node", 1)])
    s.op(0, "add", [S.const(C_TEXT, "a"), S.const(C_I64, 2)])
    s.run(0)
    s.op(0, "echo", [S.empty()])
    s.run(0)
    yield "throwing", s

    s = Seed()  # a long chain: evaluation and release without recursion
    s.chain(0, "neg", 200, S.const(C_I64, 5))
    s.set_output(0, ("node", 0))
    s.run(0)
    s.string(("graph", 0))
    s.dot(0)
    s.drop_node(0)
    yield "chain", s

    s = Seed()  # a parameter node outliving its graph
    s.new("gone")
    s.param_node(1, "x")
    s.drop_graph(1)
    s.process(("node", 0))
    s.describe(("node", 0))
    s.string(("node", 0))
    yield "param-after-graph", s

    s = Seed()  # empty graphs
    s.process(("graph", 0))
    s.describe(("graph", 0))
    s.run(0, [None, None], span=True)
    s.run(0, [], span=True)
    s.string(("graph", 0))
    s.dot(0)
    yield "empty-graph", s

    s = Seed()  # Err set by hand stops Op; Param still works
    s.err(0, 2, "stop")
    s.op(0, "answer", [], makes_node=False)
    s.param_node(0, "z")
    s.err(0, 1)
    s.op(0, "multi", [S.const(C_I64, 9)])
    s.run(0)
    yield "err-by-hand", s

    s = Seed()  # values of every kind as inputs and parameters
    s.op(0, "pair", [S.holding(S.h_graph(0), S.h_const(C_FLOAT, 0.5)),
                     S.const(C_LIST, [c(C_TEXT, "t"), c(C_EMPTY)])])
    s.op(0, "mix", [S.const(C_I64, -3), S.const(C_TEXT, "q\"uote\\"),
                    S.const(C_VECTOR, [float("nan"), float("inf"), -0.0])])
    s.set_param(0, "w", S.h_const(C_ERROR, "an error"))
    s.set_param(0, "longer", S.h_const(C_DESC, 2))
    s.set_output(0, ("node", 1))
    s.run(0)
    s.string(("graph", 0))
    s.dot(0)
    yield "mixed-values", s

    s = Seed()  # callables as values and as arguments
    s.set_param(0, "x", S.h_const(C_FUNCTION, FUNCTIONS.index("neg")))
    s.param_node(0, "x")
    s.op(0, "apply", [S.node(0), S.const(C_I64, 4)])
    s.set_param(0, "y", S.h_const(C_FUNCTION, FUNCTIONS.index("boom")))
    s.param_node(0, "y")
    s.op(0, "apply", [S.node(2), S.const(C_I64, 4)])
    s.run(0, [("node", 1), ("node", 3)])
    s.invoke("apply", [S.h_const(C_FUNCTION, FUNCTIONS.index("twice")),
                       S.h_const(C_I64, 8)])
    s.invoke("describe", [S.h_graph(0)])
    s.invoke("opref", [S.h_graph(0)])
    s.invoke("add", [S.h_const(C_I64, 1)])
    s.invoke("factory", [S.h_graph(0), S.h_const(C_LIST, [])])
    yield "callables", s

    s = Seed()  # Format over the session's nodes and graphs
    s.op(0, "answer", [])
    s.set_output(0, ("node", 0))
    s.new("h")
    s.set_param(1, "x", S.h_graph(0))
    s.format("%v|%d|%s|%v", [held(S.h_node(0)), held(S.h_graph(0)),
                             held(S.h_graph(1)), c(C_I64, 3)])
    s.format("%v %v", [held(S.h_node(0))], 1, typed(3, 7), 1)
    yield "format-session", s

    s = Seed()  # Format over a graph that feeds its own node
    s.op(0, "echo", [S.graph()])
    s.set_output(0, ("node", 0))
    s.format("%v", [held(S.h_graph(0))])
    s.format("%s", [held(S.h_node(0))], 3)
    yield "format-cycle", s

    s = Seed()  # Run with an empty span and vector: Run() of the target
    s.run(0, [], span=True)
    s.run(0, [], vector=True)
    s.err(0, 0)  # "Empty operation", as after Run()
    s.err(0, 1)
    s.op(0, "answer", [])
    s.run(0, [], vector=True)
    s.set_output(0, ("node", 0))
    s.run(0, [], span=True)
    s.run(0, [("node", 0), None], vector=True)
    s.node_step(0)
    yield "run-empty-list", s

    s = Seed()  # paths: a range of paths renders as its text
    s.op(0, "pair", [S.const(C_PATH, "dir/\"q\"&\x01/\xc3\xa9"),
                     S.const(C_PATHS, ["x", "y/z", "", "/"])])
    s.op(0, "echo", [S.const(C_PATH, "a/b")])
    s.set_param(0, "x", S.h_const(C_PATH, "/abs/path/"))
    s.set_output(0, ("node", 0))
    s.run(0, [("node", 0), ("node", 1)])
    s.string(("graph", 0))
    s.dot(0)
    s.node_step(1)
    s.format("%v %s %d", [c(C_PATH, "p/q"), c(C_PATHS, ["r"]),
                          c(C_PATH, "")])
    yield "paths", s

    s = Seed()  # factories that re-register their own name while they run
    s.register(True, "self", ("reregistering", "neg", "twice", "add",
                              "held by the first factory"))
    s.set_registry(0, 1)
    s.op(0, "self", [S.const(C_I64, 1)])
    s.op(0, "self", [S.const(C_I64, 5)])
    s.op(0, "twice", [S.const(C_I64, 1), S.const(C_I64, 2)])
    s.run(0)
    s.new("h")
    s.register(False, "neg", ("reregistering", "twice", "neg", "half",
                              "the same name twice"))
    s.op(1, "neg", [])
    s.op(1, "neg", [S.const(C_FLOAT, 3.0)])
    s.register(False, "echo", ("reregistering", "factory", "pair", "answer",
                               "and another name"))
    s.op(1, "echo", [S.const(C_TEXT, "t")])
    s.op(1, "echo", [S.const(C_I64, 1), S.const(C_I64, 2)])
    s.op(1, "pair", [])
    s.run(1)
    s.string(("graph", 1))
    yield "reregistering", s

    s = Seed()  # functions that process operations while they are called
    s.op(0, "answer", [])
    s.set_param(0, "x", S.h_node(0))
    s.param_node(0, "x")
    s.op(0, "reenter", [S.node(1)])  # a node of its own graph, not current
    s.set_param(0, "y", S.h_graph(0))
    s.param_node(0, "y")
    s.op(0, "reenter", [S.node(3)])  # the graph whose target calls it
    s.set_output(0, ("node", 2))
    s.run(0)
    s.run(0, [("node", 4), ("node", 2)])
    s.new("h")
    s.set_param(1, "z", S.h_node(2))
    s.param_node(1, "z")
    s.op(1, "reenter", [S.node(5)])  # a node of another graph
    s.op(1, "add", [S.node(6), S.node(0)])
    s.run(1)
    s.process(("node", 2))
    yield "reentrant", s

    s = Seed()  # a function that processes the graph whose target it is
    s.set_param(0, "y", S.h_graph(0))
    s.param_node(0, "y")
    s.op(0, "reenter", [S.node(0)])
    s.set_output(0, ("node", 1))
    s.run(0)
    s.process(("graph", 0))
    s.run(0, [("node", 1)])
    yield "reentrant-cycle", s

    s = Seed()  # functions that run graphs while they are called
    s.op(0, "answer", [])
    s.new("h")
    s.op(1, "twice", [S.const(C_I64, 2)])
    s.set_output(1, ("node", 1))
    s.set_param(0, "y", S.h_graph(1))
    s.param_node(0, "y")
    s.op(0, "rerun", [S.node(2)])  # another graph
    s.op(0, "add", [S.node(0), S.node(3)])
    s.set_output(0, ("node", 4))
    s.run(0)
    s.run(1)
    s.run(0, [("node", 4), ("node", 1)])
    s.set_param(0, "z", S.h_graph(0))
    s.param_node(0, "z")
    s.op(0, "rerun", [S.node(5)])  # its own graph, under the caller
    s.op(0, "add", [S.node(6), S.node(0)])
    s.set_output(0, ("node", 2))  # the nested run leaves node 0 stale
    s.run(0, [("node", 0), ("node", 7), ("node", 0)])
    s.process(("node", 7))
    s.set_output(0, ("node", 6))  # its own graph, whose target it is
    s.run(0)
    s.process(("graph", 0))
    yield "rerun", s

    s = Seed()  # a re-registering factory that a chain makes run
    s.register(False, "neg", ("reregistering", "twice", "echo", "answer",
                              "run by a chain"))
    s.chain(0, "neg", 3, S.const(C_I64, 1))
    s.op(0, "echo", [])
    s.op(0, "neg", [S.node(0)])
    yield "reregistering-in-chain", s

    # Deep lists as node inputs and parameters.
    s = Seed()
    s.deep_step(0, True, 0, False, True, D_ONE, 200000, c(C_I64, 7))
    yield "deep-input", s

    s = Seed()
    s.deep_step(0, True, 2, True, True, D_TWICE, 100000, c(C_FLOAT, 0.5),
                middle=c(C_PATH, "a/b"))
    yield "deep-shared-pair", s

    s = Seed()  # a deep list left in a session graph for the next steps
    s.new("h")
    s.deep_step(1, False, 1, False, True, D_TWICE, 100000, c(C_I64, 2),
                param="x", middle=c(C_TEXT, "m"))
    s.string(("graph", 1))
    s.dot(1)
    s.clear(1)
    s.drop_graph(1)
    yield "deep-in-session", s

    s = Seed()
    s.deep_step(0, True, 1, False, False, D_WIDE, 200000, c(C_TEXT, "w"),
                width=MAX_WIDE)
    yield "deep-wide-param", s

    s = Seed()
    s.deep_step(0, False, 0, False, True, D_PEELED, 100000, c(C_EMPTY),
                keep=True, off=50000)
    s.run(0)
    s.dot(0)
    s.clear(0)
    yield "deep-peeled", s

    s = Seed()  # every shape shallow: the model checks the whole tree
    s.deep_step(0, False, 2, False, True, D_ONE, 40, c(C_I64, 1),
                param="x")
    s.deep_step(0, False, 0, True, False, D_TWICE, 3, c(C_EMPTY),
                middle=c(C_LIST, [c(C_TEXT, "m")]))
    s.deep_step(0, True, 2, False, True, D_WIDE, 64, c(C_PATH, "p"),
                width=3)
    s.deep_step(0, False, 0, False, True, D_PEELED, 50, c(C_I8, -1),
                keep=False, off=49)
    s.string(("graph", 0))
    s.dot(0)
    yield "deep-shallow-shapes", s


def format_seeds():
    """Yields (file name, FormatSeed)."""
    yield "format-verbs", _format("%s|%d|%v|%%|%x", [
        c(C_TEXT, "txt"), c(C_I64, -42), c(C_VECTOR, [1, 2, 3]),
        c(C_I8, -8)])
    yield "format-mismatch", _format("%d %s %d", [
        c(C_TEXT, "a"), c(C_I32, 7), c(C_BOOL, True)])
    yield "format-missing", _format("%v %v %v %", [c(C_EMPTY)])
    yield "format-extra", _format("none", [c(C_U64, 2**64 - 1),
                                           c(C_ERROR, None), c(C_DESC, 0)])
    yield "format-typed-cstr", _format("[%s]", [], 1, typed(1, None))
    yield "format-typed-int8", _format("%d %v", [c(C_I16, -300)], 1,
                                       typed(6, -128))
    yield "format-typed-vector", _format("%v / %s", [c(C_CHAR, 65)], 1,
                                         typed(14, [1e6, 1e-5, 0.1]), 1)
    yield "format-to", _format("tail %v", [c(C_DOUBLE, 1e21)], 2)
    yield "format-errorf", _format("%s: %d", [c(C_TEXT, "e"),
                                              c(C_U8, 255)], 3)
    yield "format-path", _format("%v|%s|%d|%v", [
        c(C_PATH, "a/b"), c(C_PATH, "c"), c(C_PATH, ""),
        c(C_PATHS, ["x", "y"])])
    for name, pieces, values in [
            ("verbs-multibyte",
             [("verb", b"\xC3\xA9"), ("text", "|"), ("verb", b"\xE2\x82\xAC"),
              ("verb", b"\xF0\x9F\x98\x80"), ("verb", b"\xF4\x8F\xBF\xBF")],
             [c(C_I32, 1), c(C_TEXT, "t")]),
            ("verbs-cut-short",
             [("verb", b"\xC3"), ("verb", b"\xE2\x82"), ("verb", b"\xF0\x9F\x98"),
              ("text", "x"), ("verb", b"\xC3(")],
             [c(C_I64, 2)]),
            ("verbs-overlong",
             [("verb", b"\xC0\xAF"), ("verb", b"\xE0\x80\xAF"),
              ("verb", b"\xF0\x80\x80\xAF"), ("verb", b"\xC1\xBF")],
             [c(C_I64, 3), c(C_EMPTY), c(C_TEXT, "s")]),
            ("verbs-surrogates",
             [("verb", b"\xED\xA0\x80"), ("verb", b"\xED\xBF\xBF"),
              ("verb", b"\xED\x9F\xBF"), ("verb", b"\xF4\x90\x80\x80")],
             [c(C_BOOL, True)]),
            ("verbs-stray-bytes",
             [("verb", b"\x80"), ("verb", b"\xFF"), ("raw", b"\xE2\x82"),
              ("verb", b"v"), ("verb", b"%"), ("verb", b"\xF8\x88\x80\x80\x80")],
             [c(C_U8, 9), c(C_PATH, "p")]),
    ]:
        s = FormatSeed()
        s.format_verbs(pieces, values)
        yield name, s
    s = FormatSeed()  # a multi-byte verb through FormatTo, Errorf, typed
    s.format_verbs([("verb", b"\xC3\xA9"), ("verb", b"\xE2\x82")],
                   [c(C_I64, 1)], 2)
    s.format_verbs([("verb", b"\xEF\xBB\xBF")], [c(C_TEXT, "e")], 3)
    s.format_verbs([("verb", b"\xE2\x80\xA8"), ("verb", b"s")], [], 1,
                   typed(2, "view"))
    yield "verbs-modes", s

    # Deep lists rendered and destroyed, one shape each, and all shallow.
    for name, shape, depth, args in [
            ("deep-one", D_ONE, 200000, {}),
            ("deep-twice", D_TWICE, 100000, {"middle": c(C_PATHS, ["a"])}),
            ("deep-wide", D_WIDE, 200000, {"width": MAX_WIDE}),
            ("deep-peeled", D_PEELED, 100000, {"keep": False, "off": 99999}),
    ]:
        s = FormatSeed()
        s.render_deep(shape, depth, c(C_VECTOR, [1, 0.5]), **args)
        yield name, s
    s = FormatSeed()
    s.render_deep(D_ONE, 64, c(C_TEXT, "leaf"))
    s.render_deep(D_TWICE, 1, c(C_EMPTY), middle=c(C_I64, 3))
    s.render_deep(D_WIDE, 20, c(C_PATH, "p"), width=5)
    s.render_deep(D_PEELED, 30, c(C_LIST, [c(C_EMPTY)]), keep=True, off=30)
    s.render_deep(D_ONE, 100000, c(C_I64, 1))
    s.render_deep(D_ONE, 100000, c(C_I64, 2))  # a second deep one: shallow
    yield "deep-shallow-shapes", s

    s = FormatSeed()  # paths
    s.render(C_PATH, "a/b/../c")
    s.render(C_PATHS, ["", "x", "y/"])
    yield "render-paths", s

    yield "format-operations", _format("%v %s %d|%v", [
        held(f_node("vmul", [c(C_VECTOR, [1, 2]), c(C_VECTOR, [3])])),
        held(f_graph("g", output=("neg", [c(C_I64, 5)]))),
        held(f_graph("p", param=("x", c(C_TEXT, "px")))),
        held(f_list(f_node("factory", [c(C_I64, 1)]), f_const(C_EMPTY)))])

    # Renderings.
    for name, kind, args in [
            ("render-float-specials", C_VECTOR,
             ([0.0, -0.0, 1e6, 1e-5, 123456.0, 1234567.0, 0.0001,
               float("-inf"), 1.4e-45, 3.4028235e38],)),
            ("render-double", C_DOUBLE, (5e-324,)),
            ("render-nested", C_LIST,
             ([c(C_LIST, [c(C_EMPTY), c(C_I64, -1)]), c(C_VECTOR, []),
               c(C_ERROR, "msg"), c(C_DESC, 3)],)),
            ("render-function", C_FUNCTION, (FUNCTIONS.index("multi"),)),
            ("render-text", C_TEXT, ("tab\tnew\nline \xe2\x82\xac",)),
    ]:
        s = FormatSeed()
        s.render(kind, *args)
        yield name, s

    s = FormatSeed()
    s.render(C_VECTOR, [])
    s.step(F_RENDER)
    s.pick(NUM_CONSTANTS, C_VECTOR)
    s.ramp(128, 18, 19)  # denorm_min, min
    s.render(C_LONG_DOUBLE, 8, 2)  # 1/3 / 3
    s.render(C_LONG_DOUBLE, 4, 6)  # 1e6 / 7
    yield "render-ramp", s

    s = FormatSeed()  # values holding operations
    s.render_held(f_node("mix", [c(C_I64, 1), c(C_TEXT, "s"),
                                 c(C_VECTOR, [0.5])]))
    s.render_held(f_graph("tree", output=("pair", [c(C_FLOAT, 1e6),
                                                   c(C_ERROR, "e")])))
    s.render_held(f_graph("param", param=("w", c(C_DESC, 6, PLAIN))))
    s.render_held(f_list(f_graph("empty"), f_node("custom", []),
                         f_node("sink", [c(C_I64, 1)])))
    yield "render-held", s


def _format(fmt, values, mode=0, typed_arg=None, before=0):
    s = FormatSeed()
    s.format(fmt, values, mode, typed_arg, before)
    return s


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "corpus")
    for fuzzer, made in (("graph", seeds()), ("format", format_seeds())):
        directory = os.path.join(out, fuzzer)
        os.makedirs(directory, exist_ok=True)
        count = 0
        for name, seed in made:
            with open(os.path.join(directory, name), "wb") as f:
                f.write(seed.data())
            count += 1
        print(f"wrote {count} seeds to {directory}")


if __name__ == "__main__":
    main()
