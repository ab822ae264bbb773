"""Loading libpvn.so and declaring the C functions the package calls."""
import ctypes
import ctypes.util
import os

c_group = ctypes.c_void_p
c_u16 = ctypes.c_uint16
c_i16 = ctypes.c_int16
c_u32 = ctypes.c_uint32
c_u8 = ctypes.c_uint8
c_str = ctypes.c_char_p
c_void = ctypes.c_void_p

NO_HANDLE = 0xFFFFFFFF
TAG_SLOT = 31
FIELD_SLOT = 20
NODE_SLOT = 9
TYPE_SLOT = 4
BLOCK_TYPES = 150
LIST_END = 1210
BAD_ARGUMENT = 100
DEFINE_FAILED = 2301
NOT_LOOKED_UP = 1750
TYPE_MISMATCH = 1314
NOT_A_NUMBER = 1321


class EnumContext(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("mode", ctypes.c_uint16),
        ("continuing", ctypes.c_uint16),
        ("list", ctypes.c_uint8 * 10),
        ("pdbsn", ctypes.c_uint32),
    ]


# name: (result type, argument types)
_SIGNATURES = {
    "pvn_define_group": (c_group, [c_u16, c_u16]),
    "pvn_delete_group": (None, [c_group]),
    "pvn_define_ntf": (c_u32, [c_group, c_str, c_str, c_str, c_void]),
    "pvn_query_item_size": (c_u16, [c_group, c_u32]),
    "pvn_lookup": (None, [c_group]),
    "pvn_read": (None, [c_group]),
    "pvn_write": (None, [c_group]),
    "pvn_wait": (None, [c_group]),
    "pvn_get_ascii": (c_u16, [c_group, c_u32, ctypes.c_char_p, c_i16]),
    "pvn_get_binary": (c_u16, [c_group, c_u32, c_void]),
    "pvn_get_float": (c_u16, [c_group, c_u32, ctypes.POINTER(ctypes.c_float)]),
    "pvn_get_double": (c_u16, [c_group, c_u32, ctypes.POINTER(ctypes.c_double)]),
    "pvn_get_int64": (c_u16, [c_group, c_u32, ctypes.POINTER(ctypes.c_int64)]),
    "pvn_set_ascii": (c_u16, [c_group, c_u32, c_str]),
    "pvn_set_binary": (c_u16, [c_group, c_u32, c_void]),
    "pvn_set_float": (c_u16, [c_group, c_u32, ctypes.POINTER(ctypes.c_float)]),
    "pvn_set_double": (c_u16, [c_group, c_u32, ctypes.POINTER(ctypes.c_double)]),
    "pvn_set_int64": (c_u16, [c_group, c_u32, ctypes.POINTER(ctypes.c_int64)]),
    "pvn_get_error": (c_u16, [c_group, c_u32]),
    "pvn_value_changed": (c_i16, [c_group, c_u32]),
    "pvn_enum_all_tags": (c_u16, [c_str, c_u8, c_str, c_void, c_u16,
                                  ctypes.POINTER(c_u16), ctypes.POINTER(EnumContext)]),
    "pvn_enum_all_fields": (c_u16, [c_str, c_u8, c_void, c_u16,
                                    ctypes.POINTER(c_u16), ctypes.POINTER(EnumContext)]),
    "pvn_enum_scada_nodes": (c_u16, [c_void, ctypes.POINTER(c_u16), c_u16, ctypes.POINTER(c_u16)]),
    "pvn_read_blk_names": (c_u16, [c_str, c_void, c_i16]),
    "pvn_type_to_index": (c_u16, [c_str, c_str]),
    "pvn_get_fls": (ctypes.c_int32, [c_i16, ctypes.c_char_p, c_i16]),
}


def _installed_library():
    """The library installed with this copy of the package, or None.

    An install by CMake (the Debian package among them) writes the module
    _installed, which holds the library's path relative to this folder; a
    copy installed by pip from the source tree has none."""
    try:
        from . import _installed
    except ImportError:
        return None
    path = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), _installed.LIBRARY))
    return path if os.path.isfile(path) else None


def _load():
    path = os.environ.get("PVN_LIBRARY") or _installed_library()
    if path:
        return ctypes.CDLL(path)
    try:
        return ctypes.CDLL("libpvn.so.1")
    except OSError:
        found = ctypes.util.find_library("pvn")
        if found is None:
            raise OSError("libpvn.so.1 is not on the library search path; "
                          "set PVN_LIBRARY to its file") from None
        return ctypes.CDLL(found)


lib = _load()
for _name, (_result, _args) in _SIGNATURES.items():
    _function = getattr(lib, _name)
    _function.restype = _result
    _function.argtypes = _args
