// The tray's icon on an X11 desktop: a GTK 3 status icon with the tray's menu, in a library of its own that
// only the tray run loads (sys_tray_posix.cpp), so that the server never links the toolkit.
//
// GTK runs on the thread that calls `run`; `show` and `quit` may come from any thread and reach it through
// idle callbacks. The picture is drawn here (a square, blue when every server runs, amber while one is waiting)
// so that no icon theme is needed.

#include <gtk/gtk.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "tray_icon.h"

// The status icon is the toolkit's one form of a notification-area icon under X11; its calls are marked
// deprecated in GTK 3.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace OrvixSrv {
namespace {

constexpr int kIconSize = 22;
constexpr char kProgramName[] = "orvix-tray";

GdkPixbuf* square_picture(guint32 rgb) {
    GdkPixbuf* const picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, kIconSize, kIconSize);
    gdk_pixbuf_fill(picture, (rgb << 8) | 0xffu);
    return picture;
}

class GtkTrayIcon final : public ITrayIcon {
public:
    GtkTrayIcon() {
        normal_ = square_picture(0x1d5fa8);
        waiting_ = square_picture(0xd08a1a);
        icon_ = gtk_status_icon_new_from_pixbuf(waiting_);
        gtk_status_icon_set_name(icon_, kProgramName);
        gtk_status_icon_set_title(icon_, "OrvixSrv SysTray");
        gtk_status_icon_set_visible(icon_, FALSE);
        g_signal_connect(icon_, "activate", G_CALLBACK(&GtkTrayIcon::on_activate), this);
        g_signal_connect(icon_, "popup-menu", G_CALLBACK(&GtkTrayIcon::on_popup), this);
    }
    ~GtkTrayIcon() override {
        if (menu_ != nullptr) gtk_widget_destroy(menu_);
        g_object_unref(icon_);
        g_object_unref(normal_);
        g_object_unref(waiting_);
    }

    void show(TrayView const& view) override {
        {
            std::lock_guard const lock(mutex_);
            pending_ = view;
        }
        g_idle_add(&GtkTrayIcon::apply_pending, this);
    }

    void run(std::function<void(int id)> activate) override {
        activate_ = std::move(activate);
        if (quit_.load()) return;
        running_.store(true);
        gtk_main();
        running_.store(false);
    }

    void quit() override {
        quit_.store(true);
        g_idle_add(&GtkTrayIcon::quit_loop, this);
    }

private:
    static gboolean quit_loop(gpointer data) {
        auto* const self = static_cast<GtkTrayIcon*>(data);
        if (self->running_.load()) gtk_main_quit();
        return G_SOURCE_REMOVE;
    }

    static gboolean apply_pending(gpointer data) {
        auto* const self = static_cast<GtkTrayIcon*>(data);
        {
            std::lock_guard const lock(self->mutex_);
            self->view_ = self->pending_;
        }
        TrayView const& view = self->view_;
        gtk_status_icon_set_from_pixbuf(self->icon_, view.waiting ? self->waiting_ : self->normal_);
        gtk_status_icon_set_tooltip_text(self->icon_, view.tooltip.c_str());
        gtk_status_icon_set_visible(self->icon_, view.visible ? TRUE : FALSE);
        return G_SOURCE_REMOVE;
    }

    static void on_item(GtkMenuItem* item, gpointer data) {
        auto* const self = static_cast<GtkTrayIcon*>(data);
        int const id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "orvix-id"));
        if (self->activate_) self->activate_(id);
    }

    void fill(GtkWidget* menu, std::vector<TrayMenuItem> const& items) {
        for (TrayMenuItem const& item : items) {
            GtkWidget* entry = nullptr;
            if (item.separator) {
                entry = gtk_separator_menu_item_new();
            } else {
                entry = gtk_menu_item_new_with_label(item.text.c_str());
                if (!item.items.empty()) {
                    GtkWidget* const sub = gtk_menu_new();
                    fill(sub, item.items);
                    gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), sub);
                } else {
                    g_object_set_data(G_OBJECT(entry), "orvix-id", GINT_TO_POINTER(item.id));
                    g_signal_connect(entry, "activate", G_CALLBACK(&GtkTrayIcon::on_item), this);
                }
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
        }
    }

    void popup(guint button, guint32 time) {
        if (menu_ != nullptr) gtk_widget_destroy(menu_);
        menu_ = gtk_menu_new();
        fill(menu_, view_.items);
        gtk_widget_show_all(menu_);
        gtk_menu_popup(GTK_MENU(menu_), nullptr, nullptr, gtk_status_icon_position_menu, icon_, button, time);
    }

    static void on_activate(GtkStatusIcon*, gpointer data) {
        static_cast<GtkTrayIcon*>(data)->popup(1, gtk_get_current_event_time());
    }
    static void on_popup(GtkStatusIcon*, guint button, guint time, gpointer data) {
        static_cast<GtkTrayIcon*>(data)->popup(button, time);
    }

    GtkStatusIcon* icon_ = nullptr;
    GdkPixbuf* normal_ = nullptr;
    GdkPixbuf* waiting_ = nullptr;
    GtkWidget* menu_ = nullptr;
    std::function<void(int)> activate_;
    std::atomic<bool> quit_{false};
    std::atomic<bool> running_{false};
    std::mutex mutex_;
    TrayView pending_;
    // Only the GTK thread reads it.
    TrayView view_;
};

}  // namespace
}  // namespace OrvixSrv

extern "C" __attribute__((visibility("default"))) OrvixSrv::ITrayIcon* orvix_tray_icon_create() {
    g_set_prgname(OrvixSrv::kProgramName);
    if (gtk_init_check(nullptr, nullptr) == FALSE) return nullptr;
    return new OrvixSrv::GtkTrayIcon();
}
