"""The tunnel benchmarks that scripts/bench drives: procs (process control and /proc), layout
(CPU pinning), setups (what the load goes through), rows (which loads), run (measuring them),
report (the table) and targets (the goals checked against it)."""
