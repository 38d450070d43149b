#include "startup.h"

#include "runtime/child.h"

#include "bridge/areas.h"
#include "events.h"
#include "mcp/mod.h"
#include "models/manifest.h"
#include "storage/paths.h"
#include "runtime/signals.h"
#include "runtime/thread.h"
#include "shell/headless_shell.h"
#include "clones/sample.h"
#include "clones/store.h"
#include "models/manager.h"
#include "library/store.h"
#include "music/engine.h"
#include "takes.h"
#include "voice/engine.h"

#include <cctype>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace larkostra {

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

std::optional<std::string> setup(bool mcp, App& app, const SetupOptions& opts) {
  std::error_code ec;
  auto data = app_data_dir(ec);
  if (!data) return io_text(ec);
  const auto settings_path = *data / "settings.json";
  const auto default_models = *data / "models";

  auto manager =
      load_model_manager(settings_path, default_models, on_models_status(app.shell_handle()),
                         on_models_location(app.shell_handle()));
  if (auto* e = std::get_if<PackError>(&manager)) {
    std::string name(error_name(*e));
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    return name;
  }
  app.manage(std::get<std::shared_ptr<ModelManager>>(std::move(manager)));

  data = app_data_dir(ec);
  if (!data) return io_text(ec);
  auto save_default = default_save_folder(*data);
  if (auto e = ensure_dir(*data)) return io_text(e);
  app.manage(std::make_shared<library::Library>(
      library::Library{data->string(), save_default.string(), (*data / "recordings").string()}));

  data = app_data_dir(ec);
  if (!data) return io_text(ec);
  auto takes_dir = *data / "cache" / "takes";
  if (auto e = ensure_dir(takes_dir)) return io_text(e);
  takes::remove_stale_takes(takes_dir, opts.clock());
  app.manage(std::make_shared<takes::Takes>(takes_dir.string()));

  data = app_data_dir(ec);
  if (!data) return io_text(ec);
  if (auto e = ensure_dir(*data / "voices")) return io_text(e);
  app.manage(std::make_shared<clones::Clones>(clones::Clones{(*data / "voices").string()}));

  app.manage(std::make_shared<clones::PendingSample>());

  auto music_program = sidecar_path("larkostra-music", ec);
  if (!music_program) return io_text(ec);
  app.manage(std::make_shared<music::MusicEngine>(*music_program));

  auto voice = voice::VoiceEngine::create(ec);
  if (!voice) return io_text(ec);
  app.manage(voice);

  if (mcp) {
    // No Dock icon or menu bar to hide on this platform.
    int rc = runtime::run_thread(2u << 20, true, [&app] { mcp::mcp_thread_main(app); });
    if (rc != 0) runtime::fatal(std::string("failed to spawn thread") + ": " + std::strerror(rc));
  }
  return std::nullopt;
}

int start_app(int argc, const char* const* argv, const shell::WindowShellFactory& window_shell) {
  runtime::prepare_process();
  const bool mcp = mcp_mode(argc, argv);
  if (const char* file = std::getenv(kCatalogEnv); file && *file)
    if (auto err = use_catalog_file(file))
      runtime::fatal("Failed to setup app: model catalog " + *err);

  AppContext context;
  int rc = runtime::run_thread(8u << 20, false, [&context] { context = AppContext{}; });
  if (rc != 0)
    runtime::fatal(std::string("unable to create thread with 8MiB stack") + ": " +
                   std::strerror(rc));
  if (mcp) context.windows.clear();

  if (context.windows.empty()) {
    auto shell = std::make_shared<shell::HeadlessShell>();
    // The application lives until the process ends.
    auto* runtime = new runtime::Runtime();
    auto* app = new App(shell, *runtime);
    if (auto err = setup(mcp, *app))
      runtime::fatal("Failed to setup app: error encountered during setup hook: " + *err);
    return shell->wait_for_exit();
  }

  if (!window_shell)
    runtime::fatal(
        "Failed to setup app: the desktop window is not part of this build "
        "(start with the argument mcp)");
  auto built = window_shell();
  if (auto* e = std::get_if<std::string>(&built))
    runtime::fatal("Failed to build the application: " + *e);
  auto shell = std::get<std::shared_ptr<shell::WindowShell>>(std::move(built));
  auto* runtime = new runtime::Runtime();
  auto* app = new App(shell, *runtime);
  shell->serve(*app, std::make_shared<const bridge::CommandTable>(bridge::command_table()));
  // The window exists before setup, and its page is served only once the loop
  // runs: no command arrives before setup has finished.
  if (auto err = shell->open_main_window()) runtime::fatal("Failed to setup app: " + *err);
  if (auto err = setup(mcp, *app))
    runtime::fatal("Failed to setup app: error encountered during setup hook: " + *err);
  return shell->run();
}

}  // namespace larkostra
