#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("tessaly %s\n", CORVANE_VERSION);
    return 0;
  }
  std::fprintf(stderr, "Learn, browse, query, and exchange Agent trajectory Datasets\n\nUsage: tessaly [OPTIONS] <COMMAND>\n");
  return 2;
}
