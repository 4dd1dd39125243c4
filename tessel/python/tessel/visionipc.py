"""Camera frames from a vision IPC server, as NumPy arrays over the shared buffers.

    client = VisionIpcClient("lensd", VISION_STREAM_DRIVER)
    client.connect()
    frame = client.recv(100)
    if frame is not None:
        print(frame.frame_id, frame.y.mean())

The arrays are read-only views of the server's buffer: no pixel is copied. They show the
frame until the server comes round its ring to that buffer again, so take a copy
(frame.y.copy()) to keep a frame. Each array keeps the mapping it views alive, also across
reconnects. Every wait releases the interpreter and Ctrl-C raises KeyboardInterrupt. Several
threads may share a client: their calls take turns, in the order they came.

A server name longer than 92 bytes (it must fit the server's socket path) raises ValueError; a
stream whose queue file cannot be opened raises OSError, at construction or at a connect that
needs a new subscription.
"""
from tessel._tessel import visionipc as _native

VISION_STREAM_RGB_BACK = _native.VISION_STREAM_RGB_BACK
VISION_STREAM_RGB_FRONT = _native.VISION_STREAM_RGB_FRONT
VISION_STREAM_RGB_WIDE = _native.VISION_STREAM_RGB_WIDE
VISION_STREAM_ROAD = _native.VISION_STREAM_ROAD
VISION_STREAM_DRIVER = _native.VISION_STREAM_DRIVER
VISION_STREAM_WIDE_ROAD = _native.VISION_STREAM_WIDE_ROAD
VISION_STREAM_RGB_MAP = _native.VISION_STREAM_RGB_MAP

__all__ = ["VisionIpcClient", "Frame"] + [n for n in dir() if n.startswith("VISION_STREAM_")]


class Frame:
    """One received frame: y, u, v (uint8 arrays of H x W, H/2 x W/2, H/2 x W/2; or rgb,
    H x W x 3, for RGB streams), frame_id, timestamp_sof, timestamp_eof (boot-clock ns),
    width, height and idx (the buffer's place in the server's ring)."""

    __slots__ = ("y", "u", "v", "rgb", "frame_id", "timestamp_sof", "timestamp_eof", "width", "height", "idx")

    def __init__(self, fields):
        for name in self.__slots__:
            setattr(self, name, fields.get(name))

    def __repr__(self):
        return f"Frame(frame_id={self.frame_id}, {self.width}x{self.height}, idx={self.idx})"


class VisionIpcClient:
    """A client of one stream of one server (the camera daemon is "lensd"). With conflate
    (the default) recv yields the newest frame."""

    def __init__(self, name="lensd", stream=VISION_STREAM_DRIVER, conflate=True):
        self._client = _native.VisionIpcClient(name, stream, conflate)

    def connect(self, blocking=True):
        """Maps the server's buffers. Blocking retries every 100 ms until a server answers;
        otherwise returns whether this attempt succeeded."""
        return self._client.connect(blocking)

    def recv(self, timeout_ms=100):
        """The next frame, waiting up to timeout_ms, or None: nothing came, or the server was
        replaced (then is_connected is False and connect must be called again)."""
        fields = self._client.recv(timeout_ms)
        return None if fields is None else Frame(fields)

    @property
    def is_connected(self):
        return self._client.is_connected

    @property
    def num_buffers(self):
        return self._client.num_buffers
