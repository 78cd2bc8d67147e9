/*
 * Builds the application's configuration from compiled-in constants and hands it to the start of
 * the program. app_context_or_exit calls build_on_config_thread, which runs a build function, by
 * default build_app_context, on a thread with a chosen stack size and then validates the value. A
 * failure changes form on its way out: an exception inside the build, text in the ThreadJob across
 * the thread boundary, a failed Result for the caller, and finally a line on standard error with
 * an exit code.
 */
#include "src/bundle/app_context.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "src/bundle/asset_table.h"
#include "src/bundle/assets.h"
#include "src/bundle/permissions.h"

namespace tolvane::ui {

namespace {

constexpr uint32_t kWindowIconSize = 256;

// "major.minor.patch", each a decimal number without sign.
void check_semantic_version(std::string_view text) {
  // Counts the dots passed, not the numbers: "2.6.13" ends with parts at 2 and digits at 2, for
  // the "13".
  int parts = 0;
  size_t digits = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.' && digits > 0) {
      // A dot counts only after a digit, so ".1.2" and "1..2" throw at the misplaced dot.
      ++parts;
      digits = 0;
    } else {
      throw std::logic_error("the version \"" + std::string(text) + "\" is not a semantic version");
    }
  }
  // Catches what the loop lets through: "2.6" ends with one dot, "2.6." with no digit after the
  // last dot, and empty text with neither.
  if (parts != 2 || digits == 0)
    throw std::logic_error("the version \"" + std::string(text) + "\" is not a semantic version");
}

webapp::WindowConfig main_window() {
  webapp::WindowConfig w;
  // The capability in permissions.cpp names its window by the same text, "main"; the two have to
  // stay equal for the grant to refer to this window.
  w.label = std::string(kMainWindowLabel);
  w.url = "index.html";
  w.title = std::string(kAppName);
  w.width = 800;
  w.height = 600;
  w.center = false;
  w.create_at_start = true;
  w.visible = false;  // shown first by a tray click or a reminder
  w.transparent = true;
  // The page draws its panel 30 pixels inside the window, with corners of 5 (its ".windows-margin" and
  // ".tray-container-wrapper"); the shadow fills the margin.
  w.transparent_margin = 30;
  w.corner_radius = 5;
  w.decorations = false;
  w.shadow = false;
  w.resizable = false;
  w.maximizable = true;
  w.minimizable = true;
  w.closable = true;
  w.fullscreen = false;
  w.maximized = false;
  w.focus = true;
  w.focusable = true;
  w.always_on_top = false;
  w.always_on_bottom = false;
  w.skip_taskbar = false;
  w.visible_on_all_workspaces = false;
  w.content_protected = false;
  w.drag_drop = true;
  w.zoom_hotkeys = false;
  w.incognito = false;
  return w;
}

// Shared by the two threads without a lock: the starter fills it before the thread exists and
// reads it again after the join. An empty `value` marks failure, since `error` may be empty text
// even then.
struct ThreadJob {
  const std::function<webapp::AppConfig()>* build;
  std::optional<webapp::AppConfig> value;
  std::string error;
};

// Thread entry point. An exception that left it would terminate the process, so each one is turned
// into text here.
void* run_job(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  pthread_setname_np(pthread_self(), std::string(kConfigThreadName).c_str());
  try {
    job->value = (*job->build)();
  } catch (const std::bad_alloc&) {
    // This handler has to stand before the one for std::exception, from which bad_alloc derives;
    // otherwise exhausted memory would be reported as an ordinary build error.
    std::abort();  // memory exhausted: as on every allocation failure of the program
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown error";
  }
  return nullptr;
}

}  // namespace

webapp::AppConfig build_app_context() {
  check_semantic_version(kAppVersion);

  webapp::AppConfig config;
  config.identity.identifier = std::string(kAppIdentifier);
  config.windows.push_back(main_window());
  // The lambda keeps its own copy of the table, which is just a view, so no file bytes are copied
  // here and files are decompressed when requested.
  config.assets = [table = AssetTable::embedded()](std::string_view path) {
    return table.resolve_asset_request(path);
  };
  config.identity.product_name = std::string(kAppName);
  config.identity.version = std::string(kAppVersion);
  config.identity.authors = "you";
  config.identity.description = "A desktop application";
  config.capabilities.push_back(main_window_capability());

  auto icon = embedded_window_icon_rgba();
  // 256 * 256 * 4 = 262144 bytes. Checked before the image is made, so that its stated width and
  // height match its pixels.
  if (icon.size() != size_t{kWindowIconSize} * kWindowIconSize * 4)
    throw std::logic_error("the embedded window icon is not 256 x 256 RGBA");
  config.default_window_icon =
      webapp::RgbaImage{kWindowIconSize, kWindowIconSize, {icon.begin(), icon.end()}};
  return config;
}

Result<webapp::AppConfig> build_on_config_thread(const std::function<webapp::AppConfig()>& build,
                                                 size_t stack_size) {
  // Lives on this function's stack and points to `build`; both stay valid for the thread because
  // no path returns between its creation and the join.
  ThreadJob job{&build, std::nullopt, {}};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return fail(ErrorKind::Unavailable, std::string(kConfigThreadError));
  pthread_t thread;
  // A refused stack size short-circuits the condition, so no thread is started with a different
  // stack.
  bool created = pthread_attr_setstacksize(&attr, stack_size) == 0 &&
                 pthread_create(&thread, &attr, &run_job, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!created) return fail(ErrorKind::Unavailable, std::string(kConfigThreadError));
  // Waits for the thread to finish, which also makes its writes to `job` visible here.
  pthread_join(thread, nullptr);

  const std::string prefix = "building the application context failed: ";
  if (!job.value) return fail(ErrorKind::Internal, prefix + job.error);
  // Validation runs on the calling thread, after the build thread has ended.
  if (auto valid = webapp::validate(*job.value); !valid)
    return fail(ErrorKind::Internal, prefix + valid.error().message());
  return std::move(*job.value);
}

webapp::AppConfig app_context_or_exit(const std::function<webapp::AppConfig()>& build, size_t stack_size) {
  auto config = build_on_config_thread(build, stack_size);
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().chain().c_str());
    std::fflush(stderr);
    // _exit runs no exit handlers or static destructors and does not flush stdio, hence the
    // explicit flush before it.
    _exit(101);
  }
  return std::move(*config);
}

}  // namespace tolvane::ui
