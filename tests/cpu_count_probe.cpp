// Prints the CPU count that the program would use, for the shell test that sets CPU masks.
#include <cstdio>

#include "common/cpu_count.h"

int main() {
  std::printf("%u\n", common::cpuCount());
  return 0;
}
