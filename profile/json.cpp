/*
 * Writes a Store as JSON text and reads it back. Reading goes down the document: decode takes the
 * root, and the readers above it each check the kind of one value before filling a field. They
 * carry a path such as "profiles[0].port", so that an error tells where it lies. The first failure
 * ends the reading and no Store is returned. The exported functions turn exceptions into errors,
 * and readStore adds validation to decodeStore.
 */
#include "profile/json.h"

#include "core/base/ascii.h"

#include <boost/json.hpp>
#include <cmath>
#include <exception>

#include "core/profile/text.h"

namespace vardel::profile {

namespace json = boost::json;

namespace {

// JSON has a single number type, so the three kinds that Boost.JSON stores share one name in
// messages.
std::string_view kindName(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "a boolean";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "a number";
    case json::kind::string: return "a string";
    case json::kind::array: return "an array";
    case json::kind::object: return "an object";
  }
  return "a value";
}

// A port written as the string "80" gives "json: profiles[0].port: expected an integer, found a
// string".
Error typeError(const std::string& path, std::string_view expected, const json::value& v) {
  return errorf("json: %s: expected %s, found %s", path, expected, kindName(v));
}

// Null leaves every field as it was (zero for a fresh record).
Status readString(const json::value& v, const std::string& path, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return fail(typeError(path, "a string", v));
  out.assign(v.get_string().data(), v.get_string().size());
  return {};
}

Status readInt64(const json::value& v, const std::string& path, std::int64_t& out) {
  switch (v.kind()) {
    case json::kind::null:
      return {};
    case json::kind::int64:
      out = v.get_int64();
      return {};
    case json::kind::uint64:  // only values above the int64 range read as uint64
      return fail(errorf("json: %s: integer out of range", path));
    case json::kind::double_: {
      // Integer text beyond int64 arrives as a double; below zero it rounds
      // to -2^63 at the edge, and an in-range -2^63 would be an int64.
      const double d = v.get_double();
      // Both branches fail; only the message differs. 1e19 is whole and above 2^63, so it is out
      // of range, while 1.5, and 80.0 too, count as not an integer.
      if (std::isfinite(d) && std::trunc(d) == d && (d >= 0x1p63 || d <= -0x1p63)) {
        return fail(errorf("json: %s: integer out of range", path));
      }
      return fail(errorf("json: %s: number is not an integer", path));
    }
    default:
      return fail(typeError(path, "an integer", v));
  }
}

// Null empties the list here, where the readers of single values leave the field alone. The list
// is built aside and moved in at the end, so a bad element leaves `out` untouched.
Status readPeers(const json::value& v, const std::string& path, std::vector<std::string>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return fail(typeError(path, "an array", v));
  std::vector<std::string> peers;
  for (std::size_t i = 0; i < v.get_array().size(); ++i) {
    // Fresh for each element: a null one becomes an empty string, and the later peers keep their
    // index.
    std::string peer;
    if (auto ok = readString(v.get_array()[i], path + "[" + std::to_string(i) + "]", peer); !ok) return ok;
    peers.push_back(std::move(peer));
  }
  out = std::move(peers);
  return {};
}

Status readProfile(const json::value& v, const std::string& path, Profile& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return fail(typeError(path, "an object", v));
  for (const auto& member : v.get_object()) {
    const std::string_view key(member.key().data(), member.key().size());
    const json::value& value = member.value();
    // Stays a success for an unknown key, which is thus passed over. Keys match in any ASCII case
    // and each match overwrites the field, so with "port": 1 followed by "Port": 2 the port is 2.
    Status ok;
    if (equalFoldAscii(key, "name")) {
      ok = readString(value, path + ".name", out.Name);
    } else if (equalFoldAscii(key, "host")) {
      ok = readString(value, path + ".host", out.Host);
    } else if (equalFoldAscii(key, "port")) {
      ok = readInt64(value, path + ".port", out.Port);
    } else if (equalFoldAscii(key, "peers")) {
      ok = readPeers(value, path + ".peers", out.Peers);
    }
    if (!ok) return ok;
  }
  return {};
}

Status readProfiles(const json::value& v, std::vector<Profile>& out) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return fail(typeError("profiles", "an array", v));
  std::vector<Profile> profiles;
  for (std::size_t i = 0; i < v.get_array().size(); ++i) {
    // A null element still adds a profile, with default values, so the later ones keep their
    // index.
    Profile p;
    if (auto ok = readProfile(v.get_array()[i], "profiles[" + std::to_string(i) + "]", p); !ok) return ok;
    profiles.push_back(std::move(p));
  }
  out = std::move(profiles);
  return {};
}

Status readBool(const json::value& v, const std::string& path, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return fail(typeError(path, "a boolean", v));
  out = v.get_bool();
  return {};
}

// Each switch by its JSON name, in the order they are written.
struct SettingField {
  std::string_view key;
  bool Settings::*field;
};
// Both readSettings and encodeStore walk this table, so a row added here is written and read
// without further code.
constexpr SettingField kSettingFields[] = {
    {"allow_lan", &Settings::AllowLan},
    {"minimize_to_tray", &Settings::MinimizeToTray},
    {"start_at_logon", &Settings::StartAtLogon},
    {"connect_at_start", &Settings::ConnectAtStart},
};

// Null or absent switches keep their defaults.
Status readSettings(const json::value& v, Settings& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return fail(typeError("settings", "an object", v));
  for (const auto& member : v.get_object()) {
    const std::string_view key(member.key().data(), member.key().size());
    for (const auto& f : kSettingFields) {
      if (!equalFoldAscii(key, f.key)) continue;
      // The path uses the table's spelling: "Allow_LAN": 1 is reported as settings.allow_lan.
      if (auto ok = readBool(member.value(), "settings." + std::string(f.key), out.*f.field); !ok) return ok;
    }
  }
  return {};
}

Result<Store> decode(std::string_view text) {
  json::parse_options options;
  options.max_depth = 1000;  // unknown members may nest; they are skipped
  json::stream_parser parser({}, options);
  boost::system::error_code ec;
  const std::size_t used = parser.write(text.data(), text.size(), ec);
  // write accepts text that could still go on, so it takes finish to refuse an empty or cut-off
  // document. The offset reported is then the full length, as write has consumed everything.
  if (!ec) parser.finish(ec);
  if (ec) return fail(errorf("json: %s (offset %d)", ec.message(), used));
  const json::value document = parser.release();

  Store store;
  // An empty store, as null stands for defaults further down too.
  if (document.is_null()) return store;
  if (!document.is_object()) return fail(typeError("store", "an object", document));
  for (const auto& member : document.get_object()) {
    const std::string_view key(member.key().data(), member.key().size());
    Status ok;
    if (equalFoldAscii(key, "seed")) {
      ok = readString(member.value(), "seed", store.Seed);
    } else if (equalFoldAscii(key, "selected")) {
      ok = readInt64(member.value(), "selected", store.Selected);
    } else if (equalFoldAscii(key, "profiles")) {
      ok = readProfiles(member.value(), store.Profiles);
    } else if (equalFoldAscii(key, "settings")) {
      ok = readSettings(member.value(), store.Options);
    }
    if (!ok) return fail(ok.error());
  }
  return store;
}

// Invalid UTF-8 must not reach the output: the serializer would pass it through, and the parser in
// decode would then refuse the whole text.
json::string text(std::string_view s) { return json::string(repairUtf8(s)); }

}  // namespace

Result<std::string> encodeStore(const Store& store) {
  // Building the tree allocates memory and may throw; callers get an error instead.
  try {
    json::array profiles;
    profiles.reserve(store.Profiles.size());
    for (const auto& p : store.Profiles) {
      json::array peers;
      peers.reserve(p.Peers.size());
      for (const auto& peer : p.Peers) peers.emplace_back(text(peer));
      json::object o;
      o.reserve(4);
      o.emplace("name", text(p.Name));
      o.emplace("host", text(p.Host));
      o.emplace("port", p.Port);
      o.emplace("peers", std::move(peers));
      profiles.emplace_back(std::move(o));
    }
    json::object settings;
    settings.reserve(std::size(kSettingFields));
    for (const auto& f : kSettingFields) settings.emplace(f.key, store.Options.*f.field);
    // Boost.JSON keeps members in the order of insertion, so equal stores give equal text.
    json::object root;
    root.reserve(4);
    root.emplace("seed", text(store.Seed));
    root.emplace("selected", store.Selected);
    root.emplace("profiles", std::move(profiles));
    root.emplace("settings", std::move(settings));
    return json::serialize(root);
  } catch (const std::exception& e) {
    return fail(fromException(e));
  }
}

// Checks form and types alone: a port of 70000 fits an int64 and decodes.
Result<Store> decodeStore(std::string_view text) {
  try {
    return decode(text);
  } catch (const std::exception& e) {
    return fail(fromException(e));
  }
}

Result<Store> readStore(std::string_view text) {
  auto store = decodeStore(text);
  if (!store) return store;
  // Runs on the finished store, so it also sees the defaults of members that the text left out.
  if (auto ok = store->Validate(); !ok) return fail(ok.error());
  return store;
}

}  // namespace vardel::profile
