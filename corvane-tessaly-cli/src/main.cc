#include "corvane-tessaly-cli/src/startup.h"

int main(int argc, char** argv) { return corvane::tessaly_cli::run_tessaly(argc, argv); }
