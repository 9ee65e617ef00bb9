// GtkShell: GTK 3 windows with WebKitGTK views. Pages come from the asset loader of its options
// through the "velmora" URI scheme; the page API is injected at document start and talks to
// the host through a script message handler with reply; events reach the pages by evaluating
// a dispatch call. Everything GTK happens on the main thread; the Shell members carry their
// work there and wait for it. This file holds the start, the event loop, the end and the
// tray; the other jobs have their own files (see gtk_shell_impl.h).
#include "desktop/gtk_shell.h"

#include "desktop/gtk_shell_impl.h"
#include "desktop/single_instance.h"

#include <glib-unix.h>

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>

namespace velmora {

namespace fs = std::filesystem;

GtkShell::Impl::~Impl() {
  windows.clear();
  tray.reset();
  if (instance_service)
    g_object_unref(instance_service);
  if (css)
    g_object_unref(css);
  if (web_context)
    g_object_unref(web_context);
  if (loop)
    g_main_loop_unref(loop);
}

void GtkShell::Impl::request_exit(int code) {
  if (!exit_requested) {
    exit_requested = true;
    exit_code = code;
  }
  if (loop && g_main_loop_is_running(loop))
    g_main_loop_quit(loop);
}

std::expected<fs::path, std::string> GtkShell::Impl::make_tray_dir() {
  if (!tray_dir.empty())
    return tray_dir;
  fs::path base = "/tmp";
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime && *runtime && fs::path(runtime).is_absolute() && fs::is_directory(runtime)) {
    base = runtime;
  }
  std::string pattern = (base / "velmora-tray-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    return std::unexpected("failed to create a folder for the tray icon: " +
                           std::string(std::strerror(errno)));
  }
  tray_dir = pattern;
  return tray_dir;
}

void GtkShell::Impl::cleanup() {
  if (instance_service)
    g_socket_service_stop(instance_service);
  if (owns_instance_socket)
    ::unlink(options.instance_socket.c_str());
  owns_instance_socket = false;
  tray.reset();
  if (!tray_dir.empty()) {
    std::error_code ignored;
    fs::remove_all(tray_dir, ignored);
    tray_dir.clear();
  }
}

// --------------------------------------------------------------------------------------

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkShell::~GtkShell() {
  if (impl_)
    impl_->cleanup();
}

bool GtkShell::hand_over_to_running_instance(const fs::path& socket,
                                             const std::vector<std::string>& args,
                                             const std::string& cwd) {
  if (socket.empty())
    return false;
  return send_launch_request(socket, LaunchRequest{args, cwd});
}

std::expected<std::unique_ptr<GtkShell>, std::string> GtkShell::create(int* argc,
                                                                       char*** argv,
                                                                       GtkShellOptions options) {
  if (!options.load_asset)
    return std::unexpected(std::string("no application configuration"));
  if (!gtk_init_check(argc, argv)) {
    return std::unexpected(std::string("failed to initialize GTK: no display available"));
  }
  g_set_application_name(options.identity.application_name.c_str());
  auto impl = std::make_unique<Impl>(std::move(options));
  impl->main_thread = std::this_thread::get_id();
  impl->init_web_context();
  impl->install_css();
  for (const WindowDescription& configured : impl->options.windows) {
    Impl::NewWindow spec;
    spec.label = configured.label;
    spec.url = configured.url;
    spec.title = configured.title;
    spec.width = configured.width;
    spec.height = configured.height;
    spec.settings = &configured;
    if (auto r = impl->open_window(spec); !r)
      return std::unexpected(r.error());
  }
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

int GtkShell::run(ShellHandlers handlers, std::function<std::expected<void, std::string>()> setup) {
  Impl* impl = impl_.get();
  impl->handlers = std::move(handlers);
  impl->loop = g_main_loop_new(nullptr, FALSE);
  struct SetupCall {
    Impl* impl;
    std::function<std::expected<void, std::string>()> setup;
  };
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* call = static_cast<SetupCall*>(data);
        std::expected<void, std::string> result;
        try {
          result = call->setup ? call->setup() : std::expected<void, std::string>{};
        } catch (const std::exception& e) {
          result = std::unexpected(std::string(e.what()));
        }
        if (!result) {
          std::cerr << "Failed to setup app: error encountered during setup hook: "
                    << result.error() << std::endl;
          call->impl->request_exit(1);
        } else {
          call->impl->start_instance_listener();
        }
        return G_SOURCE_REMOVE;
      },
      new SetupCall{impl, std::move(setup)},
      [](gpointer data) { delete static_cast<SetupCall*>(data); });
  // Termination by a signal still removes the instance socket and the tray's folder.
  struct StopSignal {
    Impl* impl;
    int signal;
  };
  StopSignal stops[] = {{impl, SIGTERM}, {impl, SIGINT}, {impl, SIGHUP}};
  guint sources[3];
  for (int i = 0; i < 3; ++i) {
    sources[i] = g_unix_signal_add(
        stops[i].signal,
        [](gpointer data) -> gboolean {
          auto* stop = static_cast<StopSignal*>(data);
          stop->impl->request_exit(128 + stop->signal);
          return G_SOURCE_CONTINUE;
        },
        &stops[i]);
  }
  if (!impl->exit_requested)
    g_main_loop_run(impl->loop);
  for (guint source : sources)
    g_source_remove(source);
  impl->cleanup();
  return impl->exit_code;
}

ShellResult GtkShell::create_tray(const TraySpec& spec) {
  return impl_->on_main([&]() -> ShellResult {
    auto dir = impl_->make_tray_dir();
    if (!dir)
      return std::unexpected(dir.error());
    Impl* impl = impl_.get();
    auto tray = TrayIcon::create(spec, *dir, [impl](const std::string& id) {
      if (impl->handlers.tray_menu)
        impl->handlers.tray_menu(id);
    });
    if (!tray)
      return std::unexpected(tray.error());
    impl->tray = std::move(*tray);
    return {};
  });
}

void GtkShell::exit(int code) {
  impl_->on_main([&] { impl_->request_exit(code); });
}

}  // namespace velmora
