"""DllTovFtpCtrl for Python: ask a directory server which address it holds
for an id and key, and which records it holds for a name.

The library exports C calling convention functions on every platform, so
it is loaded with ctypes.CDLL everywhere (never WinDLL). Texts are bytes in
no particular encoding: str arguments are encoded, and str results decoded,
with the library object's encoding (UTF-8 by default, undecodable bytes
kept as surrogates), or pass and read bytes with the *_bytes functions.

    import dlltovftpctrl
    tov = dlltovftpctrl.load()              # or load("/path/to/the/library")
    print(tov.get_address("192.0.2.7", id="gw-01", key="alpha"))
    for entry in tov.get_group_list("192.0.2.7", "office"):
        print(entry.id, entry.address)

A failed call raises TovError, which carries the result code, the reason
(one of the FAILURE_... numbers) and the library's text for it.
"""

import ctypes
import os
import sys

RESULT_OK = 0
RESULT_NO_SESSION = 1
RESULT_FAILED = 2
RESULT_MORE_RECORDS = 3

FAILURE_NONE = 0
FAILURE_BAD_ARGUMENTS = 1
FAILURE_SETTINGS = 2
FAILURE_CONNECTION_REFUSED = 3
FAILURE_CONNECTION_TIMED_OUT = 4
FAILURE_CONNECTION_FAILED = 5
FAILURE_NO_GREETING = 6
FAILURE_NOT_FTP_SERVER = 7
FAILURE_LOGIN_REFUSED = 8
FAILURE_CONNECTION_LOST = 9
FAILURE_PASSIVE_REFUSED = 10
FAILURE_DATA_CONNECTION = 11
FAILURE_TRANSFER_CUT = 12
FAILURE_QUERY_REFUSED = 13
FAILURE_NOT_FOUND = 14
FAILURE_TOO_MANY_RECORDS = 15
FAILURE_BAD_RESPONSE = 16

FAILURE_NAMES = {
    value: name[len("FAILURE_"):].lower()
    for name, value in dict(globals()).items()
    if name.startswith("FAILURE_") and isinstance(value, int)
}

# Longest failure text the library writes, its NUL included.
_FAILURE_TEXT_SIZE = 256
# Elements asked for first by get_group_list; it asks again when more exist.
_FIRST_CAPACITY = 64


class GroupEntryStruct(ctypes.Structure):
    """The library's GroupEntry: 436 bytes of character arrays."""

    _fields_ = [
        ("Name", ctypes.c_char * 68),
        ("Text16A", ctypes.c_char * 16),
        ("Text256", ctypes.c_char * 256),
        ("Key32", ctypes.c_char * 32),
        ("Id24", ctypes.c_char * 24),
        ("Address", ctypes.c_char * 24),
        ("Reserved16", ctypes.c_char * 16),
    ]


assert ctypes.sizeof(GroupEntryStruct) == 436


def _field(struct, name):
    """A text field's bytes up to its first NUL, or all of them: the server
    may fill a field's whole width (ctypes reads a char array so)."""
    return getattr(struct, name)


class GroupEntry:
    """One record of a group listing, its texts decoded."""

    __slots__ = ("name", "label", "text", "key", "id", "address", "raw")

    def __init__(self, struct, decode):
        self.raw = {n: _field(struct, n) for n, _ in GroupEntryStruct._fields_[:-1]}
        self.name = decode(self.raw["Name"])
        self.label = decode(self.raw["Text16A"])
        self.text = decode(self.raw["Text256"])
        self.key = decode(self.raw["Key32"])
        self.id = decode(self.raw["Id24"])
        self.address = decode(self.raw["Address"])

    def __repr__(self):
        return "GroupEntry(name=%r, id=%r, key=%r, address=%r)" % (
            self.name, self.id, self.key, self.address)


class TovError(Exception):
    """A call that did not return 0: its result, reason and text."""

    def __init__(self, call, result, reason, text):
        self.call = call
        self.result = result
        self.reason = reason
        self.reason_name = FAILURE_NAMES.get(reason, "reason %d" % reason)
        self.text = text
        super().__init__("%s: result %d, %s: %s" % (call, result, self.reason_name, text))


def default_library_name():
    if sys.platform == "win32":
        return "DllTovFtpCtrl.dll"
    if sys.platform == "darwin":
        return "libDllTovFtpCtrl.1.dylib"
    return "libDllTovFtpCtrl.so.1"


class Library:
    """The loaded library. Calls may run on many threads at once; each
    thread's failures are its own."""

    def __init__(self, path=None, encoding="utf-8"):
        self.encoding = encoding
        path = path or os.environ.get("TOV_LIBRARY") or default_library_name()
        self._dll = dll = ctypes.CDLL(path)
        c_char_p, c_int = ctypes.c_char_p, ctypes.c_int
        entries = ctypes.POINTER(GroupEntryStruct)
        int_p = ctypes.POINTER(c_int)
        dll.TOVGetAddress.argtypes = [c_char_p, c_char_p, c_char_p, ctypes.c_char_p]
        dll.TOVGetAddress.restype = c_int
        dll.TOVGetGroupList.argtypes = [c_char_p, c_char_p, int_p, entries]
        dll.TOVGetGroupList.restype = c_int
        dll.TOVGetGroupListBounded.argtypes = [c_char_p, c_char_p, entries, c_int, int_p, int_p]
        dll.TOVGetGroupListBounded.restype = c_int
        dll.TOVGetLastFailure.argtypes = [ctypes.c_char_p, c_int]
        dll.TOVGetLastFailure.restype = c_int

    def _encode(self, text):
        if text is None or isinstance(text, bytes):
            return text
        return text.encode(self.encoding, "surrogateescape")

    def _decode(self, raw):
        return raw.decode(self.encoding, "surrogateescape")

    def last_failure(self):
        """(reason, text) of this thread's last call that did not return 0."""
        text = ctypes.create_string_buffer(_FAILURE_TEXT_SIZE)
        reason = self._dll.TOVGetLastFailure(text, len(text))
        return reason, text.value.decode("ascii", "replace")

    def _fail(self, call, result):
        reason, text = self.last_failure()
        raise TovError(call, result, reason, text)

    def get_address_bytes(self, server, id=None, key=None):
        buffer = ctypes.create_string_buffer(25)
        result = self._dll.TOVGetAddress(self._encode(server), self._encode(id),
                                         self._encode(key), buffer)
        if result != RESULT_OK:
            self._fail("TOVGetAddress", result)
        return buffer.value

    def get_address(self, server, id=None, key=None):
        """The address the server holds for id and key (either may be
        None, not both). Raises TovError (reason FAILURE_NOT_FOUND for a
        miss a host may cache)."""
        return self._decode(self.get_address_bytes(server, id, key))

    def get_group_list_bounded(self, server, name, capacity):
        """(result, entries, total): at most capacity entries; result 3 when
        the server holds more (total says how many). Raises TovError for
        results 1 and 2."""
        array = (GroupEntryStruct * max(capacity, 1))()
        count = ctypes.c_int(0)
        total = ctypes.c_int(0)
        result = self._dll.TOVGetGroupListBounded(self._encode(server), self._encode(name),
                                                  array, capacity, ctypes.byref(count),
                                                  ctypes.byref(total))
        if result not in (RESULT_OK, RESULT_MORE_RECORDS):
            self._fail("TOVGetGroupListBounded", result)
        return result, [GroupEntry(array[i], self._decode) for i in range(count.value)], \
            total.value

    def get_group_list(self, server, name=None):
        """Every record held for name, however many: asks again with room
        for all of them when the first array was too small."""
        capacity = _FIRST_CAPACITY
        for _ in range(3):  # the server's records may grow between calls
            result, entries, total = self.get_group_list_bounded(server, name, capacity)
            if result == RESULT_OK:
                return entries
            capacity = total
        self._fail("TOVGetGroupListBounded", result)

    def get_group_list_unbounded(self, server, name, room):
        """The original TOVGetGroupList into an array of `room` elements.
        It has no size argument: only safe with MaxGroupEntries (settings
        file or TOV_MAX_GROUP_ENTRIES) at most `room`. Prefer get_group_list."""
        array = (GroupEntryStruct * room)()
        count = ctypes.c_int(0)
        result = self._dll.TOVGetGroupList(self._encode(server), self._encode(name),
                                           ctypes.byref(count), array)
        if result != RESULT_OK:
            self._fail("TOVGetGroupList", result)
        return [GroupEntry(array[i], self._decode) for i in range(count.value)]


def load(path=None, encoding="utf-8"):
    """Loads the library: path, else $TOV_LIBRARY, else the platform's name
    for it found where the system looks for libraries."""
    return Library(path, encoding)
