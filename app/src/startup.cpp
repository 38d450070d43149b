/*
 * Brings the process up: it picks window or headless mode from the arguments, builds the shell and
 * an App on it, lets setup register the shared states, and then blocks until there is an exit
 * status. An empty window list, which mcp mode produces, selects the headless path. Both paths
 * finish setup before they wait, and treat its error as fatal. In window mode the shell is given
 * the app and its command table before the window is opened.
 */
#include "startup.h"

#include "runtime/child.h"

#include "bridge/areas.h"
#include "clones/sample.h"
#include "clones/store.h"
#include "events.h"
#include "library/store.h"
#include "mcp/mod.h"
#include "models/manager.h"
#include "models/manifest.h"
#include "music/engine.h"
#include "runtime/signals.h"
#include "runtime/thread.h"
#include "shell/headless_shell.h"
#include "storage/files.h"
#include "storage/paths.h"
#include "takes.h"
#include "voice/engine.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace larkostra {

// The count is checked first, so a start without arguments never reads argv[1]; "mcp" in a later
// position does not select the mode.
bool mcp_mode(int argc, const char* const* argv) {
  return argc > 1 && std::string_view(argv[1]) == "mcp";
}

namespace {

std::string io_text(std::error_code ec) {
  return ec.message();
}

// What the shell is built from: the windows to open (the embedded web files and the
// security policy join it with the window).
struct AppContext {
  std::vector<std::string> windows{"main"};
};

}  // namespace

// Each failure returns at once and undoes nothing: folders already made and states already
// registered stay, which suits a caller that ends the process on error.
Result<Unit, std::string> setup(bool mcp, App& app, const SetupOptions& opts) {
  auto data = app_data_dir();
  if (!data) return err(io_text(data.error()));
  const auto settings_path = *data / "settings.json";
  const auto default_models = *data / "models";

  // Both callbacks are built from the app's shell handle, so the App must already have its shell
  // when setup runs.
  auto manager =
      load_model_manager(settings_path, default_models, on_models_status(app.shell_handle()),
                         on_models_location(app.shell_handle()));
  if (!manager) {
    // The error's name becomes the message with its first letter in upper case, so "abc" would
    // read "Abc". The cast to unsigned char keeps toupper defined for negative char values.
    std::string name(error_name(manager.error()));
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    return err(name);
  }
  app.manage(std::move(*manager));

  data = app_data_dir();
  if (!data) return err(io_text(data.error()));
  auto save_default = default_save_folder(*data);
  if (auto made = storage::create_dirs(data->string()); !made) return err(io_text(made.error()));
  // Kept as a local value because the start of the takes folder below needs it too; the registered
  // state is a copy.
  const library::Library lib{data->string(), save_default.string(),
                             (*data / "recordings").string()};
  app.manage(std::make_shared<library::Library>(lib));

  data = app_data_dir();
  if (!data) return err(io_text(data.error()));
  auto takes_dir = *data / "cache" / "takes";
  if (auto made = storage::create_dirs(takes_dir.string()); !made)
    return err(io_text(made.error()));
  // The owner lock first: from here on no other start takes this process's
  // takes for an ended one's.
  takes::TakesOwner owner = takes::start_takes_folder(takes_dir.string(), opts.clock(), lib);
  app.manage(std::make_shared<takes::Takes>(takes_dir.string(), std::move(owner)));

  data = app_data_dir();
  if (!data) return err(io_text(data.error()));
  if (auto made = storage::create_dirs((*data / "voices").string()); !made)
    return err(io_text(made.error()));
  app.manage(std::make_shared<clones::Clones>(clones::Clones{(*data / "voices").string()}));

  app.manage(std::make_shared<clones::PendingSample>());

  auto music_program = sidecar_path("larkostra-music");
  if (!music_program) return err(io_text(music_program.error()));
  app.manage(std::make_shared<music::MusicEngine>(*music_program));

  auto voice = voice::VoiceEngine::create();
  if (!voice) return err(io_text(voice.error()));
  app.manage(*voice);

  // Last on purpose: the thread works on the app, so the states above are registered before it
  // starts. A failed start ends the process here instead of returning an error.
  if (mcp) {
    // No Dock icon or menu bar to hide on this platform.
    int rc = runtime::run_thread(2u << 20, true, [&app] { mcp::mcp_thread_main(app); });
    if (rc != 0) runtime::fatal(std::string("failed to spawn thread") + ": " + std::strerror(rc));
  }
  return ok();
}

int start_app(int argc, const char* const* argv, const shell::WindowShellFactory& window_shell) {
  runtime::prepare_process();
  const bool mcp = mcp_mode(argc, argv);
  // An unset or empty variable changes nothing. The catalog is switched before setup loads the
  // model manager.
  if (const char* file = std::getenv(kCatalogEnv); file && *file)
    if (auto used = use_catalog_file(file); !used)
      runtime::fatal("Failed to setup app: model catalog " + used.error());

  AppContext context;
  // The thread fills a local of this function through a reference, so it must be done before the
  // window list is used below.
  int rc = runtime::run_thread(8u << 20, false, [&context] { context = AppContext{}; });
  if (rc != 0)
    runtime::fatal(std::string("unable to create thread with 8MiB stack") + ": " +
                   std::strerror(rc));
  if (mcp) context.windows.clear();

  if (context.windows.empty()) {
    // The concrete type is kept because wait_for_exit is not part of the Shell interface.
    auto shell = std::make_shared<shell::HeadlessShell>();
    // The application lives until the process ends.
    auto* runtime = new runtime::Runtime();
    auto* app = new App(shell, *runtime);
    if (auto done = setup(mcp, *app); !done)
      runtime::fatal("Failed to setup app: error encountered during setup hook: " + done.error());
    return shell->wait_for_exit();
  }

  // Calling an empty std::function would throw, so a missing factory is reported before the call.
  if (!window_shell)
    runtime::fatal(
        "Failed to setup app: the desktop window is not part of this build "
        "(start with the argument mcp)");
  auto built = window_shell();
  // The lines after this check use the result directly, so they rely on fatal not returning; the
  // same holds for the other fatal checks.
  if (!built) runtime::fatal("Failed to build the application: " + built.error());
  auto shell = std::move(*built);
  auto* runtime = new runtime::Runtime();
  auto* app = new App(shell, *runtime);
  shell->serve(*app, std::make_shared<const bridge::CommandTable>(bridge::command_table()));
  // The window exists before setup, and its page is served only once the loop
  // runs: no command arrives before setup has finished.
  if (auto opened = shell->open_main_window(); !opened)
    runtime::fatal("Failed to setup app: " + opened.error());
  if (auto done = setup(mcp, *app); !done)
    runtime::fatal("Failed to setup app: error encountered during setup hook: " + done.error());
  return shell->run();
}

}  // namespace larkostra
