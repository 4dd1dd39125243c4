"""The bus: read and publish events by service name, as plain Python values.

An event's payload is a dict of its fields: numbers are int or float, lists are lists, Data is
bytes, Text is str, enums are their names, and of a union only the member that is set appears.
Nothing is printed and parsed: the message is walked in place.

The backend is chosen as for every process of the system: the environment variable ZMQ present
selects ZeroMQ, otherwise the shared-memory queues.

    sm = SubMaster(["driverState"])
    while True:
        sm.update(100)
        if sm.updated["driverState"]:
            print(sm["driverState"]["facePosition"])

    pm = PubMaster(["driverState"])
    pm.send("driverState", {"frameId": 7, "faceProb": 0.9})

Every wait releases the interpreter and Ctrl-C raises KeyboardInterrupt. Several threads may
share a SubMaster or PubMaster: their calls take turns, in the order they came. A queue file that
cannot be opened (a full /dev/shm, a file of another user) raises OSError.
"""
from tessel._tessel import messaging as _native

__all__ = ["SubMaster", "PubMaster", "services", "use_zmq"]


def services():
    """The names of the bus's services, in table order."""
    return _native.services()


def use_zmq():
    """Whether this process uses the ZeroMQ backend (the environment variable ZMQ is present)."""
    return _native.use_zmq()


class _PerService:
    """One field of every subscription, read by service name: sm.alive["driverState"]."""

    def __init__(self, read, names):
        self._read = read
        self._names = names

    def __getitem__(self, name):
        return self._read(name)

    def __iter__(self):
        return iter(self._names)

    def __len__(self):
        return len(self._names)

    def items(self):
        return [(n, self._read(n)) for n in self._names]

    def __repr__(self):
        return repr(dict(self.items()))


class SubMaster:
    """The newest event of each subscribed service, and whether it is fresh.

    services: names of the service table. address: the publishers' host under ZeroMQ (the
    shared-memory bus is always local). ignore_alive: services that count as alive in the
    all_alive queries even when they are not.

    sm[name] is the payload of the newest event (None before the first), sm.event(name) the
    whole envelope (logMonoTime, valid and the payload under its member's name). updated,
    alive, valid, rcv_frame and rcv_time are read per service: sm.alive["driverState"].
    An unknown name raises KeyError.
    """

    def __init__(self, services, address=None, ignore_alive=()):
        self._sm = _native.SubMaster(list(services), address, list(ignore_alive))
        names = tuple(self._sm.services)
        self.updated = _PerService(self._sm.updated, names)
        self.alive = _PerService(self._sm.alive, names)
        self.valid = _PerService(self._sm.valid, names)
        self.rcv_frame = _PerService(self._sm.rcv_frame, names)
        self.rcv_time = _PerService(self._sm.rcv_time, names)
        self._cache = {}

    def update(self, timeout_ms=1000):
        """Waits up to timeout_ms (-1: without limit) and takes the newest event of every
        service that has one; counts as one update however long it waits."""
        self._sm.update(timeout_ms)

    def __getitem__(self, name):
        frame = self._sm.rcv_frame(name)
        hit = self._cache.get(name)
        if hit is not None and hit[0] == frame:
            return hit[1]
        value = self._sm.payload(name)
        self._cache[name] = (frame, value)
        return value

    def event(self, name):
        """The whole newest event of `name` as a dict, or None before the first."""
        return self._sm.event(name)

    @property
    def frame(self):
        """The number of updates so far."""
        return self._sm.frame

    @property
    def services(self):
        return list(self._sm.services)

    def all_alive(self, services=()):
        return self._sm.all_alive(list(services))

    def all_valid(self, services=()):
        return self._sm.all_valid(list(services))

    def all_alive_and_valid(self, services=()):
        return self._sm.all_alive_and_valid(list(services))

    def drain(self):
        """Receives and discards everything pending."""
        self._sm.drain()


class PubMaster:
    """Publishes events by service name.

    send(name, value) builds an event whose payload (the union member of the same name) is
    `value`, a dict of fields as SubMaster returns them; a value that does not fit the schema
    raises ValueError naming the field, and so does an event (or send_bytes' data) larger than
    the service's queue takes (about a third of it: 3495240 bytes for driverState; ZeroMQ has
    no such bound). A socket that cannot be made, or a send that fails (another publisher took
    the queue over), raises OSError.
    """

    def __init__(self, services):
        self._pm = _native.PubMaster(list(services))

    def send(self, name, value, valid=True, log_mono_time=None):
        """Returns the number of bytes published."""
        return self._pm.send(name, value, valid, log_mono_time)

    def send_bytes(self, name, data):
        """Publishes an already serialised event."""
        return self._pm.send_bytes(name, data)

    def close(self):
        """Releases the sockets at once (under ZeroMQ: the services' ports), rather than when
        the object is collected."""
        self._pm.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
