"""The served system's shared Python helpers: the demo store (store), lighttpd from the deploy
template with the demo node and writer (serving), and the pieces the benchmarks and soak runs add
on top (lab). Every user imports them as `from kxserved import ...` with python/ on PYTHONPATH, which
the drivers set: scripts/demo, bench/run-benchmarks, tests/soak/run-soak and the ctest environment.
"""
