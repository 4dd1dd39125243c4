"""The synthetic driver: driver-camera frames whose content is known exactly.

A scene is a dict of one frame's truth in the camera's picture (the fields of a scene-file line:
face, x, y, size, pitch, yaw, roll, left_closed, right_closed, sunglasses, rhd, seed, noise).
Rendering is a pure function of the scene and the frame size: the same bytes on every machine.

    render(scene, width, height, out=None, crop_only=False)  -> the I420 frame (NumPy uint8)
        crop_only renders only the daemon's crop, which is all the network sees; the rest of
        `out` is left as it was
    truth(scene, width, height)   -> what the network should report, in its own view
    random_scene(seed, width, height, rhd), moving_scene(t, width, height, rhd)
    parse_scene(line), format_scene(scene), read_scenes(path)
    act_episodes(), act_length()  the scripted episodes of moving_scene's act (name, start, end
                                  in seconds) and the act's length; it repeats
"""
from gazerd._gazerd import synthdriver as _native

render = _native.render
truth = _native.truth
random_scene = _native.random_scene
moving_scene = _native.moving_scene
parse_scene = _native.parse_scene
format_scene = _native.format_scene
read_scenes = _native.read_scenes
act_episodes = _native.act_episodes
act_length = _native.act_length

__all__ = ["render", "truth", "random_scene", "moving_scene", "parse_scene", "format_scene", "read_scenes", "act_episodes",
           "act_length"]
