// Children of the service never outlive it. Every child carries the mark
// "VOSTREL_OWNER=<data directory>#<service pid>" in its environment, and so
// does whatever it starts. At start-up, before anything is spawned, processes
// marked for this data directory by an earlier run are ended (a service
// killed outright could not end them itself); then a guard process is forked
// that ends this run's marked processes the moment the service is gone.
#pragma once

#include <string>

namespace vostrel::supervise {

// Call while the process has a single thread, before any child is spawned.
// Returns how many leftovers of an earlier run were ended.
int guardChildren(const std::string& dataDir);

}  // namespace vostrel::supervise
