/*
 * Lets a scripted page drive and observe the real GTK window, and reports back on standard output
 * or in the answers to its requests. The start script wraps the test's own script and posts its
 * outcome as a request, which prints the result line and asks the shell to exit. Other requests
 * emit events, change or describe the window, and open file dialogs. Dialogs are answered from a
 * timer, which records what each one showed and then closes it with the path set beforehand, so
 * that path must be set before the timer fires.
 */
#include "shell/gtk_test_hooks.h"

#include "json/read.h"
#include "json/write.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "shell/gtk_glue.h"

namespace larkostra::shell {

// The window is kept as the address of the owner's pointer and read anew at each use, so it may be
// filled in after construction. That pointer variable must outlive this object.
GtkTestHooks::GtkTestHooks(std::string script, WindowShell& shell, GtkWindow* const& window)
    : script_(std::move(script)), shell_(shell), window_(&window) {}

// The script is pasted in as text, and the newline after it keeps a final // comment from
// swallowing the closing brace. JSON.stringify would drop an undefined value, so it is sent as
// null: "return 2" reports {"ok":true,"value":2}, and a script without a return reports
// "value":null.
std::string GtkTestHooks::start_script() const {
  return "(() => {\n"
         "const loaded = new Promise(r => addEventListener('load', () => r(), {once: true}));\n"
         "const run = async (loaded) => {\n" +
         script_ +
         "\n};\n"
         "const report = v => fetch('/__shell/test_result', {method: 'POST', body: "
         "JSON.stringify(v)});\n"
         "run(loaded).then(v => report({ok: true, value: v === undefined ? null : v}),\n"
         "  e => report({ok: false, error: String(e && e.stack || e)}));\n"
         "})();";
}

// The five early events go out before this returns. The 400 stream events follow from a second
// thread with at least 3 ms after each, so the stream lasts 1.2 seconds or more.
void GtkTestHooks::page_started() {
  for (int i = 0; i < 5; ++i) shell_.emit("test://early", std::to_string(i));
  std::thread([this] {
    for (int i = 0; i < 400; ++i) {
      shell_.emit("test://stream", std::to_string(i));
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  }).detach();
}

// True means the request was taken and is answered here or later from a callback; false leaves it
// unanswered for the caller.
bool GtkTestHooks::request(WebKitURISchemeRequest* req, const std::string& op,
                           const std::vector<std::uint8_t>& body) {
  auto read =
      read_json_text(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  // A body that does not parse becomes an empty object, so the lookups below fall back to their
  // defaults.
  nlohmann::json args = read ? std::move(read->value) : nlohmann::json::object();
  if (op == "test_result") {
    std::string line(body.begin(), body.end());
    std::printf("LARKOSTRA_TEST_RESULT %s\n", line.c_str());
    // Standard output is usually block-buffered when piped, so the flush lets a waiting reader see
    // the line at once.
    std::fflush(stdout);
    answer_json(req, "null");
    shell_.request_exit(0);
    return true;
  }
  if (op == "test_mark") {
    std::string line(body.begin(), body.end());
    std::printf("LARKOSTRA_TEST_MARK %s\n", line.c_str());
    std::fflush(stdout);
    // With "wait", the answer waits until the test has handled the mark (it
    // then creates that file), so the page stays as it was meanwhile.
    std::string wait = args.value("wait", std::string());
    if (wait.empty()) {
      answer_json(req, "null");
      return true;
    }
    struct Wait {
      WebKitURISchemeRequest* req;
      std::string file;
      gint64 until;
    };
    // Looks for the file every 50 ms for up to 60 seconds and answers true once it exists, false
    // on timeout. The request stays open meanwhile, and the last tick frees the Wait.
    g_timeout_add(
        50,
        [](gpointer p) -> gboolean {
          auto* w = static_cast<Wait*>(p);
          bool done = g_file_test(w->file.c_str(), G_FILE_TEST_EXISTS);
          if (!done && g_get_monotonic_time() < w->until) return G_SOURCE_CONTINUE;
          answer_json(w->req, done ? "true" : "false");
          delete w;
          return G_SOURCE_REMOVE;
        },
        new Wait{req, wait, g_get_monotonic_time() + 60 * G_USEC_PER_SEC});
    return true;
  }
  if (op == "test_emit") {
    // From another thread, as jobs emit.
    std::string name = args.value("name", std::string("test://event"));
    int count = args.value("count", 0);
    std::thread([this, name, count] {
      for (int i = 0; i < count; ++i) shell_.emit(name, std::to_string(i));
    }).detach();
    // Does not wait for the thread, so the page may get this answer before, between or after the
    // events.
    answer_json(req, "null");
    return true;
  }
  if (op == "test_resize") {
    gtk_window_resize(*window_, args.value("width", 1), args.value("height", 1));
    answer_json(req, "null");
    return true;
  }
  if (op == "test_window") {
    int w = 0, h = 0;
    gtk_window_get_size(*window_, &w, &h);
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(*window_));
    // There is no GdkWindow until the widget is realized; the state then counts as 0 and iconified
    // is false.
    auto state = gw ? gdk_window_get_state(gw) : GdkWindowState(0);
    GdkPixbuf* icon = gtk_window_get_icon(*window_);
    nlohmann::json j{
        {"width", w},
        {"icon", icon ? nlohmann::json{gdk_pixbuf_get_width(icon), gdk_pixbuf_get_height(icon)}
                      : nlohmann::json(nullptr)},
        {"height", h},
        {"maximized", gtk_window_is_maximized(*window_) != FALSE},
        {"iconified", (state & GDK_WINDOW_STATE_ICONIFIED) != 0},
        {"active", gtk_window_is_active(*window_) != FALSE}};
    answer_json(req, json_text::compact(j));
    return true;
  }
  if (op == "test_dialog_answer") {
    // The path the next dialogs choose; empty dismisses them.
    answer_ = args.value("path", std::string());
    answer_json(req, "null");
    return true;
  }
  if (op == "test_refused") {
    // The navigations refused so far, in order.
    answer_json(req, json_text::compact(nlohmann::json(refused_)));
    return true;
  }
  if (op == "test_dialogs") {
    std::string list = "[";
    // The entries are already JSON text, so they are joined by hand; encoding them again would
    // turn them into strings.
    for (const std::string& d : dialogs_) {
      if (list.size() > 1) list += ',';
      list += d;
    }
    answer_json(req, list + "]");
    return true;
  }
  if (op == "test_dialog") {
    // A dialog asked for as the application's commands ask, answered to the page.
    auto done = [this, req](std::optional<std::filesystem::path> p) {
      // The answer is passed through on_main because WebKit and GTK calls belong on the main
      // thread. A dismissed dialog gives null.
      on_main([req, p] { answer_json(req, p ? json_text::quoted(p->string()) : "null"); });
    };
    std::string kind = args.value("kind", std::string());
    FileFilter wav{"WAV", {"wav"}};
    std::filesystem::path folder = args.value("folder", std::string());
    if (kind == "open")
      shell_.open_file({wav, "", folder}, done);
    else if (kind == "save")
      shell_.save_file({wav, args.value("name", std::string()), "", folder}, done);
    else
      shell_.pick_folder({"", folder}, done);
    return true;
  }
  if (op == "test_present") {
    gtk_window_deiconify(*window_);
    gtk_window_present(*window_);
    answer_json(req, "null");
    return true;
  }
  return false;
}

void GtkTestHooks::answer_dialog(GtkFileChooserAction action) {
  struct Job {
    GtkTestHooks* self;
    GtkFileChooserAction action;
  };
  g_timeout_add(
      400,
      [](gpointer p) -> gboolean {
        // Takes ownership on entry; every path below removes the timer, so the job is freed
        // exactly once.
        std::unique_ptr<Job> job(static_cast<Job*>(p));
        GtkTestHooks* self = job->self;
        GtkWidget* shown = nullptr;
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l; l = l->next)
          if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
            shown = GTK_WIDGET(l->data);
        g_list_free(all);
        if (!shown) {
          self->dialogs_.push_back(R"({"error":"no dialog shown"})");
          return G_SOURCE_REMOVE;
        }
        auto* chooser = GTK_FILE_CHOOSER(shown);
        // These chooser getters return strings the caller must free, or null, which becomes empty
        // text. The title and filter name belong to GTK and are not freed.
        auto text = [](gchar* t) {
          std::string out = t ? t : "";
          g_free(t);
          return out;
        };
        GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
        nlohmann::json seen{
            {"title", gtk_window_get_title(GTK_WINDOW(shown))},
            {"folder", text(gtk_file_chooser_get_current_folder(chooser))},
            {"filter",
             filter && gtk_file_filter_get_name(filter) ? gtk_file_filter_get_name(filter) : ""},
            {"modal", gtk_window_get_modal(GTK_WINDOW(shown)) != FALSE},
            {"parentIsMain", gtk_window_get_transient_for(GTK_WINDOW(shown)) == *self->window_}};
        // GTK offers the typed name only for choosers in a save mode.
        if (job->action == GTK_FILE_CHOOSER_ACTION_SAVE)
          seen["name"] = text(gtk_file_chooser_get_current_name(chooser));
        self->dialogs_.push_back(json_text::compact(seen));
        if (self->answer_.empty()) {
          gtk_dialog_response(GTK_DIALOG(shown), GTK_RESPONSE_CANCEL);
          return G_SOURCE_REMOVE;
        }
        // A save dialog has no branch here: with a non-empty answer it is accepted with the folder
        // and name it already shows.
        if (job->action == GTK_FILE_CHOOSER_ACTION_OPEN) {
          gtk_file_chooser_set_filename(chooser, self->answer_.c_str());
        } else if (job->action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) {
          // Opens the parent first so the folder can be selected inside it: for /tmp/a/b it shows
          // /tmp/a and selects b.
          gchar* parent = g_path_get_dirname(self->answer_.c_str());
          gtk_file_chooser_set_current_folder(chooser, parent);
          g_free(parent);
          gtk_file_chooser_select_filename(chooser, self->answer_.c_str());
        }
        // The chooser loads the folder before the selection holds.
        g_object_ref(shown);
        // Accepts about 800 ms after answer_dialog was called. The extra reference keeps the
        // widget valid until then, even if the dialog is destroyed in between.
        g_timeout_add(
            400,
            [](gpointer w) -> gboolean {
              gtk_dialog_response(GTK_DIALOG(w), GTK_RESPONSE_ACCEPT);
              g_object_unref(w);
              return G_SOURCE_REMOVE;
            },
            shown);
        return G_SOURCE_REMOVE;
      },
      new Job{this, action});
}

}  // namespace larkostra::shell
