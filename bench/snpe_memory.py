#!/usr/bin/python3
"""Peak resident memory of the whole process, the SDK stand-in against ONNX Runtime.

For every exported network (NAME.onnx with NAME_in.pb, and its 8-bit form NAME_qdq.onnx) of the
given folders, one process each builds the network and runs it three times: `netrun` on the float
engine (NAME.onnx) and on the 8-bit engine (NAME_qdq.onnx), and ONNX Runtime (bench/snpe_ort.js
over build/ort) on the same two files with the same input and thread count. The figure is the
process's maximum resident set (`/usr/bin/time -f %M`), build and runs together.

  bench/snpe_memory.py [--build DIR] [--netrun PATH] [--only REGEX] [--threads N] FOLDER...

Prints a Markdown table: network, engine, stand-in MB, ONNX Runtime MB, ratio (below 1: the
stand-in takes less). A figure, not a test: nothing here passes or fails.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

import numpy as np
import onnx
from onnx import numpy_helper

HERE = os.path.dirname(os.path.abspath(__file__))


def peak_kib(cmd, stdin_text=None, env=None):
    """Maximum resident set of `cmd` in KiB, or None when it failed."""
    with tempfile.NamedTemporaryFile('r') as out:
        r = subprocess.run(['/usr/bin/time', '-o', out.name, '-f', '%M'] + cmd, input=stdin_text, text=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        if r.returncode != 0:
            sys.stderr.write('%s: %s\n' % (' '.join(cmd), r.stderr.strip().splitlines()[-1:] or ''))
            return None
        return int(out.read().split()[-1])


def stand_in(netrun, runtime, model, input_pb, threads):
    del threads  # the engine's own HIGH_PERFORMANCE thread count
    with tempfile.TemporaryDirectory() as out:
        return peak_kib([netrun, '--runtime', runtime, model, input_pb, '--out', out, '--bench', '2'])


def onnx_runtime(build, model, input_pb, threads):
    tensor = onnx.load_tensor(input_pb)
    data = numpy_helper.to_array(tensor).astype(np.float32)
    with tempfile.NamedTemporaryFile(suffix='.raw') as raw:
        raw.write(data.tobytes())
        raw.flush()
        env = dict(os.environ, GAZERD_ORT_MODULE=os.path.join(build, 'ort', 'node_modules', 'onnxruntime-node'))
        dims = ','.join(str(d) for d in data.shape)
        return peak_kib(['node', os.path.join(HERE, 'snpe_ort.js'), model, str(threads), raw.name, dims],
                        stdin_text='run 3\n', env=env)


def mb(kib):
    return '-' if kib is None else '%d' % round(kib / 1024)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument('--build', default=os.path.join(HERE, '..', 'build'))
    ap.add_argument('--netrun', help='the netrun to measure (default: BUILD/bin/netrun)')
    ap.add_argument('--only', default='', help='networks whose name matches this regular expression')
    ap.add_argument('--threads', type=int, default=3, help="ONNX Runtime's threads (the engine's own: 3)")
    ap.add_argument('--no-ort', action='store_true', help='the stand-in only')
    ap.add_argument('folders', nargs='+')
    a = ap.parse_args()
    netrun = a.netrun or os.path.join(a.build, 'bin', 'netrun')
    print('| network | engine | stand-in MB | ONNX Runtime MB | ratio |')
    print('|---|---|---|---|---|')
    for folder in a.folders:
        names = sorted(f[:-5] for f in os.listdir(folder)
                       if f.endswith('.onnx') and not f.endswith('_qdq.onnx'))
        for name in names:
            if not re.search(a.only, name):
                continue
            input_pb = os.path.join(folder, name + '_in.pb')
            if not os.path.exists(input_pb):
                continue
            for engine, runtime, model in (('float', 'cpu', name + '.onnx'), ('8-bit', 'dsp', name + '_qdq.onnx')):
                path = os.path.join(folder, model)
                if not os.path.exists(path):
                    continue
                ours = stand_in(netrun, runtime, path, input_pb, a.threads)
                ort = None if a.no_ort else onnx_runtime(a.build, path, input_pb, a.threads)
                ratio = '-' if ours is None or ort is None else '%.2f' % (ours / ort)
                print('| %s | %s | %s | %s | %s |' % (name, engine, mb(ours), mb(ort), ratio), flush=True)


if __name__ == '__main__':
    main()
