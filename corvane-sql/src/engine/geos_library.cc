/*
 * Opens the GEOS C library at run time and fills a table with the addresses of its functions.
 * geos_library() runs load() once and keeps the outcome; load() opens the library and binds each
 * field by symbol name, and a single missing symbol fails the whole load.
 */
#include "corvane-sql/src/engine/geos_library.h"

#include <dlfcn.h>

#include <fmt/core.h>

namespace corvane::sql {
namespace {

constexpr const char* kGeosCLibrary = "libgeos_c.so.1";

// The cast is unchecked: `Fn` comes from the field's declaration, so field and symbol must name
// the same GEOS function. `out` is left alone on failure.
template <class Fn>
Status bind(void* handle, const char* name, Fn& out) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) {
    return fail(ErrorKind::unavailable, fmt::format("{} has no symbol {}", kGeosCLibrary, name));
  }
  out = reinterpret_cast<Fn>(symbol);
  return {};
}

Result<const GeosLibrary*> load() {
  // RTLD_NOW makes unresolved symbols fail here rather than in a later call, and RTLD_LOCAL keeps
  // the library's symbols out of the lookup of others.
  void* handle = dlopen(kGeosCLibrary, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    return fail(ErrorKind::unavailable,
                fmt::format("the geometry library {} cannot be loaded: {}", kGeosCLibrary, reason ? reason : "unknown"));
  }
  // Static because the returned pointer outlives this call.
  static GeosLibrary api;
  const Status bound = [&]() -> Status {
// The `return` in this macro leaves the lambda, not load(), so every failed binding reaches the
// one dlclose below.
#define CORVANE_BIND(field, symbol) \
  if (Status s = bind(handle, #symbol, api.field); !s) return s;
    CORVANE_BIND(init_r, GEOS_init_r)
    CORVANE_BIND(finish_r, GEOS_finish_r)
    CORVANE_BIND(set_error_handler_r, GEOSContext_setErrorMessageHandler_r)
    CORVANE_BIND(set_notice_handler_r, GEOSContext_setNoticeMessageHandler_r)
    CORVANE_BIND(wkt_reader_create_r, GEOSWKTReader_create_r)
    CORVANE_BIND(wkt_reader_destroy_r, GEOSWKTReader_destroy_r)
    CORVANE_BIND(wkt_reader_read_r, GEOSWKTReader_read_r)
    CORVANE_BIND(wkb_reader_create_r, GEOSWKBReader_create_r)
    CORVANE_BIND(wkb_reader_destroy_r, GEOSWKBReader_destroy_r)
    CORVANE_BIND(wkb_reader_read_r, GEOSWKBReader_read_r)
    CORVANE_BIND(geom_destroy_r, GEOSGeom_destroy_r)
    CORVANE_BIND(is_empty_r, GEOSisEmpty_r)
    CORVANE_BIND(intersects_r, GEOSIntersects_r)
    CORVANE_BIND(contains_r, GEOSContains_r)
    CORVANE_BIND(within_r, GEOSWithin_r)
    CORVANE_BIND(touches_r, GEOSTouches_r)
    CORVANE_BIND(crosses_r, GEOSCrosses_r)
    CORVANE_BIND(overlaps_r, GEOSOverlaps_r)
    CORVANE_BIND(covers_r, GEOSCovers_r)
    CORVANE_BIND(covered_by_r, GEOSCoveredBy_r)
    CORVANE_BIND(distance_r, GEOSDistance_r)
    CORVANE_BIND(area_r, GEOSArea_r)
    CORVANE_BIND(length_r, GEOSLength_r)
#undef CORVANE_BIND
    return {};
  }();
  if (!bound) {
    dlclose(handle);
    return fail(bound.error());
  }
  // The handle is left open on purpose, since closing it could invalidate the addresses in `api`.
  return &api;
}

}  // namespace

const Result<const GeosLibrary*>& geos_library() {
  static const Result<const GeosLibrary*> loaded = load();
  return loaded;
}

}  // namespace corvane::sql
