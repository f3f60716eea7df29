// SQLite calls our functions, virtual tables and authorizer from C frames,
// where an unwinding C++ exception is undefined behaviour. These wrappers are
// the boundary: every callback registered with SQLite goes through one, so an
// exception (an allocation failure, a throwing library call) becomes an SQL
// error of the running statement instead of a crash. Internal to the engine.
#pragma once

#include <sqlite3.h>

namespace corvane::sql {

// The message of the exception being handled. Call only inside a catch
// block; the pointer lives as long as that block.
const char* in_flight_exception_message() noexcept;

// Sets the exception being handled as the result error of a function call
// ("SQL function failed: <message>"; out of memory for std::bad_alloc).
// Call only inside a catch block.
void report_function_exception(sqlite3_context* ctx) noexcept;

// A scalar function or aggregate step that never lets an exception out.
template <void (*Fn)(sqlite3_context*, int, sqlite3_value**)>
void guarded_function(sqlite3_context* ctx, int argc, sqlite3_value** argv) noexcept {
  try {
    Fn(ctx, argc, argv);
  } catch (...) {
    report_function_exception(ctx);
  }
}

// An aggregate final that never lets an exception out. The final must free
// its aggregate state even when it throws (RAII), since SQLite will not call
// it again.
template <void (*Fn)(sqlite3_context*)>
void guarded_final(sqlite3_context* ctx) noexcept {
  try {
    Fn(ctx);
  } catch (...) {
    report_function_exception(ctx);
  }
}

// An authorizer that never lets an exception out: a failing check denies.
template <int (*Fn)(void*, int, const char*, const char*, const char*, const char*)>
int guarded_authorizer(void* user, int action, const char* a, const char* b, const char* c, const char* d) noexcept {
  try {
    return Fn(user, action, a, b, c, d);
  } catch (...) {
    return SQLITE_DENY;
  }
}

}  // namespace corvane::sql
