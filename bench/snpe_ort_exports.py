#!/usr/bin/python3
"""The networks the engine benchmark measures beyond the export tests' sets, exported the way the
export tests export theirs (platform/snpe/tests/export/export_nets.py: seeded random weights, batch
statistics settled on random inputs, the QDQ form by tools/quantise):

  snpe_ort_exports.py OUT_DIR [NAME...]      (bench/snpe_ort_bench reads build/snpe_exports_bench)

Needs GAZERD_BIN_DIR (the build's bin/, for the quantiser's netrun) like the export tests.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "platform", "snpe", "tests", "export"))
import export_nets  # noqa: E402 - after the path above

tv = export_nets.torchvision.models
NETWORKS = {
    "mnasnet1_0": (lambda: tv.mnasnet1_0(weights=None), (1, 3, 224, 224), 13, True),
    "squeezenet1_1": (lambda: tv.squeezenet1_1(weights=None), (1, 3, 224, 224), 13, True),
    # 256 rows by 192 columns.
    "mobilenet_v3_large": (lambda: tv.mobilenet_v3_large(weights=None), (1, 3, 256, 192), 13, True),
}

if __name__ == "__main__":
    export_nets.architectures = lambda long_set: NETWORKS
    export_nets.main()
