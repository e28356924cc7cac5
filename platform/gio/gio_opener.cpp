#include "platform/gio/gio_opener.h"

#include <gio/gio.h>

#include <string>

namespace quillo::platform {

namespace {

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using Ref = std::unique_ptr<T, ObjectUnref>;

struct Free {
    void operator()(gpointer memory) const { g_free(memory); }
};
using GText = std::unique_ptr<gchar, Free>;

// Takes the error's own text (and frees it); `fallback` when GLib gave none.
std::string take_message(GError* error, std::string fallback) {
    if (error == nullptr) {
        return fallback;
    }
    std::string message = error->message != nullptr ? error->message : fallback;
    g_error_free(error);
    return message;
}

OpenResult launch_default(GFile* file) {
    GText uri(g_file_get_uri(file));
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.get(), nullptr, &error)) {
        return std::unexpected(
            take_message(error, std::string("no program could open ") + uri.get()));
    }
    return {};
}

// A connection of our own rather than GIO's shared session bus, which ends the whole process
// when the bus goes away.
OpenResult show_items(const char* uri, std::chrono::milliseconds timeout) {
    GError* error = nullptr;
    GText address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!address) {
        return std::unexpected(take_message(error, "no session bus"));
    }
    Ref<GDBusConnection> bus(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error));
    if (!bus) {
        return std::unexpected(take_message(error, "no session bus"));
    }
    const gchar* uris[] = {uri, nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeout.count()), nullptr, &error);
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    if (reply == nullptr) {
        return std::unexpected(take_message(error, "the file manager did not answer"));
    }
    g_variant_unref(reply);
    return {};
}

class GioOpener final : public Opener {
  public:
    explicit GioOpener(GioOpenerOptions options) : options_(options) {}

    OpenResult open_path(const std::filesystem::path& path) override {
        if (path.empty()) {
            return std::unexpected("no path to open");
        }
        Ref<GFile> file(g_file_new_for_path(path.c_str()));
        return launch_default(file.get());
    }

    OpenResult reveal_path(const std::filesystem::path& path) override {
        if (path.empty()) {
            return std::unexpected("no path to show");
        }
        Ref<GFile> file(g_file_new_for_path(path.c_str()));
        GText uri(g_file_get_uri(file.get()));
        if (show_items(uri.get(), options_.reveal_timeout)) {
            return {};
        }
        Ref<GFile> parent(g_file_get_parent(file.get()));
        return launch_default(parent ? parent.get() : file.get());
    }

  private:
    GioOpenerOptions options_;
};

}  // namespace

std::shared_ptr<Opener> gio_opener(GioOpenerOptions options) {
    return std::make_shared<GioOpener>(options);
}

}  // namespace quillo::platform
