// Linked into the static executables only (the router builds among them).
//
// The service hashes its one password with bcrypt ("$2b$", src/auth), but
// libxcrypt's crypt_rn dispatches through a table of every method it knows,
// so a static link brings yescrypt, scrypt, GOST, the SHA and MD5 crypts and
// the DES family along: about 220 KiB of a router's flash. The stand-ins
// below take their place (the linker finds them in the executable before it
// looks into libcrypt.a). Each one fails as libxcrypt's methods fail, with
// EINVAL, so a hash of another method is refused like a malformed one, and
// bcrypt, the one method kept, works as before.

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace {

void refuseHash(uint8_t* output, size_t size) {
  errno = EINVAL;
  if (size > 0) output[0] = '\0';
}

}  // namespace

extern "C" {

#define VOSTREL_ABSENT_METHOD(name)                                                                        \
  void _crypt_crypt_##name##_rn(const char*, size_t, const char*, size_t, uint8_t* output, size_t size, \
                                void*, size_t) {                                                        \
    refuseHash(output, size);                                                                           \
  }                                                                                                     \
  void _crypt_gensalt_##name##_rn(unsigned long, const uint8_t*, size_t, uint8_t* output, size_t size) { \
    refuseHash(output, size);                                                                           \
  }

VOSTREL_ABSENT_METHOD(yescrypt)
VOSTREL_ABSENT_METHOD(gost_yescrypt)
VOSTREL_ABSENT_METHOD(scrypt)
VOSTREL_ABSENT_METHOD(sha512crypt)
VOSTREL_ABSENT_METHOD(sha256crypt)
VOSTREL_ABSENT_METHOD(sha1crypt)
VOSTREL_ABSENT_METHOD(md5crypt)
VOSTREL_ABSENT_METHOD(sunmd5)
VOSTREL_ABSENT_METHOD(nt)
VOSTREL_ABSENT_METHOD(bigcrypt)
VOSTREL_ABSENT_METHOD(bsdicrypt)
VOSTREL_ABSENT_METHOD(descrypt)

#undef VOSTREL_ABSENT_METHOD

}  // extern "C"
