// Tests that start real cores run inside a network namespace of their own
// with only the loopback interface up, so that nothing they start can reach
// past this machine, whatever addresses a configuration names.
#pragma once

namespace vostrel::testing {

// In the outer run (the test as ctest or a developer starts it), runs this
// very test again as a child of `unshare -n` with the loopback interface up,
// reports the child's outcome as this test's (a failure with its output, or
// its skip), and returns false: the caller returns at once. In that inner
// run it returns true and the test goes on. Skips when namespaces cannot be
// made here.
//
//   TEST(CoreE2E, Traffic) {
//     if (!insideLoopbackNamespace()) return;
//     ...
//   }
bool insideLoopbackNamespace();

}  // namespace vostrel::testing
