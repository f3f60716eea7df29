#include <unistd.h>

#include <cstdlib>
#include <exception>

#include "corvane-base/src/heap_reuse.h"
#include "corvane-tessaly-cli/src/runtime.h"
#include "corvane-tessaly-cli/src/startup.h"

int main(int argc, char** argv) {
  // Imports and scans build and drop large parse trees and buffers one after
  // another; keep the freed heap instead of faulting it in again each time.
  corvane::keep_freed_heap_for_reuse();
  // An exception that escapes a thread or a noexcept function ends the
  // process with the internal-error line and status, not an abort.
  std::set_terminate([] {
    if (std::current_exception()) {
      corvane::tessaly_cli::report_unexpected_exception();
    } else {
      static constexpr char kLine[] = "error[internal]: unexpected internal failure: terminate called\n";
      (void)!::write(STDERR_FILENO, kLine, sizeof kLine - 1);
    }
    std::_Exit(corvane::tessaly_cli::kInternalErrorExitStatus);
  });
  try {
    return corvane::tessaly_cli::run_tessaly(argc, argv);
  } catch (...) {
    corvane::tessaly_cli::report_unexpected_exception();
    return corvane::tessaly_cli::kInternalErrorExitStatus;
  }
}
