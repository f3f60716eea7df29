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

#include <sqlite3.h>

#include "corvane-base/src/error.h"

namespace corvane::sql {

// Registers the geometry functions (deterministic, innocuous) on `db`, each
// through the exception boundary of callback_guard.h. `user` is the session's
// ExecContext, which records the error of a failing call.
Status register_geometry_functions(sqlite3* db, void* user);

}  // namespace corvane::sql
