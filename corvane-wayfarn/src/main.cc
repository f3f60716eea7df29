/*
 * Prints the version for a first argument of --version or -V, otherwise usage on stderr with
 * status 2.
 */
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("wayfarn %s\n", CORVANE_VERSION);
    return 0;
  }
  std::fprintf(stderr, "Produce durable Agent Runs at scale\n\nUsage: wayfarn <COMMAND>\n");
  return 2;
}
