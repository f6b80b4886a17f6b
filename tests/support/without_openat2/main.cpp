// rerev_without_openat2 PROGRAM [ARG...]: runs PROGRAM with openat2 refused, as a kernel
// without the call would have it (see without_openat2.h).
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "support/without_openat2.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: rerev_without_openat2 PROGRAM [ARG...]\n");
    return 2;
  }
  if (!rerev::testing::refuseOpenat2()) {
    std::fprintf(stderr, "rerev_without_openat2: cannot install the filter: %s\n", std::strerror(errno));
    return 2;
  }
  ::execv(argv[1], argv + 1);
  std::fprintf(stderr, "rerev_without_openat2: cannot start %s: %s\n", argv[1], std::strerror(errno));
  return 2;
}
