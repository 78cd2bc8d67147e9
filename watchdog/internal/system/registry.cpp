#include "internal/system/registry.h"

#include "internal/system/errors.h"
#include "windows/registry.h"

namespace watchdog::system {

namespace win = tolvane::win;

tolvane::Result<std::string> WindowsRegistry::GetStringValue(const ContextPtr&, const std::string& path,
                                                             const std::string& key) const {
  auto k = win::RegKey::open(win::Hive::LocalMachine, path, win::KEY_QUERY_VALUE | win::KEY_WOW64_64KEY);
  if (!k) return tolvane::fail(wrap("failed to open registry key for path " + path + ": ", k.error()));
  // The key closes when it goes out of scope; closing a directory descriptor does not fail in a way
  // that would change the result.
  auto value = k->query_value(key);
  if (!value) return tolvane::fail(wrap("failed to get string value for key " + key + ": ", value.error()));
  if (value->type != win::REG_SZ && value->type != win::REG_EXPAND_SZ) {
    return tolvane::fail(wrap("failed to get string value for key " + key + ": ",
                              tolvane::Error(tolvane::ErrorKind::InvalidData, "unexpected key value type")));
  }
  auto text = win::as_string(*value);
  if (!text) return tolvane::fail(wrap("failed to get string value for key " + key + ": ", text.error()));
  return *text;
}

}  // namespace watchdog::system
