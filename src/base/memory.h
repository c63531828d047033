// Giving memory back to the system after work that needed much of it once.
#pragma once

namespace vostrel::memory {

// Returns freed heap pages to the system (malloc_trim) and unmaps the pages
// of this executable's read-only segments (code, constants) from the process.
// Those pages stay in the kernel's page cache, shared and reclaimable, and
// come back on their next use; what start-up or a proxy start touched once no
// longer counts as this process's memory. Writable segments are left alone.
// Safe to call from any thread at any time.
void release();

// The number of pages release() last unmapped (0 before the first call, or
// where the system does not allow it), for tests.
long releasedPages();

}  // namespace vostrel::memory
