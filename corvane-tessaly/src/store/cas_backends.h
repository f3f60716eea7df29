// The CAS record store backends built into this library. See cas_store.h
// for the store and the backend contract. Every backend is thread safe.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-objstore/src/registry.h"
#include "corvane-tessaly/src/store/cas_store.h"

namespace corvane::tessaly {

// Records as pretty JSON files "<dir>/<E>.json"; an update holds an
// exclusive flock on "<dir>/<E>.lock" across read, transition and durable
// write, so processes sharing the directory never lose an update. Readers
// take no lock: record files are replaced by rename. The directory must
// exist (cas_store_open creates it).
std::unique_ptr<CasBackend> make_local_cas_backend(std::filesystem::path store_dir);

// Records as objects "<store_name>/<E>.json" below the object store of
// `root` (any URI the object-store layer opens: s3, gs, az, file, memory,
// shared-memory), updated by the bounded conditional-write loop of the
// object-store layer. Fails when the store cannot be opened.
Result<std::shared_ptr<CasBackend>> make_object_store_cas_backend(std::string_view root, std::string_view store_name);
// The same over an already opened store (its lock, when it has one, guards
// the conditional writes of stores that lack them).
std::shared_ptr<CasBackend> make_object_store_cas_backend(objstore::ObjectStoreAdapter store,
                                                          std::string_view store_name);

}  // namespace corvane::tessaly
