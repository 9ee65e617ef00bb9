// The shell's dialogs.
#include "desktop/gtk_shell_impl.h"

#include <string>

namespace velmora {

bool GtkShell::confirm(std::string_view title, std::string_view message) {
  return impl_->on_main([&] {
    std::string title_text(title);
    std::string message_text(message);
    GtkWindow* parent = nullptr;
    if (WindowEntry* main = impl_->find("main"); main && gtk_widget_get_visible(main->window)) {
      parent = GTK_WINDOW(main->window);
    }
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", title_text.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                             message_text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title_text.c_str());
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "取消", GTK_RESPONSE_CANCEL, "确定", GTK_RESPONSE_OK,
                           nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return response == GTK_RESPONSE_OK;
  });
}

}  // namespace velmora
