// The current user's ROOT store, for tests that make Windows trust a test
// CA for a while. Kept apart from OpenSSL's headers (wincrypt.h clashes).
#pragma once

#include <chrono>
#include <string>

namespace vardel::testing {

bool addUserRoot(const std::string& der);
// Waits, up to `limit`, until the system's chain engine trusts `der` as a
// root: the store change reaches the engine through the registry.
bool systemTrustsRoot(const std::string& der, std::chrono::milliseconds limit);
// Removes every root with `der`'s subject, leftovers of killed runs included.
void removeUserRoot(const std::string& der);

}  // namespace vardel::testing
