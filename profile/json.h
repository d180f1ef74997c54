// The JSON text of a `Store`, shared by the Windows and the Linux store. The
// writer is compact and keeps the records' member order; the reader forgives
// letter case, unknown members and nulls, and nothing else.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/profile/profile.h"

namespace vardel::profile {

// {"seed":…,"selected":…,"profiles":[{"name":…,"host":…,"port":…,"peers":[…]}],
// "settings":{"allow_lan":…,"minimize_to_tray":…,"start_at_logon":…,"connect_at_start":…}}
// with no insignificant white space. Text that is not valid UTF-8 is written
// with U+FFFD in place of the bad bytes, so that the reader can take it back.
Result<std::string> encodeStore(const Store& store);

// Reads one JSON object into a store. Member names match without regard to
// ASCII letter case; other members are ignored; null or absent members leave
// the field at zero (a switch of "settings" at its default). A member of the wrong type, a fractional or out-of-range
// integer, a syntax error or non-space text after the object is an error
// whose message starts with "json: ". The store is not validated here.
Result<Store> decodeStore(std::string_view text);

// What both stores do with the bytes of a file once it is read (and, on
// Windows, decrypted): decode, then Store::Validate.
Result<Store> readStore(std::string_view text);

}  // namespace vardel::profile
