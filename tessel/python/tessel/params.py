"""The parameter store: one file per key under the store's root.

    p = Params()                   # PARAMS_ROOT, or the default root /data/params
    p.put("IsRHD", "1")
    p.get("IsRHD")                 # b"1"

Values are bytes (str is stored as UTF-8). The key rules are the store's own: a key that is
empty, contains "/" or a NUL byte, or is "." or "..", is refused: get returns None, put and
remove raise OSError with errno EINVAL, and nothing is touched. A failed write raises OSError
with the reason (ENOSPC on a full disk). Opening a store whose layout cannot be made raises
RuntimeError.
"""
from tessel._tessel import params as _native

PERSISTENT = 0x02
CLEAR_ON_MANAGER_START = 0x04
CLEAR_ON_IGNITION_ON = 0x08
CLEAR_ON_IGNITION_OFF = 0x10
DONT_LOG = 0x20

__all__ = ["Params", "PERSISTENT", "CLEAR_ON_MANAGER_START", "CLEAR_ON_IGNITION_ON", "CLEAR_ON_IGNITION_OFF",
           "DONT_LOG"]


class Params:
    def __init__(self, root=None):
        self._p = _native.Params(root)

    def get(self, key, block=False):
        """The value as bytes, or None when there is none. With block, waits until there is
        one (Ctrl-C raises KeyboardInterrupt)."""
        return self._p.get(key, block)

    def get_bool(self, key):
        """True exactly when the value is b"1"."""
        return self._p.get(key, False) == b"1"

    def put(self, key, value):
        """Replaces the value atomically."""
        self._p.put(key, value)

    def put_bool(self, key, value):
        self._p.put(key, "1" if value else "0")

    def remove(self, key):
        """Deletes the value; OSError (ENOENT) when there is none."""
        self._p.remove(key)

    def check_key(self, key):
        """Whether key is in the key table."""
        return self._p.check_key(key)

    def key_type(self, key):
        """The key's flags (PERSISTENT, ...); 0 for a key not in the table."""
        return self._p.key_type(key)

    def path(self, key=""):
        return self._p.path(key)

    def all(self):
        """Every value of the store, by key."""
        return self._p.all()
