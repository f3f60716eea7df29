#include "corvane-tessaly/src/store/content/content_zstd.h"

#include <memory>

#include <fmt/format.h>
#include <zstd.h>

namespace corvane::tessaly {

namespace {

struct CctxFree {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

}  // namespace

Result<std::string> zstd_compress_to_vec(std::string_view bytes, int level) {
  // One encoder per thread, reset for every call: a frame does not depend
  // on what the encoder compressed before, and objects are compressed on
  // several threads at once.
  thread_local std::unique_ptr<ZSTD_CCtx, CctxFree> cctx(ZSTD_createCCtx());
  if (!cctx) return fail(ErrorKind::internal, "cannot create zstd encoder");
  ZSTD_CCtx_reset(cctx.get(), ZSTD_reset_session_and_parameters);
  if (const size_t r = ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level); ZSTD_isError(r)) {
    return fail(ErrorKind::internal, fmt::format("zstd encoder: {}", ZSTD_getErrorName(r)));
  }
  std::string out;
  std::size_t written = 0;
  // The bound's bytes are not cleared first: the encoder writes the ones kept.
  out.resize_and_overwrite(ZSTD_compressBound(bytes.size()), [&](char* data, std::size_t size) {
    written = ZSTD_compress2(cctx.get(), data, size, bytes.data(), bytes.size());
    return ZSTD_isError(written) ? std::size_t{0} : written;
  });
  if (ZSTD_isError(written)) return fail(ErrorKind::internal, fmt::format("zstd encoder: {}", ZSTD_getErrorName(written)));
  return out;
}

Result<std::string> zstd_decompress_to_vec(std::string_view bytes) {
  std::unique_ptr<ZSTD_DCtx, DctxFree> dctx(ZSTD_createDCtx());
  if (!dctx) return fail(ErrorKind::internal, "cannot create zstd decoder");
  std::string out;
  std::string chunk(ZSTD_DStreamOutSize(), '\0');
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  size_t last = 0;
  bool any = false;
  while (in.pos < in.size) {
    ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
    last = ZSTD_decompressStream(dctx.get(), &o, &in);
    if (ZSTD_isError(last)) return fail(Error(Detail::invalid_data, fmt::format("zstd decoder: {}", ZSTD_getErrorName(last))));
    out.append(chunk.data(), o.pos);
    any = true;
  }
  // Drain what the decoder still holds for a frame whose input is complete.
  while (any && last != 0) {
    ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
    last = ZSTD_decompressStream(dctx.get(), &o, &in);
    if (ZSTD_isError(last)) return fail(Error(Detail::invalid_data, fmt::format("zstd decoder: {}", ZSTD_getErrorName(last))));
    out.append(chunk.data(), o.pos);
    if (o.pos == 0 && last != 0) break;
  }
  if (!any || last != 0) return fail(Error(Detail::invalid_data, "zstd decoder: incomplete or empty zstd stream"));
  return out;
}

}  // namespace corvane::tessaly
