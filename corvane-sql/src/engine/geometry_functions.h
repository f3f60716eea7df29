// The geometry SQL functions: st_intersects, st_contains, st_within,
// st_touches, st_crosses, st_overlaps, st_covers, st_coveredby (boolean),
// st_distance, st_area and st_length (double), over GEOS.
//
// A geometry argument is WKT text or WKB bytes (a blob). NULL in any
// argument gives NULL. A value that is neither text nor a blob, or that does
// not parse as a geometry, fails the statement with an invalid_request error
// naming the function and the value; a GEOS failure on parsed geometries
// (for example a topology error) fails it with GEOS's message. st_distance
// with an empty geometry is NULL (there is no distance to nothing); area and
// length of an empty geometry are 0; predicates on empty geometries are false.
//
// Thread safety: each calling thread uses its own GEOS context, created on
// first use and released when the thread ends. Internal to the engine.
#pragma once

#include <span>

#include <sqlite3.h>

#include "corvane-base/src/error.h"

namespace corvane::sql {

// One geometry function: its name, argument count and implementation (through
// the exception boundary of callback_guard.h), registered deterministic and
// innocuous with the session's ExecContext as user data, which records the
// error of a failing call.
struct GeometryFunction {
  const char* name;
  int args;
  void (*fn)(sqlite3_context*, int, sqlite3_value**);
};

// Every geometry function, in a fixed order; static storage.
std::span<const GeometryFunction> geometry_functions();

}  // namespace corvane::sql
