// The Windows chain engine as a second opinion on a server's certificate:
// Windows fetches roots it trusts but has not installed yet (automatic
// root update) only while it builds a chain, so a copy of the ROOT store
// taken earlier can lack the root behind a perfectly good server.
#pragma once

#include <string>
#include <vector>

namespace vardel::protocol {

// True when Windows builds a chain for `chain` (DER certificates, the
// server's first, then the intermediates it sent) to a root it trusts, for
// server authentication, and the SSL policy accepts it for `serverName`
// (a host name or an IP address text).
bool systemTrustsServer(const std::vector<std::string>& chain, const std::string& serverName);

}  // namespace vardel::protocol
