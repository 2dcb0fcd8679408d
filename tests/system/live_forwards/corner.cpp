// The same private router corner as the live access tests: a PID namespace
// of its own for the program, private mounts with the stand-in core behind
// the core link, and a fresh network namespace per test.
#include "system/live_access/corner.cpp"
