/* The minimal module installer the benchmarks dispatch to: starts and exits 0. */
int main(void) { return 0; }
