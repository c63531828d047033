// Linked into the static executables only (the router builds among them).
//
// libstdc++'s default terminate handler prints the type of an escaped
// exception by its demangled name, and the demangler it calls for that is
// about 50 KiB of a router's flash. This handler, found in the executable
// before the library's, prints the plain message instead and aborts, as the
// default one does after printing.

#include <cstdlib>
#include <cstring>
#include <exception>

#include <unistd.h>

namespace __gnu_cxx {

void __verbose_terminate_handler() {
  const char* text = "terminate called";
  if (std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      static constexpr char kPrefix[] = "terminate called after an exception: ";
      (void)!::write(2, kPrefix, sizeof kPrefix - 1);
      text = ex.what();
    } catch (...) {
      text = "terminate called after an exception of an unknown type";
    }
  }
  (void)!::write(2, text, std::strlen(text));
  (void)!::write(2, "\n", 1);
  std::abort();
}

}  // namespace __gnu_cxx
