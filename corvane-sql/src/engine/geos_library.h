// The GEOS C API, loaded into the process on first use.
//
// GEOS is a large C++ library that only the geometry SQL functions need.
// Linking it into the programs made every command pay for loading and
// relocating it at start-up; loading it on the first geometry call keeps
// that cost off the commands that never use it.
#pragma once

#include <geos_c.h>

#include "corvane-base/src/error.h"

namespace corvane::sql {

// The GEOS entry points the geometry functions call, each the address of the
// function of the same name in the loaded library.
struct GeosLibrary {
  decltype(&GEOS_init_r) init_r;
  decltype(&GEOS_finish_r) finish_r;
  decltype(&GEOSContext_setErrorMessageHandler_r) set_error_handler_r;
  decltype(&GEOSContext_setNoticeMessageHandler_r) set_notice_handler_r;
  decltype(&GEOSWKTReader_create_r) wkt_reader_create_r;
  decltype(&GEOSWKTReader_destroy_r) wkt_reader_destroy_r;
  decltype(&GEOSWKTReader_read_r) wkt_reader_read_r;
  decltype(&GEOSWKBReader_create_r) wkb_reader_create_r;
  decltype(&GEOSWKBReader_destroy_r) wkb_reader_destroy_r;
  decltype(&GEOSWKBReader_read_r) wkb_reader_read_r;
  decltype(&GEOSGeom_destroy_r) geom_destroy_r;
  decltype(&GEOSisEmpty_r) is_empty_r;
  decltype(&GEOSIntersects_r) intersects_r;
  decltype(&GEOSContains_r) contains_r;
  decltype(&GEOSWithin_r) within_r;
  decltype(&GEOSTouches_r) touches_r;
  decltype(&GEOSCrosses_r) crosses_r;
  decltype(&GEOSOverlaps_r) overlaps_r;
  decltype(&GEOSCovers_r) covers_r;
  decltype(&GEOSCoveredBy_r) covered_by_r;
  decltype(&GEOSDistance_r) distance_r;
  decltype(&GEOSArea_r) area_r;
  decltype(&GEOSLength_r) length_r;
};

// Loads the GEOS C library ("libgeos_c.so.1", its stable C ABI) on the first
// call and returns its entry points, or an `unavailable` error naming the
// library and the loader's reason. The outcome of the first call is kept for
// the life of the process (the library is never unloaded). Thread safe.
const Result<const GeosLibrary*>& geos_library();

}  // namespace corvane::sql
