// rerev: the collaboration daemon and its command-line modes.
#include "daemon/entry.h"

int main(int argc, char** argv) { rerev::daemon::endProcess(rerev::daemon::runMain(argc, argv)); }
