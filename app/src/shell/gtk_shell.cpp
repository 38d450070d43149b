/*
 * Runs the application's window: a GTK toplevel around one WebKit view whose files, commands and
 * window operations travel over a custom URI scheme. Requests enter at on_request, which serves an
 * embedded asset or reads the body for the command table or a window operation; finish sends the
 * answer and releases the reference taken on entry. Events go the other way: emit queues them
 * under a mutex, and the main thread delivers them once the page has reported ready. Dialogs, exit
 * requests and command replies are moved to the main thread first. Commands are refused until
 * serve has run, and run needs an open window.
 */
#include "shell/gtk_shell.h"

#include "app.h"
#include "bridge/command.h"
#include "json/write.h"
#include "shell/assets.h"
#include "shell/config.h"
#include "shell/gtk_glue.h"
#include "shell/gtk_test_hooks.h"
#include "storage/files.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace larkostra::shell {

namespace {

// Signal handlers, idle callbacks and the URI scheme hold this object as a bare pointer, so it
// must outlive the main loop and whatever is still queued to it.
class GtkShell final : public WindowShell {
 public:
  // An empty script means no hooks: test_ stays null, and the places that change behaviour for
  // tests check it. window_ is still null when the hooks are built.
  explicit GtkShell(std::string test_script)
      : test_(test_script.empty()
                  ? nullptr
                  : std::make_unique<GtkTestHooks>(std::move(test_script), *this, window_)) {
    // Copies the views, not the characters, so the embedded hash strings must stay in place. The
    // policy is built once and reused for each HTML answer.
    hashes_.assign(embedded_script_hashes().begin(), embedded_script_hashes().end());
    policy_ = security_policy(hashes_);
  }

  // --- Shell ------------------------------------------------------------------

  void emit(std::string_view name, std::string payload_json) override {
    // May be called from any thread. Three events emitted before the loop turns add three entries
    // but one idle callback, because drain_scheduled_ stays set until drain_events takes the
    // batch.
    std::lock_guard lk(mu_);
    incoming_.push_back({std::string(name), std::move(payload_json)});
    if (drain_scheduled_) return;
    drain_scheduled_ = true;
    // The queue, not the loop's source order, keeps the events in emission order.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          static_cast<GtkShell*>(p)->drain_events();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }

  void open_file(OpenFileDialog d, DialogAnswer answer) override {
    // on_main stores the lambda in a std::function, so everything captured here must be copyable.
    // The answer is called later, on the main thread.
    on_main([this, d = std::move(d), answer = std::move(answer)]() mutable {
      choose(GTK_FILE_CHOOSER_ACTION_OPEN, d.title.empty() ? "Open" : d.title, d.filter,
             d.start_folder, {}, std::move(answer));
    });
  }
  void save_file(SaveFileDialog d, DialogAnswer answer) override {
    on_main([this, d = std::move(d), answer = std::move(answer)]() mutable {
      choose(GTK_FILE_CHOOSER_ACTION_SAVE, d.title.empty() ? "Save" : d.title, d.filter,
             d.start_folder, d.suggested_name, std::move(answer));
    });
  }
  void pick_folder(FolderDialog d, DialogAnswer answer) override {
    on_main([this, d = std::move(d), answer = std::move(answer)]() mutable {
      choose(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, d.title.empty() ? "Choose a folder" : d.title,
             std::nullopt, d.start_folder, {}, std::move(answer));
    });
  }

  bool open_path(const std::filesystem::path& path) override {
    GError* err = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
    // The && skips the launch when the conversion failed, so err is set by at most one of the two
    // calls.
    bool ok = uri && g_app_info_launch_default_for_uri(uri, nullptr, &err);
    if (err) g_error_free(err);
    g_free(uri);
    return ok;
  }

  void request_exit(int status) override {
    // exit_status_ has no lock, so it is written on the main thread. The first status wins:
    // requests for 3 and then 0 exit with 3.
    on_main([this, status] {
      if (!exit_status_) exit_status_ = status;
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

  std::string version() const override { return LARKOSTRA_VERSION; }

  // --- WindowShell ------------------------------------------------------------

  void serve(App& app, std::shared_ptr<const bridge::CommandTable> table) override {
    // The App is borrowed and must outlive the shell's use of it, while the table is shared. Until
    // both are set, command answers 503.
    app_ = &app;
    table_ = std::move(table);
  }

  Result<Unit, std::string> open_main_window() override {
    WebKitWebContext* ctx = webkit_web_context_new();
    // Registered before the view loads its first address, which already uses this scheme. The
    // string_view is copied into a std::string because the C function needs a terminated string.
    webkit_web_context_register_uri_scheme(
        ctx, std::string(asset_scheme).c_str(),
        [](WebKitURISchemeRequest* req, gpointer self) {
          static_cast<GtkShell*>(self)->on_request(req);
        },
        this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
    // WebKit offers getUserMedia to secure origins, so the page's own scheme has to count as one
    // for recording to work.
    webkit_security_manager_register_uri_scheme_as_secure(security,
                                                          std::string(asset_scheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                std::string(asset_scheme).c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    add_start_script(content, document_start_script());
    if (test_) add_start_script(content, test_->start_script());

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_webaudio(settings, TRUE);
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // Drawn without the GPU path: its first frame can come tens of seconds late,
    // or never, on a loaded machine or a software GL driver, and the window then
    // stays blank while the page behind it has long started.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, test_ != nullptr);
    // Test machines have no sound card: WebKit's own capture devices stand in.
    webkit_settings_set_enable_mock_capture_devices(settings, test_ != nullptr);

    // The page plays the recordings it reads from the application after an
    // answer has come, often past the click's activation window.
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    // The context, content manager and website policies can be given only while the view is
    // constructed, hence g_object_new with properties. The view takes its own references, so ours
    // are dropped just below.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx,
                                         "user-content-manager", content, "settings", settings,
                                         "website-policies", policies, nullptr));
    g_object_unref(policies);
    g_object_unref(content);
    g_object_unref(settings);
    g_object_unref(ctx);  // the view keeps it

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, std::string(main_window.title).c_str());
    gtk_window_set_default_size(window_, main_window.width, main_window.height);
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(window_, TRUE);
    set_icon();
    // An empty, hidden title bar: client-side decorations (frame, shadow, resize
    // edges) with no system bar, the page draws its own.
    GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    // Keeps the gtk_widget_show_all call further down from making the bar visible.
    gtk_widget_set_no_show_all(bar, TRUE);
    gtk_window_set_titlebar(window_, bar);
    // Geometry hints would count the decoration's border; the view's own request
    // gives the page exactly its minimum.
    gtk_widget_set_size_request(GTK_WIDGET(view_), main_window.min_width, main_window.min_height);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

    connect(
        window_, "destroy",
        +[](GtkWidget*, gpointer self) {
          auto* s = static_cast<GtkShell*>(self);
          // GTK is destroying both widgets, so the pointers are cleared before anything else can
          // use them; deliver, shell_request and run check for null. Closing the window also ends
          // the loop, and the status is then 0 unless request_exit set another.
          s->window_ = nullptr;
          s->view_ = nullptr;
          if (gtk_main_level() > 0) gtk_main_quit();
        },
        this);
    // Connected before the load starts, so that page_started sees the first document and the
    // navigation policy applies to it too.
    connect_view_signals();

    webkit_web_view_load_uri(view_, std::string(start_url).c_str());
    gtk_widget_show_all(GTK_WIDGET(window_));
    gtk_window_present(window_);
    return ok();
  }

  int run() override {
    // gtk_main would wait for a quit that no window could cause, so a shell whose window was never
    // opened or is already gone returns at once.
    if (window_) gtk_main();
    return exit_status_.value_or(0);
  }

 private:
  // The payload is JSON text and goes into the script as it is; the name is plain text and is
  // quoted on delivery.
  struct Event {
    std::string name, payload;
  };

  // The window's icon is the page's own 32 x 32 icon.
  void set_icon() {
    const EmbeddedAsset* a = find_asset(embedded_assets(), "/favicon.ico");
    // find_asset falls back to index.html for an unknown path, so the entry's own path has to be
    // compared, or the page's HTML would be read as an icon.
    if (!a || a->path != "/favicon.ico") return;
    auto bytes = decode_asset(*a);
    if (!bytes) return;
    // An icon file whose first image is a PNG is read as that PNG (not every
    // pixbuf loader reads PNG images inside icon files).
    const std::uint8_t* data = bytes->data();
    std::size_t size = bytes->size();
    // Reads four bytes as a little-endian number: 22, 0, 0, 0 gives 22. The caller must make sure
    // that at + 3 lies within the data.
    auto u32 = [&](std::size_t at) {
      return std::uint32_t(data[at]) | std::uint32_t(data[at + 1]) << 8 |
             std::uint32_t(data[at + 2]) << 16 | std::uint32_t(data[at + 3]) << 24;
    };
    // An icon file opens with a 6-byte header, whose type field at byte 2 is 1, and 16-byte
    // entries follow; 6 + 16 = 22 bytes are needed to read the first entry. Its length and offset
    // fields sit 8 and 12 bytes in, at bytes 14 and 18.
    if (size >= 22 && data[2] == 1 && data[3] == 0) {
      std::uint32_t length = u32(6 + 8), offset = u32(6 + 12);
      static constexpr std::uint8_t png[] = {0x89, 'P', 'N', 'G'};
      // The offset is compared first so that size - offset cannot wrap. With 1000 bytes and offset
      // 22, a length up to 978 passes; at least 4 are needed for the signature comparison.
      if (offset < size && length <= size - offset && length >= 4 &&
          std::equal(png, png + 4, data + offset)) {
        data += offset;
        size = length;
      }
    }
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, data, size, nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      // The pixbuf belongs to the loader and is complete only after the close. The window takes
      // its own reference, so the loader can be released afterwards.
      if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader))
        gtk_window_set_icon(window_, icon);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }

  static void add_start_script(WebKitUserContentManager* content, const std::string& source) {
    WebKitUserScript* s =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, s);
    webkit_user_script_unref(s);
  }

  void connect_view_signals() {
    connect(
        view_, "decide-policy",
        +[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
            gpointer self) -> gboolean {
          // Links that ask for a new window are dropped. Returning TRUE tells WebKit the decision
          // has been made here; FALSE leaves it to the default handling.
          if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(d);
            return TRUE;
          }
          if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
          auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
          WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(nav);
          const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
          // The slash ends the host name, so a host that merely begins with "localhost" does not
          // match the prefix. The bare origin without a slash is compared separately below.
          std::string own = std::string(page_origin) + "/";
          if (uri &&
              (std::string_view(uri).starts_with(own) || std::string_view(uri) == page_origin))
            return FALSE;  // the default: use
          webkit_policy_decision_ignore(d);
          auto* shell = static_cast<GtkShell*>(self);
          if (shell->test_ && uri) shell->test_->navigation_refused(uri);
          return TRUE;
        },
        this);
    // A null result means no new view is made for window.open, a second stop beside the new-window
    // case above.
    connect(
        view_, "create",
        +[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; },
        nullptr);
    connect(
        view_, "permission-request",
        +[](WebKitWebView* v, WebKitPermissionRequest* r, gpointer self) -> gboolean {
          auto* s = static_cast<GtkShell*>(self);
          bool main = v == s->view_;
          bool microphone = false;
          if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(r)) {
            auto* m = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(r);
            // Audio alone is accepted: a request for camera and microphone together is denied as a
            // whole, and so is screen capture.
            microphone = webkit_user_media_permission_is_for_audio_device(m) &&
                         !webkit_user_media_permission_is_for_video_device(m) &&
                         !webkit_user_media_permission_is_for_display_device(m);
          } else if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(r)) {
            microphone = true;  // listing the devices getUserMedia picks from
          }
          // Each request is settled here, so WebKit's default handler never has to decide.
          if (main && microphone)
            webkit_permission_request_allow(r);
          else
            webkit_permission_request_deny(r);
          return TRUE;
        },
        this);
    // A test answers the page's own file chooser (a file input's) as it answers
    // the application's dialogs; WebKit then shows it as always.
    if (test_)
      connect(
          view_, "run-file-chooser",
          +[](WebKitWebView*, WebKitFileChooserRequest*, gpointer self) -> gboolean {
            static_cast<GtkShell*>(self)->test_->answer_dialog(GTK_FILE_CHOOSER_ACTION_OPEN);
            return FALSE;
          },
          this);
    connect(
        view_, "load-changed",
        +[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
          if (e == WEBKIT_LOAD_STARTED) static_cast<GtkShell*>(self)->page_started();
        },
        this);
    connect(
        view_, "web-process-terminated",
        +[](WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer) {
          std::fprintf(stderr, "larkostra: the page's process ended; reloading\n");
          // The reload raises a new load-started signal, so page_started clears ready_ and events
          // wait again until the new document reports itself.
          webkit_web_view_reload(v);
        },
        nullptr);
    // The move drag starts from the press the page's title bar saw; the page asks
    // for it on the first move with the button held.
    connect(
        view_, "button-press-event",
        +[](GtkWidget*, GdkEventButton* e, gpointer self) -> gboolean {
          auto* s = static_cast<GtkShell*>(self);
          // GDK also sends separate double- and triple-click events through this signal; only
          // plain presses are kept. Returning FALSE lets the press reach the page.
          if (e->type == GDK_BUTTON_PRESS)
            s->press_ = Press{static_cast<int>(e->button), static_cast<int>(e->x_root),
                              static_cast<int>(e->y_root), e->time};
          return FALSE;
        },
        this);
    connect(
        view_, "button-release-event",
        +[](GtkWidget*, GdkEventButton*, gpointer self) -> gboolean {
          // With the press forgotten, a late start_dragging request does nothing instead of
          // starting a drag with no button held.
          static_cast<GtkShell*>(self)->press_.reset();
          return FALSE;
        },
        this);
  }

  // A new document: its dispatcher is not there yet, and what was queued for the
  // old one is dropped.
  void page_started() {
    // From here drain_events stores events in queued_ until the new document sends its "ready"
    // request.
    ready_ = false;
    queued_.clear();
    {
      // drain_scheduled_ is left alone: an idle callback that is still pending will find an empty
      // batch and reset the flag itself.
      std::lock_guard lk(mu_);
      incoming_.clear();
    }
    if (test_) test_->page_started();
  }

  void drain_events() {
    std::deque<Event> batch;
    {
      // Swapping under the lock keeps it short, so emitting threads never wait for script
      // evaluation. Clearing the flag in the same section means that a later emit schedules a new
      // callback and no event is stranded.
      std::lock_guard lk(mu_);
      batch.swap(incoming_);
      drain_scheduled_ = false;
    }
    for (auto& e : batch) {
      if (ready_)
        deliver(e);
      else
        queued_.push_back(std::move(e));
    }
  }

  void deliver(const Event& e) {
    // Events may still arrive after the window was destroyed; they are dropped.
    if (!view_) return;
    // The guard in front makes the script do nothing on a document without the dispatcher. An
    // event "progress" with payload 5 becomes a call with the arguments "progress" and 5, so the
    // payload must be valid JSON.
    std::string js = "window.__larkostra_event && window.__larkostra_event(" +
                     json_text::quoted(e.name) + ", " + e.payload + ")";
    webkit_web_view_evaluate_javascript(view_, js.c_str(), static_cast<gssize>(js.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

  // The queued events first: whatever is still incoming came after them.
  void page_ready() {
    // Set first, because drain_events below would otherwise put its batch back into queued_.
    ready_ = true;
    while (!queued_.empty()) {
      deliver(queued_.front());
      queued_.pop_front();
    }
    drain_events();
  }

  // --- the scheme ---------------------------------------------------------------

  void on_request(WebKitURISchemeRequest* req) {
    // WebKit's reference lasts only for this callback, while answers may come much later. Each
    // path from here must therefore end in exactly one finish, which drops this reference.
    g_object_ref(req);
    const char* raw_path = webkit_uri_scheme_request_get_path(req);
    // Malformed escapes give null, and the path becomes "/". The prefixes are tested on the
    // unescaped text, so "/%5F_ipc/x" counts as a command as well.
    gchar* unescaped = g_uri_unescape_string(raw_path ? raw_path : "/", nullptr);
    std::string path = unescaped ? unescaped : "/";
    g_free(unescaped);
    const bool ipc = path.starts_with(ipc_prefix);
    const bool shell_op = path.starts_with(shell_prefix);
    if (!ipc && !shell_op) return serve_asset(req, path);

    // Only the window's own page talks to the application.
    const char* method = webkit_uri_scheme_request_get_http_method(req);
    // Requests from another view, or with a method other than POST, get 403 before their body is
    // read.
    if (webkit_uri_scheme_request_get_web_view(req) != view_ || !method ||
        std::string_view(method) != "POST")
      return answer_text(req, 403, "forbidden");
    // The prefix is cut off to leave the name: "/__ipc/list" gives "list". The lambda may run
    // after this method has returned, so it captures the path by value.
    read_body(req, [this, req, path, ipc](std::vector<std::uint8_t> body) {
      if (ipc)
        command(req, path.substr(ipc_prefix.size()), std::move(body));
      else
        shell_request(req, path.substr(shell_prefix.size()), std::move(body));
    });
  }

  void serve_asset(WebKitURISchemeRequest* req, const std::string& path) {
    const EmbeddedAsset* a = find_asset(embedded_assets(), path);
    std::optional<std::vector<std::uint8_t>> bytes;
    if (a) bytes = decode_asset(*a);
    // No entry and a damaged entry both end here, so a is not null below. The content type comes
    // from the entry's path: a request for "/help" answered by "/help.html" is sent as HTML.
    if (!bytes) return answer_text(req, 404, "not found");
    finish(req, 200, content_type_for(a->path), bytes_of(std::move(*bytes)),
           is_html(a->path) ? &policy_ : nullptr);
  }

  // Reads the whole body without blocking the loop (large bodies take a while).
  template <class Then>
  static void read_body(WebKitURISchemeRequest* req, Then then) {
    GInputStream* in = webkit_uri_scheme_request_get_http_body(req);
    // A request without a body continues at once with an empty vector.
    if (!in) return then({});
    struct Read {
      Then then;
    };
    GOutputStream* out = g_memory_output_stream_new_resizable();
    g_output_stream_splice_async(
        out, in,
        static_cast<GOutputStreamSpliceFlags>(G_OUTPUT_STREAM_SPLICE_CLOSE_SOURCE |
                                              G_OUTPUT_STREAM_SPLICE_CLOSE_TARGET),
        G_PRIORITY_DEFAULT, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
          // Takes back the Read allocated for this call, so the continuation is freed once it has
          // run.
          std::unique_ptr<Read> r(static_cast<Read*>(p));
          auto* mem = G_MEMORY_OUTPUT_STREAM(src);
          g_output_stream_splice_finish(G_OUTPUT_STREAM(src), res, nullptr);
          // Stealing the bytes is allowed only on a closed stream, which the CLOSE_TARGET flag has
          // taken care of.
          GBytes* b = g_memory_output_stream_steal_as_bytes(mem);
          gsize n = 0;
          auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(b, &n));
          std::vector<std::uint8_t> body(data, data + n);
          g_bytes_unref(b);
          g_object_unref(src);
          r->then(std::move(body));
        },
        new Read{std::move(then)});
    g_object_unref(in);
  }

  void command(WebKitURISchemeRequest* req, std::string name, std::vector<std::uint8_t> body) {
    if (!app_ || !table_) return answer_text(req, 503, "not ready");
    SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req);
    // The returned type has its parameters removed, so "application/octet-stream; x=1" still
    // counts as raw bytes. Any other type, or none, is parsed as JSON.
    const char* type = h ? soup_message_headers_get_content_type(h, nullptr) : nullptr;
    bridge::Payload payload;
    if (type && std::string_view(type) == "application/octet-stream") {
      payload = bridge::Payload::bytes(std::move(body));
    } else {
      auto json = bridge::json_payload(
          std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
      if (!json) return answer_text(req, 400, "invalid args: the command body is not JSON");
      payload = std::move(*json);
    }
    // The callback has to be called exactly once: without it the request stays open, and a second
    // call would release a reference that is already gone.
    bridge::dispatch(*table_, *app_, std::move(name), std::move(payload), [req](bridge::Reply r) {
      // Task answers come from the runtime's threads.
      on_main([req, r = std::move(r)]() mutable {
        switch (r.kind) {
          case bridge::Reply::Kind::json:
            return answer_json(req, r.text);
          case bridge::Reply::Kind::bytes:
            return finish(req, 200, "application/octet-stream", bytes_of(std::move(r.bytes)));
          case bridge::Reply::Kind::rejection:
            return answer_text(req, 400, r.text);
        }
      });
    });
  }

  void shell_request(WebKitURISchemeRequest* req, const std::string& op,
                     std::vector<std::uint8_t> body) {
    if (op == "ready") {
      // The page gets its answer before the waiting events are delivered.
      answer_json(req, "null");
      return page_ready();
    }
    if (op == "app_version") return answer_json(req, json_text::quoted(version()));
    // The requests above work without a window; those below need one and are answered with null
    // once it is gone.
    if (!window_) return answer_json(req, "null");
    if (op == "minimize") {
      gtk_window_iconify(window_);
    } else if (op == "toggle_maximize") {
      if (gtk_window_is_maximized(window_))
        gtk_window_unmaximize(window_);
      else
        gtk_window_maximize(window_);
    } else if (op == "close") {
      answer_json(req, "null");
      // After the answer has gone out.
      g_idle_add(
          [](gpointer w) -> gboolean {
            gtk_window_close(GTK_WINDOW(w));
            return G_SOURCE_REMOVE;
          },
          window_);
      return;
    } else if (op == "start_dragging") {
      // GTK needs the button, position and time of the original press to begin the drag. Without a
      // held press nothing moves, and the answer is still null.
      if (press_)
        gtk_window_begin_move_drag(window_, press_->button, press_->x_root, press_->y_root,
                                   press_->time);
    } else if (test_ && test_->request(req, op, body)) {
      return;
    } else {
      // Unknown names return here, so the shared null answer below is sent only for operations
      // that were recognised.
      return answer_text(req, 404, "unknown shell request");
    }
    answer_json(req, "null");
  }

  // --- dialogs ------------------------------------------------------------------

  void choose(GtkFileChooserAction action, const std::string& title,
              const std::optional<FileFilter>& filter, const std::filesystem::path& start,
              const std::string& suggested, DialogAnswer answer) {
    // Null labels select GTK's own button texts. The native dialog object is ours to release,
    // which the response handler does.
    GtkFileChooserNative* dialog =
        gtk_file_chooser_native_new(title.c_str(), window_, action, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    if (filter) {
      GtkFileFilter* f = gtk_file_filter_new();
      gtk_file_filter_set_name(f, filter->name.c_str());
      for (auto& ext : filter->extensions) {
        // GTK's patterns are case-sensitive; the extension is not.
        std::string pattern = "*.";
        // Each letter becomes a two-letter set: "mp3" gives "*.[mM][pP]3". Digits and other
        // characters are copied as they are.
        for (char c : ext) {
          if (g_ascii_isalpha(c)) {
            pattern += '[';
            pattern += g_ascii_tolower(c);
            pattern += g_ascii_toupper(c);
            pattern += ']';
          } else {
            pattern += c;
          }
        }
        gtk_file_filter_add_pattern(f, pattern.c_str());
      }
      gtk_file_chooser_add_filter(chooser, f);  // takes the floating reference
    }
    if (!start.empty()) gtk_file_chooser_set_current_folder(chooser, start.c_str());
    // The overwrite question and the suggested name apply to saving alone.
    if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!suggested.empty()) gtk_file_chooser_set_current_name(chooser, suggested.c_str());
    }
    // Lives on the heap because the dialog outlasts this method; the response handler takes it
    // over and deletes it.
    auto* held = new DialogAnswer(std::move(answer));
    connect(
        dialog, "response",
        +[](GtkNativeDialog* d, gint response, gpointer p) {
          std::unique_ptr<DialogAnswer> a(static_cast<DialogAnswer*>(p));
          // Stays empty when the user cancels, and also when the choice has no local file name.
          std::optional<std::filesystem::path> chosen;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
              chosen = std::filesystem::path(f);
              g_free(f);
            }
          }
          g_object_unref(d);
          (*a)(std::move(chosen));
        },
        held);
    // Returns without waiting for the user; the result arrives through the response signal. The
    // test hook follows, when the dialog is already showing.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    if (test_) test_->answer_dialog(action);
  }

  // The last button press in root window coordinates, with its event time, kept for
  // gtk_window_begin_move_drag.
  struct Press {
    int button, x_root, y_root;
    guint32 time;
  };

  std::vector<std::string_view> hashes_;
  std::string policy_;
  App* app_ = nullptr;
  std::shared_ptr<const bridge::CommandTable> table_;
  // Neither pointer owns its widget: GTK holds the toplevel and the window holds the view. Both
  // turn null when the window is destroyed.
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::optional<Press> press_;
  std::optional<int> exit_status_;

  // Main thread only.
  bool ready_ = false;
  // Events already taken from incoming_ while the page was not ready, oldest first.
  std::deque<Event> queued_;

  // Guards incoming_ and drain_scheduled_, the state that emitting threads share with the main
  // thread.
  std::mutex mu_;
  std::deque<Event> incoming_;
  bool drain_scheduled_ = false;

  // Last: its hooks may use the window until they go.
  std::unique_ptr<GtkTestHooks> test_;
};

}  // namespace

// Must run on the thread that will run the GTK loop. Failures come back as messages, and no shell
// is created then.
Result<std::shared_ptr<WindowShell>, std::string> make_gtk_shell() {
  g_set_prgname("larkostra");
  g_set_application_name(std::string(product_name).c_str());
  // Unlike gtk_init, this returns false instead of ending the process when there is no display.
  if (!gtk_init_check(nullptr, nullptr)) return err("cannot open the display");
  std::string script;
  if (const char* file = std::getenv("LARKOSTRA_TEST_SCRIPT"); file && *file) {
    auto text = storage::read_file(file);
    // An empty script file is an error, because the constructor would take the empty text as "no
    // tests" and start a normal window.
    if (!text || text->empty()) return err(std::string("cannot read the test script ") + file);
    script = std::move(*text);
  }
  return std::shared_ptr<WindowShell>(std::make_shared<GtkShell>(std::move(script)));
}

}  // namespace larkostra::shell
