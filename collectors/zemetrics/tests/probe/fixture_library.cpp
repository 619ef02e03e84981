// A library that loads: stands for an installed GPU metrics runtime library.
extern "C" int zemetrics_probe_fixture() { return 1; }
