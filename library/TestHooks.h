// Hooks that only the tests' static build of the library has (ZELNET_TEST_HOOKS); the shipped
// library has none of them and reads no environment variable.
#pragma once

#ifdef ZELNET_TEST_HOOKS
#include <string>

namespace zelnet {

// Every later name look-up asks these servers ("127.0.0.1:5353") instead of the system's; empty:
// the system's again. Linux only: Windows looks names up through the system alone.
void SetNameServersForTests(const std::string& servers);

}  // namespace zelnet
#endif
