// Linked into the static executables only (the router builds among them).
//
// libarchive's zip reader can unpack entries packed with LZMA, XZ, bzip2 or
// Zstandard, so linking it statically brings those three decompressors along:
// about 300 KiB of a router's flash for entry formats that nothing this
// service reads uses (cores ship as deflate zips or gzip tarballs, and our
// backups are deflate zips). The stand-ins below take their place: each one
// fails, and libarchive reports such an entry as one it cannot decompress.
//
// libarchive's table of every writable format (which names the 7-Zip and
// xar writers and, through them, the compressors) is kept out the same way:
// the one function of that file that the zip writer calls is defined here.

#include <archive.h>
#include <archive_entry.h>
#include <bzlib.h>
#include <lzma.h>
#include <zstd.h>

#include <cerrno>
#include <cstddef>

namespace {

constexpr size_t kZstdError = static_cast<size_t>(-1);

}  // namespace

extern "C" {

lzma_ret lzma_stream_decoder(lzma_stream*, uint64_t, uint32_t) noexcept { return LZMA_OPTIONS_ERROR; }
lzma_ret lzma_alone_decoder(lzma_stream*, uint64_t) noexcept { return LZMA_OPTIONS_ERROR; }
lzma_ret lzma_code(lzma_stream*, lzma_action) noexcept { return LZMA_PROG_ERROR; }
void lzma_end(lzma_stream*) noexcept {}

int BZ2_bzDecompressInit(bz_stream*, int, int) { return BZ_CONFIG_ERROR; }
int BZ2_bzDecompress(bz_stream*) { return BZ_CONFIG_ERROR; }
int BZ2_bzDecompressEnd(bz_stream*) { return BZ_OK; }

ZSTD_DStream* ZSTD_createDStream(void) { return nullptr; }
size_t ZSTD_freeDStream(ZSTD_DStream*) { return 0; }
size_t ZSTD_initDStream(ZSTD_DStream*) { return kZstdError; }
size_t ZSTD_decompressStream(ZSTD_DStream*, ZSTD_outBuffer*, ZSTD_inBuffer*) { return kZstdError; }
size_t ZSTD_DStreamOutSize(void) { return 128 * 1024; }
// zstd's error codes are the last hundred or so values of size_t.
unsigned ZSTD_isError(size_t code) { return code > static_cast<size_t>(-128) ? 1 : 0; }
const char* ZSTD_getErrorName(size_t) { return "Zstandard is not built in"; }

void __archive_write_entry_filetype_unsupported(struct archive* a, struct archive_entry* entry, const char* format) {
  archive_set_error(a, EINVAL, "%s: the %s format cannot hold this kind of file", archive_entry_pathname(entry),
                    format);
}

}  // extern "C"
