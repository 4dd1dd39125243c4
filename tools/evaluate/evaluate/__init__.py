"""The evaluation tool's modules (the program is `evaluate`):

    dataset     recordings and their truth; frames read where the work runs
    work        what a worker runs: the networks on a chunk, a recording's results
    awareness   the awareness policy over a recording, its alerts against the episodes
    run         a local pool of processes, or a Dask cluster
    report      report.json, timing.json, report.html
    generate    a synthetic dataset with scripted episodes
    cli         the command line

    from gazerd.evaluate import cli
    report, timing = cli.evaluate("dataset", "out", workers=4)
"""
