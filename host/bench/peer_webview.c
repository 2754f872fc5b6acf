/* The benchmarks' peer: a bare GTK window with a WebKitGTK view and its default settings, with
 * none of the host (no bridge, no access list, no embedded assets, no tray). Its page draws the
 * companion page's background and sidebar colours, which the start-up benchmark looks for. */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html><body style=\"margin:0;height:100vh;background:#0b1220\">"
    "<div style=\"width:200px;height:100%;background:#151c2c\">Velomar</div></body></html>";

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "peer");
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(window);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kPage, NULL);
    gtk_main();
    return 0;
}
