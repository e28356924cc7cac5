#include "platform/gio/gio_opener.h"

#include <gio/gio.h>

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "runtime/long_lane.h"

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

// GIO's synchronous calls wait as long as the desktop takes, and a session bus that accepts a
// connection and never answers holds them for good. So every call here is GIO's asynchronous
// one, run to its end on a main context of the calling thread's own: it ends when GIO answers,
// and is cancelled at its deadline or on `stop`, after which GIO gives it back at once.
class Call {
  public:
    Call() : context_(g_main_context_new()) { g_main_context_push_thread_default(context_); }
    ~Call() {
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // `start(cancellable, callback, data)` begins the operation; the result comes back for its
    // finish function, null when GIO did not give the operation back after its cancellation.
    template <class Start>
    Ref<GAsyncResult> run(Start start, std::chrono::milliseconds timeout, std::stop_token stop,
                          bool& timed_out) {
        // Owned by the operation's callback, which GIO calls exactly once, also when it is
        // called after this wait has given up.
        auto* outcome = new std::shared_ptr<Outcome>(std::make_shared<Outcome>());
        const std::shared_ptr<Outcome> mine = *outcome;
        Ref<GCancellable> cancellable(g_cancellable_new());
        start(cancellable.get(), &Call::done, outcome);

        Deadline deadline{cancellable.get(), &timed_out};
        GSource* timer = g_timeout_source_new(static_cast<guint>(timeout.count()));
        g_source_set_callback(timer, &Deadline::reached, &deadline, nullptr);
        g_source_attach(timer, context_);
        std::stop_callback on_stop(stop, [c = cancellable.get(), context = context_] {
            g_cancellable_cancel(c);
            g_main_context_wakeup(context);
        });

        // Once cancelled, GIO hands the operation back at once; this bounds a GIO that would not.
        constexpr guint cancel_grace_ms = 2000;
        GSource* grace = nullptr;
        while (!mine->result) {
            if (grace == nullptr && g_cancellable_is_cancelled(cancellable.get())) {
                grace = g_timeout_source_new(cancel_grace_ms);
                g_source_set_callback(grace, &Deadline::give_up, &deadline, nullptr);
                g_source_attach(grace, context_);
            }
            if (deadline.given_up) {
                break;
            }
            g_main_context_iteration(context_, TRUE);
        }
        for (GSource* source : {timer, grace}) {
            if (source != nullptr) {
                g_source_destroy(source);
                g_source_unref(source);
            }
        }
        return std::move(mine->result);
    }

  private:
    struct Outcome {
        Ref<GAsyncResult> result;
    };
    struct Deadline {
        GCancellable* cancellable;
        bool* timed_out;
        bool given_up = false;

        static gboolean reached(gpointer data) {
            auto* self = static_cast<Deadline*>(data);
            *self->timed_out = true;
            g_cancellable_cancel(self->cancellable);
            return G_SOURCE_REMOVE;
        }
        static gboolean give_up(gpointer data) {
            static_cast<Deadline*>(data)->given_up = true;
            return G_SOURCE_REMOVE;
        }
    };

    static void done(GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Outcome>> outcome(
            static_cast<std::shared_ptr<Outcome>*>(data));
        (*outcome)->result.reset(G_ASYNC_RESULT(g_object_ref(result)));
    }

    GMainContext* context_;
};

std::string unanswered(bool timed_out, std::string_view what) {
    return std::string(what) + (timed_out ? " did not answer in time" : ": the call was stopped");
}

OpenResult launch_default(GFile* file, std::chrono::milliseconds timeout, std::stop_token stop) {
    // A call given up on while it waited must not start a program afterwards.
    if (stop.stop_requested()) {
        return std::unexpected(unanswered(false, "the desktop"));
    }
    GText uri(g_file_get_uri(file));
    Call call;
    bool timed_out = false;
    auto result = call.run(
        [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
            g_app_info_launch_default_for_uri_async(uri.get(), nullptr, cancellable, done, data);
        },
        timeout, std::move(stop), timed_out);
    if (!result) {
        return std::unexpected(unanswered(timed_out, "the desktop"));
    }
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri_finish(result.get(), &error)) {
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            g_error_free(error);
            return std::unexpected(unanswered(timed_out, "the desktop"));
        }
        return std::unexpected(
            take_message(error, std::string("no program could open ") + uri.get()));
    }
    return {};
}

// A connection of our own rather than GIO's shared session bus, which ends the whole process
// when the bus goes away. The connection and the call share one deadline.
OpenResult show_items(const char* uri, std::chrono::milliseconds timeout, std::stop_token stop) {
    GError* error = nullptr;
    GText address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!address) {
        return std::unexpected(take_message(error, "no session bus"));
    }
    const auto started = std::chrono::steady_clock::now();
    Call call;
    bool timed_out = false;
    auto connected = call.run(
        [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
            g_dbus_connection_new_for_address(
                address.get(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, cancellable, done, data);
        },
        timeout, stop, timed_out);
    if (!connected) {
        return std::unexpected(unanswered(timed_out, "the session bus"));
    }
    Ref<GDBusConnection> bus(g_dbus_connection_new_for_address_finish(connected.get(), &error));
    if (!bus) {
        return std::unexpected(take_message(error, "no session bus"));
    }
    const auto left = std::max(std::chrono::milliseconds(1),
                               timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::steady_clock::now() - started));
    const gchar* uris[] = {uri, nullptr};
    auto answered = call.run(
        [&](GCancellable* cancellable, GAsyncReadyCallback done, gpointer data) {
            g_dbus_connection_call(bus.get(), "org.freedesktop.FileManager1",
                                   "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                                   "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                                   G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(left.count()),
                                   cancellable, done, data);
        },
        left, std::move(stop), timed_out);
    GVariant* reply =
        answered ? g_dbus_connection_call_finish(bus.get(), answered.get(), &error) : nullptr;
    // Closing our own connection waits for nobody: its stream is ours alone.
    (void)g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    if (reply == nullptr) {
        return std::unexpected(take_message(error, "the file manager did not answer"));
    }
    g_variant_unref(reply);
    return {};
}

// GVfs, the desktop's file-system layer that GIO loads where it is installed (every
// GNOME-family desktop has it), makes synchronous D-Bus calls of its own under GIO's calls,
// g_file_new_for_path among them, and no deadline or cancellation of ours reaches them: on a
// session bus that never answers they wait for good. So the whole GIO work of a call runs as a
// job of the opener's own lane, and the caller waits for it only until the call's deadlines
// have passed or its stop is requested. A job that the desktop holds longer is left behind: it
// owns everything it uses, and it is told to stop, so it starts nothing once it is let go.
class GioOpener final : public Opener {
  public:
    explicit GioOpener(GioOpenerOptions options) : options_(options) {}
    ~GioOpener() override {
        // Whatever the desktop still holds is left behind, not waited for.
        (void)calls_.close(base::system_clock(), base::system_clock().steady_now());
    }

    OpenResult open_path(const std::filesystem::path& path, std::stop_token stop) override {
        if (path.empty()) {
            return std::unexpected("no path to open");
        }
        return bounded(
            [path, timeout = options_.launch_timeout](std::stop_token stop) {
                Ref<GFile> file(g_file_new_for_path(path.c_str()));
                return launch_default(file.get(), timeout, std::move(stop));
            },
            options_.launch_timeout, std::move(stop), unanswered(false, "the desktop"));
    }

    OpenResult reveal_path(const std::filesystem::path& path, std::stop_token stop) override {
        if (path.empty()) {
            return std::unexpected("no path to show");
        }
        return bounded(
            [path, options = options_](std::stop_token stop) {
                return reveal(path, options, std::move(stop));
            },
            options_.reveal_timeout + options_.launch_timeout, std::move(stop), showing_stopped);
    }

  private:
    static inline const std::string showing_stopped = "showing the file was stopped";

    static OpenResult reveal(const std::filesystem::path& path, const GioOpenerOptions& options,
                             std::stop_token stop) {
        Ref<GFile> file(g_file_new_for_path(path.c_str()));
        GText uri(g_file_get_uri(file.get()));
        if (show_items(uri.get(), options.reveal_timeout, stop)) {
            return {};
        }
        if (stop.stop_requested()) {
            return std::unexpected(showing_stopped);
        }
        Ref<GFile> parent(g_file_get_parent(file.get()));
        return launch_default(parent ? parent.get() : file.get(), options.launch_timeout,
                              std::move(stop));
    }

    // Runs `work` on the lane and waits for its result until `deadline` has passed or `stop`
    // is requested; the text `stopped` then.
    OpenResult bounded(std::function<OpenResult(std::stop_token)> work,
                       std::chrono::milliseconds deadline, std::stop_token stop,
                       const std::string& stopped) {
        struct Shared {
            std::mutex mutex;
            std::condition_variable_any done;
            std::optional<OpenResult> result;
            // Requested when the caller gives up, or when the lane closes.
            std::stop_source stop;
        };
        auto shared = std::make_shared<Shared>();
        const bool spawned = calls_.spawn([shared, work = std::move(work)](std::stop_token lane) {
            std::stop_callback on_close(lane, [&] { shared->stop.request_stop(); });
            OpenResult result = std::unexpected(std::string("the desktop could not be asked"));
            try {
                result = work(shared->stop.get_token());
            } catch (const std::exception& error) {
                result =
                    std::unexpected(std::string("the desktop could not be asked: ") + error.what());
            }
            {
                std::lock_guard lock(shared->mutex);
                shared->result = std::move(result);
            }
            shared->done.notify_all();
        });
        if (!spawned) {
            return std::unexpected(std::string("the desktop could not be asked"));
        }
        std::unique_lock lock(shared->mutex);
        if (shared->done.wait_for(lock, stop, deadline,
                                  [&] { return shared->result.has_value(); })) {
            return std::move(*shared->result);
        }
        lock.unlock();
        shared->stop.request_stop();
        return std::unexpected(stop.stop_requested() ? stopped : unanswered(true, "the desktop"));
    }

    GioOpenerOptions options_;
    runtime::LongLane calls_;
};

}  // namespace

std::shared_ptr<Opener> gio_opener(GioOpenerOptions options) {
    return std::make_shared<GioOpener>(options);
}

}  // namespace quillo::platform
