/*
 * Reads one string value from the local machine hive: open the key, query the value, check its
 * type, convert it. The first failing step ends the read, and the detail attached to the error
 * tells a key that would not open from a value that could not be used.
 */
#include "internal/system/registry.h"

#include "windows/registry.h"

namespace watchdog::system {

namespace win = tolvane::win;
using tolvane::Error;

namespace {

// The cause is stored twice: wrapped, for matching on the error itself, and inside the detail, for
// callers that look up the struct.
Error open_key_error(const std::string& path, const Error& err) {
  return Error::wrap("failed to open registry key for path " + path + ": ", err)
      .with_detail(RegistryOpenKeyError{path, err});
}

Error get_value_error(const std::string& key, const Error& err) {
  return Error::wrap("failed to get string value for key " + key + ": ", err)
      .with_detail(RegistryKeyGetStringValueError{key, err});
}

}  // namespace

tolvane::Result<std::string> WindowsRegistry::GetStringValue(const ContextPtr&, const std::string& path,
                                                             const std::string& key) const {
  auto k = win::RegKey::open(win::Hive::LocalMachine, path, win::KEY_QUERY_VALUE | win::KEY_WOW64_64KEY);
  if (!k) return tolvane::fail(open_key_error(path, k.error()));
  // The key closes when it goes out of scope: closing a folder descriptor reports no failure to warn of.
  auto value = k->query_value(key);
  if (!value) return tolvane::fail(get_value_error(key, value.error()));
  // Checked before the conversion, so a number or binary value is refused as InvalidData instead
  // of being read as text.
  if (value->type != win::REG_SZ && value->type != win::REG_EXPAND_SZ)
    return tolvane::fail(
        get_value_error(key, Error(tolvane::ErrorKind::InvalidData, "unexpected key value type")));
  auto text = win::as_string(*value);
  if (!text) return tolvane::fail(get_value_error(key, text.error()));
  return *text;
}

}  // namespace watchdog::system
