// The current user's ROOT store, for tests that make Windows trust a test
// CA for a while. Kept apart from OpenSSL's headers (wincrypt.h clashes).
#pragma once

#include <string>

namespace vardel::testing {

bool addUserRoot(const std::string& der);
void removeUserRoot(const std::string& der);

}  // namespace vardel::testing
