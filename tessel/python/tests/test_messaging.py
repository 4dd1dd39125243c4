"""Events between Python and the system's C++ processes, over the backend the session runs on
(CTest runs this file once with shared memory and once with ZMQ set)."""
import json
import struct
import time

import pytest

from conftest import assert_ctrl_c_ends, program
from tessel import messaging

# Every field of the payload, with values a float32 holds exactly.
DRIVER_STATE = {
    "frameId": 4294967295,
    "faceOrientation": [0.5, -0.25, 1.0],
    "facePosition": [0.125, -0.0625],
    "faceProb": 0.75,
    "leftEyeProb": 0.5,
    "rightEyeProb": 0.25,
    "leftBlinkProb": 0.125,
    "rightBlinkProb": 0.0625,
    "faceOrientationStd": [1.5, 2.5, 3.5],
    "facePositionStd": [4.5, 5.5],
    "sunglassesProb": 0.875,
    "modelExecutionTime": 12.5,
    "rawPredictions": bytes([0x00, 0x22, 0xFF, 0x5C, 0x0A]) + bytes(range(256)),
    "dspExecutionTime": 3.25,
    "poorVision": -1.0,
    "partialFace": 0.0009765625,
    "distractedPose": 65504.0,
    "distractedEyes": -0.0,
    "eyesOnRoad": 1.0,
    "phoneUse": 0.0,
    "occludedProb": 0.5,
}


def as_capnp_json(payload):
    """The payload as the serialisation library's JSON writes it: Data as a list of byte values."""
    out = dict(payload)
    out["rawPredictions"] = list(payload["rawPredictions"])
    return out


@pytest.fixture
def pm():
    """A publisher released at the end of the test: under ZeroMQ a service's port takes one
    publisher at a time."""
    with messaging.PubMaster(["driverState", "deviceState"]) as p:
        yield p


def same_fields(got, expected):
    """Whether `got` holds `expected`, and beside it only the schema's retired fields at their
    defaults (a reader returns every field of the schema)."""
    extra = {k: v for k, v in got.items() if k not in expected}
    assert all(k.endswith("DEPRECATED") and not v for k, v in extra.items()), extra
    assert {k: got[k] for k in expected} == expected
    return True


def send_until_seen(send, seen, attempts=100):
    """Publishes until the reader has it: a new reader (and, on ZeroMQ, a new subscription)
    only gets what is published after it has joined."""
    for _ in range(attempts):
        send()
        got = seen()
        if got is not None:
            return got
    pytest.fail("the reader never received the event")


def test_python_publisher_cpp_reader(children, pm):
    dump = children([program("busdump"), "driverState"])

    def seen():
        line = dump.read_line(timeout=0.1)
        return None if line is None else json.loads(line)

    event = send_until_seen(lambda: pm.send("driverState", DRIVER_STATE, log_mono_time=123456789012345), seen)
    assert event["logMonoTime"] == "123456789012345"
    assert event.get("valid", True) is True
    assert same_fields(event["driverState"], as_capnp_json(DRIVER_STATE))


def test_cpp_publisher_python_reader(children):
    sm = messaging.SubMaster(["driverState"])
    peer = children([program("py_event_peer"), "driverState"])
    assert peer.read_line() == "ready"
    line = json.dumps({"logMonoTime": "18446744073709551615", "valid": False,
                       "driverState": as_capnp_json(DRIVER_STATE)})

    def send():
        peer.write_line(line)
        assert peer.read_line().startswith("sent ")

    def seen():
        sm.update(20)
        return sm["driverState"] if sm.updated["driverState"] else None

    assert same_fields(send_until_seen(send, seen), DRIVER_STATE)
    event = sm.event("driverState")
    assert event["logMonoTime"] == 2**64 - 1
    assert event["valid"] is False and sm.valid["driverState"] is False
    assert set(event) == {"logMonoTime", "valid", "driverState"}
    assert sm.alive["driverState"] and sm.rcv_frame["driverState"] == sm.frame


def test_python_to_python_every_field_and_union(pm):
    sm = messaging.SubMaster(["driverState", "deviceState"])

    def seen():
        sm.update(20)
        return sm["driverState"] if sm.updated["driverState"] else None

    assert same_fields(send_until_seen(lambda: pm.send("driverState", DRIVER_STATE), seen), DRIVER_STATE)
    assert isinstance(sm["driverState"]["frameId"], int)
    assert isinstance(sm["driverState"]["rawPredictions"], bytes)

    def seen_device():
        sm.update(20)
        return sm.event("deviceState") if sm.updated["deviceState"] else None

    event = send_until_seen(lambda: pm.send("deviceState", {}), seen_device)
    assert event["deviceState"] == {} and event["valid"] is True and event["logMonoTime"] > 0
    # Fields left out read back as the schema's defaults.
    partial = send_until_seen(lambda: pm.send("driverState", {"faceProb": 0.5}), seen)
    assert partial["faceProb"] == 0.5 and partial["frameId"] == 0 and partial["faceOrientation"] == []


def test_update_counts_calls_and_tracks_aliveness():
    sm = messaging.SubMaster(["driverState"])
    assert sm.frame == 0 and sm["driverState"] is None and sm.event("driverState") is None
    sm.update(0)
    assert sm.frame == 1 and not sm.updated["driverState"] and not sm.alive["driverState"]
    sm.update(120)  # waits in several slices, still one update
    assert sm.frame == 2
    assert dict(sm.alive.items()) == {"driverState": False}
    assert not sm.all_alive() and sm.all_valid()


BAD_VALUES = [
    ({"faceProb": "high"}, "driverState.faceProb: expected a number"),
    ({"faceProb": True}, "driverState.faceProb: expected a number"),
    ({"faceProb": 1e300}, "out of range for Float32"),
    ({"frameId": -1}, "driverState.frameId: -1 is out of range for UInt32"),
    ({"frameId": 2**32}, "driverState.frameId: 4294967296 is out of range for UInt32"),
    ({"frameId": 1.5}, "driverState.frameId: expected an integer"),
    ({"faceOrientation": [1.0, "x", 3.0]}, "driverState.faceOrientation[1]: expected a number"),
    ({"faceOrientation": 5}, "driverState.faceOrientation: expected a list"),
    ({"faceOrientation": "abc"}, "driverState.faceOrientation: expected a list"),
    ({"rawPredictions": "text"}, "driverState.rawPredictions: expected bytes"),
    ({"nope": 1}, "driverState.nope: no such field in DriverState"),
    ({1: 1}, "driverState: field names are str"),
    ([1, 2], "driverState: expected a dict of DriverState fields"),
]


@pytest.mark.parametrize("value,message", BAD_VALUES, ids=[m.split(":")[0] + str(i) for i, (_, m) in enumerate(BAD_VALUES)])
def test_bad_values_name_the_field(pm, value, message):
    with pytest.raises(ValueError) as e:
        pm.send("driverState", value)
    assert message in str(e.value)


def test_bad_names(pm):
    with pytest.raises(ValueError, match="'noSuchService' is not a service"):
        messaging.PubMaster(["noSuchService"])
    with pytest.raises(ValueError, match="is not a service"):
        messaging.SubMaster(["driver\0State"])
    with pytest.raises(KeyError):
        pm.send("carState", {})
    sm = messaging.SubMaster(["driverState"])
    with pytest.raises(KeyError):
        sm["deviceState"]
    with pytest.raises(KeyError):
        sm.alive["deviceState"]


def test_malformed_event_is_dropped_not_a_crash(pm):
    sm = messaging.SubMaster(["driverState"])
    # A segment table claiming one segment of one word, whose root pointer points far
    # outside the message.
    bad = struct.pack("<II", 0, 1) + struct.pack("<Q", (0x7FFFFFF0 << 2) | (2 << 32) | (1 << 48))

    def seen():
        sm.update(20)
        return sm["driverState"] if sm.updated["driverState"] else None

    def send():
        pm.send_bytes("driverState", bad)
        pm.send("driverState", {"frameId": 9})

    assert send_until_seen(send, seen)["frameId"] == 9


def test_ctrl_c_ends_a_blocking_update():
    assert_ctrl_c_ends("from tessel import messaging\nsm = messaging.SubMaster(['driverState'])", "sm.update(-1)")


def test_waiting_releases_the_interpreter():
    import threading

    sm = messaging.SubMaster(["driverState"])
    ticks = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    t = threading.Thread(target=count)
    t.start()
    sm.update(300)
    stop.set()
    t.join()
    assert len(ticks) > 20  # the other thread ran while update waited
