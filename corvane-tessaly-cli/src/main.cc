#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "corvane-base/src/heap_reuse.h"
#include "corvane-tessaly-cli/src/runtime.h"
#include "corvane-tessaly-cli/src/startup.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kLeakChecked = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kLeakChecked = true;
#else
constexpr bool kLeakChecked = false;
#endif
#else
constexpr bool kLeakChecked = false;
#endif

// Once run_tessaly returns, the command's work is over and its threads are
// joined; all exit() would still do is destroy process-wide tables and
// caches, which frees memory the kernel takes back anyway, at the price of
// faulting in their destructors' code. Leak-checked builds exit normally so
// that the checker still runs.
[[noreturn]] void end_process(int status) {
  std::fflush(nullptr);
  if (!kLeakChecked) std::_Exit(status);
  std::exit(status);
}

}  // namespace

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
  int status = corvane::tessaly_cli::kInternalErrorExitStatus;
  try {
    status = corvane::tessaly_cli::run_tessaly(argc, argv);
  } catch (...) {
    corvane::tessaly_cli::report_unexpected_exception();
  }
  end_process(status);
}
