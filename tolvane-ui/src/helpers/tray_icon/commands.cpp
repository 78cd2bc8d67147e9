/*
 * Turns the page's icon type into a TrayIconType, and that into the path of the matching custom
 * icon file. A malformed type goes back to the caller as an error, while a failure to build the
 * path is logged here and becomes nullopt.
 */
#include "src/helpers/tray_icon/commands.h"

#include "base/env.h"
#include "base/strings.h"
#include "src/utils/known_paths.h"
#include "tracing/tracing.h"

namespace tolvane::helpers::tray_icon {
namespace {

constexpr auto kTarget = kCommandsTarget;

// The match is case-sensitive: "Dark" is accepted, but "dark", the form file_word returns, is not.
Result<TrayIconType> variant_named(std::string_view name) {
  if (name == "Light") return TrayIconType::Light;
  if (name == "Dark") return TrayIconType::Dark;
  return fail(ErrorKind::InvalidInput,
              "unknown variant `" + std::string(name) + "`, expected `Light` or `Dark`");
}

}  // namespace

std::string_view file_word(TrayIconType type) {
  return type == TrayIconType::Dark ? "dark" : "light";
}

Result<TrayIconType> parse_tray_icon_type(const nlohmann::ordered_json& value) {
  if (value.is_string()) return variant_named(value.get_ref<const std::string&>());
  if (value.is_object()) {
    // Checked before begin() is dereferenced, which an empty object would not allow. {"Dark":
    // null} yields Dark, while {"Dark": 1} is refused further down.
    if (value.size() != 1) return fail(ErrorKind::InvalidInput, "expected an object with exactly one key");
    auto it = value.begin();
    ASSIGN_OR_RETURN(TrayIconType type, variant_named(it.key()));
    if (!it.value().is_null())
      return fail(ErrorKind::InvalidInput, "expected null for the unit variant `" + it.key() + "`");
    return type;
  }
  return fail(ErrorKind::InvalidInput,
              std::string("expected a string or an object, found ") + value.type_name());
}

std::optional<std::string> get_tray_icon_path(TrayIconType type) {
  auto folder = utils::tray_icons_dir();
  if (!folder) {
    TLOG_ERROR(kTarget, "Failed to get tray icon dir: {}", folder.error());
    return std::nullopt;
  }
  // custom_image in lifecycle.cpp builds the same name separately; change both together, or the
  // page is told of a file the tray does not load.
  auto path = *folder / ("notification_" + std::string(file_word(type)) + ".png");
  std::string text = path.string();
  if (!is_valid_utf8(text)) {
    TLOG_ERROR(kTarget, "Failed to convert tray icon path to string: {}", quoted_debug(text));
    return std::nullopt;
  }
  return text;
}

}  // namespace tolvane::helpers::tray_icon
