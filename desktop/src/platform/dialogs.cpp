// File pickers, save dialogs and message boxes, shown without blocking the
// main loop; the answer arrives through a callback.
#include "internal.h"

namespace kavro_desktop::platform {
namespace {

struct FileDone {
  std::function<void(std::vector<std::string>)> done;
};

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<FileDone> state(static_cast<FileDone*>(data));
  std::vector<std::string> paths;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      paths.emplace_back(static_cast<char*>(f->data));
      g_free(f->data);
    }
    g_slist_free(files);
  }
  g_object_unref(dialog);
  state->done(std::move(paths));
}

struct MessageDone {
  std::function<void(bool)> done;
};

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<MessageDone> state(static_cast<MessageDone*>(data));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  state->done(response == GTK_RESPONSE_OK);
}

GtkWindow* parent_of(const std::string& label) {
  auto* rec = detail::find_window(label);
  return rec ? GTK_WINDOW(rec->window) : nullptr;
}

void fit_dialog(GtkWidget* widget, gpointer) {
  detail::fit_to_work_area(GTK_WINDOW(widget), 0, 0);
}

// Runs each time a dialog's window is placed or sized on the screen. Some
// dialogs size themselves again as they are mapped (the file chooser takes
// its default size then, 822 px high whatever the screen, and GTK centres it
// with that height): a dialog that is larger than its monitor's work area, or
// lies partly outside it, is shrunk and moved inside.
gboolean keep_dialog_inside(GtkWidget* widget, GdkEventConfigure*, gpointer) {
  if (gtk_widget_get_window(widget)) detail::fit_to_work_area(GTK_WINDOW(widget), 0, 0, true);
  return FALSE;
}

// Runs when any widget is shown: a dialog (its size comes from the toolkit's
// own defaults or a size saved by an earlier run, which may be larger than
// this screen) is fitted once it is realized, before it is placed, and kept
// inside the work area whenever it is placed or sized again.
gboolean on_widget_shown(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  GObject* object = static_cast<GObject*>(g_value_get_object(&params[0]));
  if (!GTK_IS_DIALOG(object) || g_object_get_data(object, "kavro-fits")) return TRUE;
  g_object_set_data(object, "kavro-fits", GINT_TO_POINTER(1));
  // Before GtkWindow's own handler, which may end the event's emission.
  g_signal_connect(object, "configure-event", G_CALLBACK(keep_dialog_inside), nullptr);
  if (!gtk_widget_get_realized(GTK_WIDGET(object)))
    g_signal_connect_after(object, "realize", G_CALLBACK(fit_dialog), nullptr);
  return TRUE;
}

}  // namespace

void detail::fit_dialogs_to_work_area() {
  guint shown = g_signal_lookup("show", GTK_TYPE_WIDGET);
  g_signal_add_emission_hook(shown, 0, on_widget_shown, nullptr, nullptr);
}

void show_file_dialog(FileDialog d, std::function<void(std::vector<std::string>)> done) {
  GtkFileChooserAction action = d.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : d.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      d.title.empty() ? nullptr : d.title.c_str(), parent_of(d.parent), action, nullptr, nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, d.multiple && !d.save);
  if (d.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (!d.default_path.empty()) {
    std::filesystem::path p(d.default_path);
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else {
      if (p.has_parent_path())
        gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      if (d.save)
        gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
      else if (std::filesystem::exists(p, ec))
        gtk_file_chooser_set_filename(chooser, p.c_str());
    }
  }
  for (const auto& f : d.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), new FileDone{std::move(done)});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void show_message_dialog(MessageDialog d, std::function<void(bool)> done) {
  GtkMessageType type = d.kind == "warning" ? GTK_MESSAGE_WARNING
                        : d.kind == "error" ? GTK_MESSAGE_ERROR
                        : d.confirm         ? GTK_MESSAGE_QUESTION
                                            : GTK_MESSAGE_INFO;
  GtkWidget* dialog = gtk_message_dialog_new(
      parent_of(d.parent),
      static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
      GTK_BUTTONS_NONE, "%s", d.text.c_str());
  if (!d.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
  if (d.confirm)
    gtk_dialog_add_button(GTK_DIALOG(dialog),
                          d.cancel_label.empty() ? "取消" : d.cancel_label.c_str(),
                          GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), d.ok_label.empty() ? "确定" : d.ok_label.c_str(),
                        GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response),
                   new MessageDone{std::move(done)});
  gtk_widget_show(dialog);
}

}  // namespace kavro_desktop::platform
