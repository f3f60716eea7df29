#include "corvane-sql/src/engine/callback_guard.h"

#include <exception>
#include <new>

namespace corvane::sql {

const char* in_flight_exception_message() noexcept {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void report_function_exception(sqlite3_context* ctx) noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(ctx);
    return;
  } catch (...) {
  }
  char* text = sqlite3_mprintf("SQL function failed: %s", in_flight_exception_message());
  if (text == nullptr) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  sqlite3_result_error(ctx, text, -1);
  sqlite3_free(text);
}

}  // namespace corvane::sql
