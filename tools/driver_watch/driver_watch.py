#!/usr/bin/python3
"""driver_watch: the first thing to write against the driver monitor from Python.

Subscribes to the daemon's driverState events and to the driver camera, and once a second
prints the face position the network reports next to the mean brightness of the newest frame.

    PYTHONPATH=build/python /usr/bin/python3 tools/driver_watch/driver_watch.py [--seconds N]

Run it beside scripts/demo (or the real system). Ctrl-C ends it.
"""
import argparse
import time

from tessel import messaging, visionipc


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=0, help="stop after this long (default: run until Ctrl-C)")
    parser.add_argument("--server", default="lensd", help="the camera's vision IPC server")
    args = parser.parse_args()

    sm = messaging.SubMaster(["driverState"])
    camera = visionipc.VisionIpcClient(args.server, visionipc.VISION_STREAM_DRIVER)
    print(f"waiting for {args.server} ...", flush=True)
    camera.connect(blocking=True)

    start = last_print = time.monotonic()
    brightness = None
    try:
        while not args.seconds or time.monotonic() - start < args.seconds:
            frame = camera.recv(50)
            if frame is not None:
                brightness = float(frame.y.mean())  # reads the shared buffer in place
            elif not camera.is_connected:
                camera.connect(blocking=True)  # the camera restarted
            sm.update(0)
            now = time.monotonic()
            if now - last_print >= 1.0:
                last_print = now
                ds = sm["driverState"]
                if ds is None or not sm.alive["driverState"]:
                    face = "no driverState"
                else:
                    x, y = (ds["facePosition"] + [0.0, 0.0])[:2]
                    face = f"face ({x:+.3f}, {y:+.3f}) prob {ds['faceProb']:.2f} frame {ds['frameId']}"
                light = "no frame" if brightness is None else f"brightness {brightness:6.1f}"
                print(f"{face:48s} {light}", flush=True)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
