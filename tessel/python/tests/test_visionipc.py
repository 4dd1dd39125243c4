"""Camera frames from the camera stand-in, seen from Python without a copy."""
import numpy as np
import pytest

from conftest import assert_ctrl_c_ends, program
from tessel import messaging, visionipc

W, H, FRAMES = 64, 48, 3


@pytest.fixture
def y4m(tmp_path):
    """A Y4M file of three frames of seeded noise, and its frames as (y, u, v) arrays."""
    rng = np.random.default_rng(7)
    frames = [(rng.integers(0, 256, (H, W), np.uint8), rng.integers(0, 256, (H // 2, W // 2), np.uint8),
               rng.integers(0, 256, (H // 2, W // 2), np.uint8)) for _ in range(FRAMES)]
    path = tmp_path / "noise.y4m"
    with open(path, "wb") as f:
        f.write(f"YUV4MPEG2 W{W} H{H} F20:1 Ip A1:1 C420jpeg\n".encode())
        for y, u, v in frames:
            f.write(b"FRAME\n" + y.tobytes() + u.tobytes() + v.tobytes())
    return str(path), frames


def serve(children, path, rate=50):
    server = children([program("camera_replay"), "--size", f"{W}x{H}", "--rate", str(rate), "--buffers", "8", path])
    assert server.read_until("camera_replay: serving") is not None
    return server


def mappings():
    """(start, end, name) of every mapping of this process."""
    out = []
    with open("/proc/self/maps") as f:
        for line in f:
            parts = line.split(maxsplit=5)
            lo, hi = (int(x, 16) for x in parts[0].split("-"))
            out.append((lo, hi, parts[5].strip() if len(parts) > 5 else ""))
    return out


def test_frames_are_the_servers_pixels_without_a_copy(children, y4m):
    path, frames = y4m
    serve(children, path)
    client = visionipc.VisionIpcClient("lensd", visionipc.VISION_STREAM_DRIVER, conflate=False)
    assert client.connect(blocking=True) and client.is_connected and client.num_buffers == 8
    seen = 0
    while seen < 6:
        frame = client.recv(1000)
        assert frame is not None
        y, u, v = frames[frame.frame_id % FRAMES]
        # The ring slot is refilled only after the server has come round all 8 buffers.
        assert (frame.width, frame.height) == (W, H)
        np.testing.assert_array_equal(frame.y, y)
        np.testing.assert_array_equal(frame.u, u)
        np.testing.assert_array_equal(frame.v, v)
        assert frame.timestamp_eof >= frame.timestamp_sof > 0
        seen += 1

    # No copy: the planes are consecutive views into one shared-memory mapping of the buffer.
    addr = frame.y.__array_interface__["data"][0]
    assert frame.u.__array_interface__["data"][0] == addr + W * H
    assert frame.v.__array_interface__["data"][0] == addr + W * H + (W // 2) * (H // 2)
    region = [m for m in mappings() if m[0] <= addr < m[1]]
    assert len(region) == 1 and "memfd:" in region[0][2], region
    assert not frame.y.flags.writeable and not frame.y.flags.owndata
    with pytest.raises(ValueError):
        frame.y[0, 0] = 1


def test_frames_stay_readable_across_a_reconnect(children, y4m):
    path, _ = y4m
    server = serve(children, path)
    client = visionipc.VisionIpcClient("lensd", visionipc.VISION_STREAM_DRIVER)
    assert client.connect()
    old = client.recv(1000)
    assert old is not None
    server.stop()
    serve(children, path)
    while client.recv(200) is not None or client.is_connected:
        pass  # frames of the old server end with the new server's first packet
    assert client.connect()
    assert client.recv(1000) is not None
    # The old frame's mapping is kept by the arrays that view it.
    assert old.y.shape == (H, W) and int(old.y.sum()) >= 0


def test_bad_arguments():
    with pytest.raises(ValueError):
        visionipc.VisionIpcClient("", visionipc.VISION_STREAM_DRIVER)
    with pytest.raises(ValueError):
        visionipc.VisionIpcClient("../etc", visionipc.VISION_STREAM_DRIVER)
    with pytest.raises(ValueError):
        visionipc.VisionIpcClient("lensd", 7)
    if messaging.use_zmq():
        with pytest.raises(ValueError, match="only"):
            visionipc.VisionIpcClient("roadcam", visionipc.VISION_STREAM_DRIVER)


def test_no_server_and_ctrl_c_during_a_wait():
    # Under ZeroMQ the frames travel on lensd's fixed ports only; no server of that name runs now.
    nobody = "lensd" if messaging.use_zmq() else "nobody"
    client = visionipc.VisionIpcClient(nobody, visionipc.VISION_STREAM_DRIVER)
    assert not client.connect(blocking=False)
    assert client.recv(10) is None
    assert_ctrl_c_ends("from tessel import visionipc\n"
                       f"c = visionipc.VisionIpcClient({nobody!r}, visionipc.VISION_STREAM_DRIVER)",
                       "c.connect(blocking=True)")
