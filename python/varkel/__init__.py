"""varkel: graph analytics with a C++ core."""
