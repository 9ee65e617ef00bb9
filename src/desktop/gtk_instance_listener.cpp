// The running instance's side of the single-instance guard: a second launch connects to the
// socket, sends one line with its arguments and working folder, and gets "ok" back.
#include "desktop/gtk_shell_impl.h"

#include "desktop/single_instance.h"
#include "util/unique_fd.h"

#include <iostream>
#include <string>

namespace velmora {

namespace {

struct IncomingLaunch {
  GtkShell::Impl* impl;
  GSocketConnection* connection;
  GDataInputStream* input;
};

}  // namespace

void GtkShell::Impl::start_instance_listener() {
  if (options.instance_socket.empty())
    return;
  auto fd = open_instance_listener(options.instance_socket);
  if (!fd) {
    std::cerr << "the single-instance guard is not available: " << fd.error() << std::endl;
    return;
  }
  // The socket object owns the descriptor once it is made; until then the guard does.
  UniqueFd listener(*fd);
  GError* error = nullptr;
  GSocket* socket = g_socket_new_from_fd(listener.get(), &error);
  if (!socket) {
    std::cerr << "the single-instance guard is not available: " << error->message << std::endl;
    g_clear_error(&error);
    return;
  }
  (void)listener.release();
  owns_instance_socket = true;
  instance_service = g_socket_service_new();
  if (!g_socket_listener_add_socket(G_SOCKET_LISTENER(instance_service), socket, nullptr, &error)) {
    std::cerr << "the single-instance guard is not available: " << error->message << std::endl;
    g_clear_error(&error);
  }
  g_object_unref(socket);
  g_signal_connect(instance_service, "incoming", G_CALLBACK(on_incoming_launch), this);
  g_socket_service_start(instance_service);
}

gboolean GtkShell::Impl::on_incoming_launch(GSocketService*,
                                            GSocketConnection* connection,
                                            GObject*,
                                            gpointer data) {
  auto* launch = new IncomingLaunch{
      static_cast<Impl*>(data), G_SOCKET_CONNECTION(g_object_ref(connection)),
      g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)))};
  g_data_input_stream_read_line_async(launch->input, G_PRIORITY_DEFAULT, nullptr, on_launch_line,
                                      launch);
  return TRUE;
}

void GtkShell::Impl::on_launch_line(GObject* source, GAsyncResult* result, gpointer data) {
  auto* launch = static_cast<IncomingLaunch*>(data);
  gsize length = 0;
  char* line =
      g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, &length, nullptr);
  LaunchRequest request = decode_launch_request(line ? std::string(line, length) : "");
  g_free(line);
  const auto& handler = launch->impl->handlers.second_launch;
  try {
    if (handler)
      handler(std::move(request.args), std::move(request.cwd));
  } catch (const std::exception& e) {
    std::cerr << "second-launch handler failed: " << e.what() << std::endl;
  }
  GOutputStream* output = g_io_stream_get_output_stream(G_IO_STREAM(launch->connection));
  g_output_stream_write_all(output, "ok\n", 3, nullptr, nullptr, nullptr);
  g_io_stream_close(G_IO_STREAM(launch->connection), nullptr, nullptr);
  g_object_unref(launch->input);
  g_object_unref(launch->connection);
  delete launch;
}

}  // namespace velmora
