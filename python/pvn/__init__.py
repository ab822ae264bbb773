"""Read, write, watch and list the values of SCADA nodes through libpvn.so.

    import pvn
    with pvn.Group() as g:
        flow = g.add("DEMO:FT101.F_CV")
        g.read()
        print(flow.value)

    pvn.read("DEMO:FT101.F_CV")                    # one value
    pvn.read("DEMO:FT101.F_CV", "DEMO:LT101.F_CV") # a list
    pvn.write("DEMO:FT101.A_DESC", "feed flow")
    for flow, level in pvn.watch(["DEMO:FT101.F_CV", "DEMO:LT101.F_CV"], 0.5):
        ...

The library is libpvn.so.1 from the library search path, or the file that
PVN_LIBRARY names. A status other than 0 is raised as pvn.Error, which
carries the number (.status), the library's text for it (.text) and the
item it concerns (.item).
"""
import ctypes
import math
import numbers
import time

from ._lib import (BAD_ARGUMENT, BLOCK_TYPES, DEFINE_FAILED, FIELD_SLOT, LIST_END, NODE_SLOT,
                   NO_HANDLE, NOT_A_NUMBER, NOT_LOOKED_UP, TAG_SLOT, TYPE_MISMATCH, TYPE_SLOT,
                   EnumContext, lib)

__version__ = "1.0.0"
__all__ = ["Error", "Group", "Item", "error_text", "fields", "nodes", "read", "tags", "watch",
           "write"]

_TEXT_SIZE = 256


def _encode(text):
    return text.encode() if isinstance(text, str) else bytes(text)


def _slot(buffer, offset, width):
    raw = bytes(buffer[offset:offset + width])
    return raw.split(b"\0", 1)[0].decode(errors="replace")


def error_text(status):
    """The library's text for a status (pvn_get_fls); empty when none."""
    buffer = ctypes.create_string_buffer(_TEXT_SIZE)
    number = status - 65536 if status > 32767 else status
    lib.pvn_get_fls(number, buffer, _TEXT_SIZE)
    return buffer.value.decode(errors="replace").strip()


class Error(Exception):
    """A status other than 0: .status, .text (the library's text), .item."""

    def __init__(self, status, item=None, text=None):
        self.status = status
        self.item = item
        self.text = error_text(status) if text is None else text
        where = f"{item}: " if item else ""
        super().__init__(f"{where}{status} {self.text}".rstrip())


def _check(status, item=None):
    if status != 0:
        raise Error(status, item)


def _split(item):
    """NODE:TAG.FIELD (the tag may be empty for a node's pseudo-fields)."""
    node, colon, rest = item.partition(":")
    tag, dot, field = rest.rpartition(".")
    if not colon or not dot or not node or not field:
        raise Error(BAD_ARGUMENT, item, f"not NODE:TAG.FIELD: '{item}'")
    return node, tag, field


# A float field's name, largest value and smallest normal value.
_REAL = {"F": ("a 32-bit float", 3.4028234663852886e38, 1.1754943508222875e-38),
         "E": ("a 64-bit float", 1.7976931348623157e308, 2.2250738585072014e-308)}
_INT64 = (-(2 ** 63), 2 ** 63 - 1)
_KIND_NAMES = {"A": "text (str)", "F": "a number (a 32-bit float)", "E": "a number (a 64-bit float)",
               "L": "a whole number (a 64-bit integer)", "B": "bytes"}


def _cut_text(data, limit):
    """data cut to at most limit bytes without splitting a UTF-8 character."""
    if len(data) <= limit:
        return data
    end = limit
    while end > 0 and (data[end] & 0xC0) == 0x80:
        end -= 1
    return data[:end]


def _fit(kind, size, value, name, cut):
    """The value as the field takes it, or Error with the reason: a value is
    never changed on its way to the node except a text cut when asked."""
    def what():
        kind_name = type(value).__name__
        return f"is {'an' if kind_name[:1] in 'aeiou' else 'a'} {kind_name}"

    def refuse(status, why):
        raise Error(status, name, f"{value!r} {why}")

    if isinstance(value, bool):
        refuse(TYPE_MISMATCH, f"is a bool; the field takes {_KIND_NAMES[kind]}")
    if kind in "FE":
        if not isinstance(value, numbers.Real):
            refuse(TYPE_MISMATCH, f"{what()}; the field takes {_KIND_NAMES[kind]}")
        type_name, largest, smallest = _REAL[kind]
        try:
            number = float(value)
        except OverflowError:
            refuse(BAD_ARGUMENT, f"is outside the range of {type_name} (largest {largest:g})")
        if not math.isfinite(number):
            refuse(NOT_A_NUMBER, "is not finite: only finite numbers can be written")
        if abs(number) > largest:
            refuse(BAD_ARGUMENT, f"is outside the range of {type_name} (largest {largest:g})")
        if 0 < abs(number) < smallest:
            refuse(BAD_ARGUMENT, f"is too small for {type_name} (smallest normal {smallest:g}, or 0)")
        return number
    if kind == "L":
        if isinstance(value, numbers.Integral):
            number = int(value)
        elif isinstance(value, numbers.Real):
            if not math.isfinite(value) or value != math.floor(value):
                refuse(TYPE_MISMATCH, "is not a whole number; the field takes a 64-bit integer")
            number = int(value)
        else:
            refuse(TYPE_MISMATCH, f"{what()}; the field takes {_KIND_NAMES[kind]}")
        if not _INT64[0] <= number <= _INT64[1]:
            refuse(BAD_ARGUMENT, "is outside the range of a 64-bit integer")
        return number
    if kind == "A":
        if not isinstance(value, str):
            refuse(TYPE_MISMATCH, f"{what()}; the field takes {_KIND_NAMES[kind]}")
        if "\0" in value:
            refuse(BAD_ARGUMENT, "holds a NUL character, which would end the text")
        data = value.encode()
        if len(data) > size - 1:
            if not cut:
                refuse(BAD_ARGUMENT, f"is {len(data)} bytes long; the field holds at most {size - 1}")
            data = _cut_text(data, size - 1)
        return data
    if not isinstance(value, (bytes, bytearray, memoryview)):
        refuse(TYPE_MISMATCH, f"{what()}; the field takes {size} bytes")
    data = bytes(value)
    if len(data) != size:
        refuse(BAD_ARGUMENT, f"is {len(data)} bytes; the field takes exactly {size}")
    return data


class Item:
    """One node:tag.field of a group. Its value is typed by the field's
    first letter: A text (str), F and E float, L int, B bytes."""

    def __init__(self, group, name, handle, kind):
        self._group = group
        self.name = name
        self.handle = handle
        self.kind = kind

    def __repr__(self):
        return f"<pvn.Item {self.name}>"

    @property
    def status(self):
        """The item's status after the latest request (0: good)."""
        return lib.pvn_get_error(self._group._handle(), self.handle)

    @property
    def changed(self):
        """True when the latest read changed the value or the status."""
        return lib.pvn_value_changed(self._group._handle(), self.handle) == 1

    @property
    def value(self):
        g = self._group._handle()
        h = self.handle
        kind = self.kind
        if kind == "F":
            out = ctypes.c_float()
            _check(lib.pvn_get_float(g, h, ctypes.byref(out)), self.name)
            return out.value
        if kind == "E":
            out = ctypes.c_double()
            _check(lib.pvn_get_double(g, h, ctypes.byref(out)), self.name)
            return out.value
        if kind == "L":
            out = ctypes.c_int64()
            _check(lib.pvn_get_int64(g, h, ctypes.byref(out)), self.name)
            return out.value
        if kind == "A":
            size = max(lib.pvn_query_item_size(g, h) + 1, 2)
            out = ctypes.create_string_buffer(size)
            _check(lib.pvn_get_ascii(g, h, out, size), self.name)
            return out.value.decode(errors="replace")
        size = lib.pvn_query_item_size(g, h)
        out = ctypes.create_string_buffer(max(size, 1))
        _check(lib.pvn_get_binary(g, h, out), self.name)
        return out.raw[:size]

    @value.setter
    def value(self, value):
        """Stages a value; Group.write() sends it."""
        self._group._handle()
        self._group._staged[self] = value

    def _fit(self, value, cut=False):
        """The value as the field takes it; Error when it does not fit."""
        g = self._group._handle()
        size = lib.pvn_query_item_size(g, self.handle)
        if size == 0:
            # Nothing to place a value in: the name did not resolve, and the
            # lookup's status says why (1750 for an unknown tag or field, a
            # connection status for a node that is down).
            _check(self.status or NOT_LOOKED_UP, self.name)
        return _fit(self.kind, size, value, self.name, cut)

    def _put(self, fitted):
        g = self._group._handle()
        h = self.handle
        kind = self.kind
        if kind == "F":
            status = lib.pvn_set_float(g, h, ctypes.byref(ctypes.c_float(fitted)))
        elif kind == "E":
            status = lib.pvn_set_double(g, h, ctypes.byref(ctypes.c_double(fitted)))
        elif kind == "L":
            status = lib.pvn_set_int64(g, h, ctypes.byref(ctypes.c_int64(fitted)))
        elif kind == "A":
            status = lib.pvn_set_ascii(g, h, fitted)
        else:
            status = lib.pvn_set_binary(g, h, fitted)
        _check(status, self.name)


class Group:
    """A group of items, read and written all at once: one request per node.

    Items added since the last request are looked up before the next one.
    Use it as a context manager, or call close()."""

    def __init__(self, max_nodes=16):
        self._group = lib.pvn_define_group(max_nodes, 0)
        if not self._group:
            raise Error(DEFINE_FAILED, None, "the group could not be created")
        self._items = []
        self._staged = {}
        self._need_lookup = False

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        self.close()

    def __len__(self):
        return len(self._items)

    def __iter__(self):
        return iter(self._items)

    def _handle(self):
        if not self._group:
            raise Error(BAD_ARGUMENT, None, "the group is closed")
        return self._group

    def close(self):
        group = getattr(self, "_group", None)
        if group:
            self._group = None
            lib.pvn_delete_group(group)

    def add(self, item):
        """Adds NODE:TAG.FIELD and returns its Item."""
        node, tag, field = _split(item)
        handle = lib.pvn_define_ntf(self._handle(), _encode(node), _encode(tag), _encode(field), None)
        if handle == NO_HANDLE:
            raise Error(DEFINE_FAILED, item)
        added = Item(self, item, handle, field[:1].upper())
        self._items.append(added)
        self._need_lookup = True
        return added

    def lookup(self):
        """Resolves every item's name (done by read and write when needed)."""
        g = self._handle()
        lib.pvn_lookup(g)
        lib.pvn_wait(g)
        self._need_lookup = False

    def read(self):
        """Reads every item: one request per node, all nodes in flight
        together. An item's own status is in Item.status; Item.value
        raises it."""
        if self._need_lookup:
            self.lookup()
        g = self._group
        lib.pvn_read(g)
        lib.pvn_wait(g)

    def write(self, cut=False):
        """Writes the values staged since the last write; raises the first
        staged item's status that is not 0 (for an item whose name did not
        resolve, its lookup's status). A value that does not fit its field
        (a wrong type, a fraction for an integer field, a number out of the
        field's range, a text longer than the field) raises Error and
        nothing is written; cut=True cuts a long text to the field instead."""
        g = self._handle()
        staged, self._staged = self._staged, {}
        if self._need_lookup:
            self.lookup()
        fitted = [(item, item._fit(value, cut)) for item, value in staged.items()]
        for item, value in fitted:
            item._put(value)
        lib.pvn_write(g)
        lib.pvn_wait(g)
        for item in staged:
            _check(item.status, item.name)

    def values(self):
        """Every item's value, in the order they were added."""
        return [item.value for item in self._items]


def read(*items):
    """The value of one item, or a list of the values of several, read in
    one group request. A bad item raises Error."""
    if not items:
        raise Error(BAD_ARGUMENT, None, "no item to read")
    with Group() as group:
        added = [group.add(item) for item in items]
        group.read()
        values = [item.value for item in added]
    return values[0] if len(items) == 1 else values


def write(item, value=None, cut=False):
    """Writes one value (write(item, value)) or several in one group
    request (write({item: value, ...})). A bad item, or a value that does
    not fit its field, raises Error and nothing is written; cut=True cuts
    a text longer than its field instead of refusing it."""
    pairs = item.items() if isinstance(item, dict) else [(item, value)]
    with Group() as group:
        for name, new in pairs:
            group.add(name).value = new
        group.write(cut)


def watch(items, interval=1.0, count=None):
    """Yields the values of items every interval seconds (a value for one
    item given as a text, else a list), count times or without end."""
    single = isinstance(items, str)
    names = [items] if single else list(items)
    with Group() as group:
        added = [group.add(name) for name in names]
        taken = 0
        while count is None or taken < count:
            if taken:
                time.sleep(interval)
            group.read()
            values = [item.value for item in added]
            taken += 1
            yield values[0] if single else values


def _block_type(node, block_type):
    if isinstance(block_type, int):
        return block_type
    number = lib.pvn_type_to_index(_encode(node), _encode(block_type))
    if number == 0:
        raise Error(BAD_ARGUMENT, node, f"{node} has no block type '{block_type}'")
    return number


def _block_types(node):
    size = BLOCK_TYPES * TYPE_SLOT
    buffer = ctypes.create_string_buffer(size)
    _check(lib.pvn_read_blk_names(_encode(node), buffer, size), node)
    raw = buffer.raw
    return [k for k in range(1, BLOCK_TYPES) if _slot(raw, k * TYPE_SLOT, TYPE_SLOT)]


def _listing(call, width, piece=100):
    names = []
    context = EnumContext()
    buffer = ctypes.create_string_buffer(piece * width)
    while True:
        count = ctypes.c_uint16(0)
        status = call(buffer, piece, ctypes.byref(count), ctypes.byref(context))
        raw = buffer.raw
        names += [_slot(raw, i * width, width) for i in range(min(count.value, piece))]
        if status == LIST_END or (status == 0 and count.value < piece):
            return names, context
        _check(status)


def tags(node, block_type=None, filter=""):
    """The tags of a block type (a name such as "AI", or its number) on
    node, or of every type when none is given; filter is a pattern in
    which * stands for any run of characters."""
    types = _block_types(node) if block_type is None else [_block_type(node, block_type)]
    found = []
    for number in types:
        names, context = _listing(
            lambda b, n, c, x: lib.pvn_enum_all_tags(_encode(node), number, _encode(filter), b, n, c, x),
            TAG_SLOT)
        if context.mode == 1 and filter:
            # listed number by number: the node applied no pattern
            import fnmatch
            names = [t for t in names if fnmatch.fnmatchcase(t.upper(), filter.upper())]
        found += names
    return found


def fields(node, block_type):
    """The field names of a block type on node, pseudo-fields last."""
    number = _block_type(node, block_type)
    names, _ = _listing(
        lambda b, n, c, x: lib.pvn_enum_all_fields(_encode(node), number, b, n, c, x), FIELD_SLOT)
    return names


def nodes():
    """The names of the SCADA nodes this machine knows, the own node too."""
    piece = 64
    buffer = ctypes.create_string_buffer(piece * NODE_SLOT)
    cursor = ctypes.c_uint16(0)
    names = []
    while True:
        count = ctypes.c_uint16(0)
        status = lib.pvn_enum_scada_nodes(buffer, ctypes.byref(cursor), piece, ctypes.byref(count))
        raw = buffer.raw
        names += [_slot(raw, i * NODE_SLOT, NODE_SLOT) for i in range(min(count.value, piece))]
        if status == BAD_ARGUMENT:  # the end: the own node was added
            break
        _check(status)
        if count.value == 0:
            break
    return [n for i, n in enumerate(names) if n and n not in names[:i]]
