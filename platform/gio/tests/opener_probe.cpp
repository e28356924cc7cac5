// A stand-in desktop for the opener tests, run as a child process so that GIO reads the test's
// XDG folders and session bus (it reads them once per process). One program in several roles:
//
//   opener_probe open PATH | reveal PATH   runs the real opener; the error text on stdout, exit 1
//                                          (QUILLO_PROBE_TIMEOUT_MS sets both of its deadlines,
//                                          QUILLO_PROBE_STOP_AFTER_MS stops the call that long
//                                          after it began)
//   opener_probe launch ENTRY              starts a .desktop entry as a session would at login
//   opener_probe file-manager              owns org.freedesktop.FileManager1 on the session bus
//                                          and records ShowItems; prints "ready" once it does
//   opener_probe record ARGS... | --background
//                                          the handler: records its whole argument vector
//
// Records go to the file named by QUILLO_PROBE_RECORD, every argument followed by a NUL byte,
// written under another name first so that a reader never sees half of them.

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/gio/gio_opener.h"

namespace {

int record(const std::vector<std::string>& args) {
    const char* target = std::getenv("QUILLO_PROBE_RECORD");
    if (target == nullptr) {
        return 2;
    }
    const std::string temp = std::string(target) + ".part." + std::to_string(::getpid());
    {
        std::ofstream out(temp, std::ios::binary);
        for (const auto& arg : args) {
            out.write(arg.data(), static_cast<std::streamsize>(arg.size()));
            out.put('\0');
        }
        if (!out) {
            return 2;
        }
    }
    return std::rename(temp.c_str(), target) == 0 ? 0 : 2;
}

int report(const quillo::platform::OpenResult& result) {
    if (result) {
        return 0;
    }
    std::fwrite(result.error().data(), 1, result.error().size(), stdout);
    return 1;
}

std::optional<std::chrono::milliseconds> env_ms(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(std::atoll(value));
}

int open_or_reveal(const std::string& action, const std::string& path) {
    quillo::platform::GioOpenerOptions options;
    if (auto timeout = env_ms("QUILLO_PROBE_TIMEOUT_MS")) {
        options.reveal_timeout = *timeout;
        options.launch_timeout = *timeout;
    }
    std::stop_source stop;
    std::jthread stopper;
    if (auto after = env_ms("QUILLO_PROBE_STOP_AFTER_MS")) {
        stopper = std::jthread([&stop, after = *after](std::stop_token done) {
            std::mutex mutex;
            std::condition_variable_any cv;
            std::unique_lock lock(mutex);
            if (!cv.wait_for(lock, done, after, [] { return false; }) && !done.stop_requested()) {
                stop.request_stop();
            }
        });
    }
    auto opener = quillo::platform::gio_opener(options);
    return report(action == "open" ? opener->open_path(path, stop.get_token())
                                   : opener->reveal_path(path, stop.get_token()));
}

int launch(const char* entry) {
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry);
    if (info == nullptr) {
        std::printf("not a desktop entry: %s", entry);
        return 1;
    }
    GError* error = nullptr;
    const bool ok = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
    g_object_unref(info);
    if (!ok) {
        std::printf("%s", error->message);
        g_error_free(error);
        return 1;
    }
    return 0;
}

constexpr const char* file_manager_xml =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/>"
    "</method></interface></node>";

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
    std::vector<std::string> args{method};
    GVariantIter* uris = nullptr;
    const gchar* startup = nullptr;
    g_variant_get(parameters, "(as&s)", &uris, &startup);
    const gchar* uri = nullptr;
    while (g_variant_iter_next(uris, "&s", &uri)) {
        args.emplace_back(uri);
    }
    g_variant_iter_free(uris);
    args.emplace_back(startup);
    record(args);
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

int file_manager() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        std::printf("%s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(file_manager_xml, nullptr);
    static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0],
                                      &vtable, nullptr, nullptr, &error);
    GVariant* owned = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    guint32 answer = 0;
    if (owned == nullptr) {
        std::printf("%s\n", error->message);
        return 1;
    }
    g_variant_get(owned, "(u)", &answer);
    if (answer != 1) {  // not the primary owner
        std::printf("name taken\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    GMainLoop* loop = g_main_loop_new(nullptr, false);
    g_main_loop_run(loop);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    if (argc >= 2 && (args[1] == "record" || args[1] == "--background")) {
        return record(args);
    }
    if (argc == 3 && (args[1] == "open" || args[1] == "reveal")) {
        return open_or_reveal(args[1], args[2]);
    }
    if (argc == 3 && args[1] == "launch") {
        return launch(argv[2]);
    }
    if (argc == 2 && args[1] == "file-manager") {
        return file_manager();
    }
    std::fprintf(stderr, "usage: opener_probe open|reveal|launch|file-manager|record ...\n");
    return 2;
}
