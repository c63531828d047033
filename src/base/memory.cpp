#include "base/memory.h"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vostrel::memory {

namespace {

std::atomic<long> released{0};

// Whether the loader had to write into the code (text relocations): such
// pages differ from the file, and unmapping them would lose the writes.
bool hasTextRelocations(const struct dl_phdr_info* info) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_DYNAMIC) continue;
    for (const auto* d = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + ph.p_vaddr); d->d_tag != DT_NULL; ++d) {
      if (d->d_tag == DT_TEXTREL || (d->d_tag == DT_FLAGS && (d->d_un.d_val & DF_TEXTREL) != 0)) return true;
    }
  }
  return false;
}

// The first object dl_iterate_phdr reports is the executable itself.
int dropReadOnly(struct dl_phdr_info* info, size_t, void* data) {
  auto* pages = static_cast<long*>(data);
  if (hasTextRelocations(info)) return 1;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W) != 0) continue;
    // Only whole pages inside the segment: a page it shares with a
    // neighbour may hold data that was written.
    const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    const uintptr_t from = (start + page - 1) & ~(page - 1);
    const uintptr_t to = (start + ph.p_memsz) & ~(page - 1);
    if (to <= from) continue;
    if (::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED) == 0) {
      *pages += static_cast<long>((to - from) / page);
    }
  }
  return 1;  // the executable only, not the libraries after it
}

}  // namespace

void release() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
  long pages = 0;
  ::dl_iterate_phdr(dropReadOnly, &pages);
  released.store(pages, std::memory_order_relaxed);
}

long releasedPages() { return released.load(std::memory_order_relaxed); }

}  // namespace vostrel::memory
