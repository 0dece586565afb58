/* A C function that takes no arguments and returns zero. */
int ostrel_pch_carrier(void) { return 0; }
