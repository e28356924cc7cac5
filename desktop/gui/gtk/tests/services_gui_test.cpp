/*
 * Exercises the GUI layer's services on a live GTK display: a non-modal message dialog, a folder
 * chooser the page asks for, clipboard reads from another thread, the tray icon with its menu, and
 * the main loop's posted work and quit code. Each test acts as a user would, through GTK calls or
 * an X close request, then waits with spin_until for the GUI's callback or the page's posted
 * result. The tests hold no handles to the windows the GUI opens, so toplevel_titled finds them by
 * title and type. Tests that loop over cases wait for each case's window to go before the next
 * case starts.
 */
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/gui/gtk/tests/gui_fixture.h"
// After gtest: X11's macros (None, Bool, ...) would break its headers.
#include <gdk/gdkx.h>

namespace quillo::desktop::gui::test {
namespace {

using ServicesTest = GuiTest;

// Scans every toplevel and returns the last visible one that has the given GType and exactly this
// title, or nullptr when none matches.
GtkWindow* toplevel_titled(const std::string& title, GType type) {
    GtkWindow* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l != nullptr; l = l->next) {
        GtkWindow* window = GTK_WINDOW(l->data);
        const char* t = gtk_window_get_title(window);
        // The null check on the title comes before the comparison, because comparing a std::string
        // with a null char pointer is undefined.
        if (G_TYPE_CHECK_INSTANCE_TYPE(window, type) && gtk_widget_get_visible(GTK_WIDGET(window)) &&
            t != nullptr && title == t) {
            found = window;
        }
    }
    g_list_free(all);
    return found;
}

TEST_F(ServicesTest, MessageDialogAnswers) {
    const MessageDialogSpec hint{
        "Brastow Downloader keeps downloading",
        "Brastow Downloader is still running in the notification area, so your downloads "
        "continue. Use Quit in the tray menu to exit.",
        "OK", "Don't show again"};
    // The three ways a user can end the dialog, each paired with the answer the callback must
    // receive.
    enum class Act { confirm_button, cancel_button, close_box };
    const struct {
        Act act;
        DialogAnswer answer;
    } cases[] = {
        {Act::confirm_button, DialogAnswer::confirm},
        {Act::cancel_button, DialogAnswer::cancel},
        {Act::close_box, DialogAnswer::dismissed},
    };
    // Only the first pass waits for drawing and takes a screenshot, so the picture is taken once
    // rather than for every case.
    bool first = true;
    for (const auto& c : cases) {
        std::vector<DialogAnswer> answers;
        // Each pass opens a fresh dialog from the same spec; every callback call is collected, so
        // an answer delivered twice fails the equality check below.
        ASSERT_TRUE(gui().show_message_dialog(hint, [&](DialogAnswer a) { answers.push_back(a); }));
        GtkWindow* dialog = nullptr;
        // Waits until the dialog is mapped, not just found, so that its X window exists when a
        // close request is sent to it.
        ASSERT_TRUE(spin_until([&] {
            dialog = toplevel_titled(hint.title, GTK_TYPE_MESSAGE_DIALOG);
            return dialog != nullptr && gtk_widget_get_mapped(GTK_WIDGET(dialog));
        }));
        EXPECT_FALSE(gtk_window_get_modal(dialog)) << "the hint must not block the program";
        gchar* text = nullptr;
        g_object_get(dialog, "text", &text, nullptr);
        EXPECT_EQ(std::string(text), hint.message);
        g_free(text);
        // The buttons are located by response id: the confirm button answers OK, and the second
        // button, labelled from the spec, answers CANCEL.
        GtkWidget* ok = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
        GtkWidget* cancel =
            gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
        ASSERT_NE(ok, nullptr);
        ASSERT_NE(cancel, nullptr);
        EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(ok)), "OK");
        EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(cancel)), "Don't show again");
        if (first) {
            wait_drawn(GTK_WIDGET(dialog));
            screenshot("hint-dialog");
            first = false;
        }
        switch (c.act) {
            case Act::confirm_button:
                gtk_button_clicked(GTK_BUTTON(ok));
                break;
            case Act::cancel_button:
                gtk_button_clicked(GTK_BUTTON(cancel));
                break;
            case Act::close_box:
                // Pressing neither button: the window manager's close request goes to the dialog's
                // X window, which must come back as dismissed.
                send_close_request(GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(dialog))));
                break;
        }
        ASSERT_TRUE(spin_until([&] { return !answers.empty(); }));
        EXPECT_EQ(answers, std::vector<DialogAnswer>{c.answer});
        // Waits for this dialog to disappear so that the next pass cannot find the old one by the
        // same title.
        ASSERT_TRUE(spin_until(
            [&] { return toplevel_titled(hint.title, GTK_TYPE_MESSAGE_DIALOG) == nullptr; }));
    }
}

TEST_F(ServicesTest, FolderPickerAnswersThePage) {
    // Both folders are created under HOME; the chooser opens at either the inner one or its
    // parent.
    const std::filesystem::path start = std::filesystem::path(std::getenv("HOME")) / "picks";
    const std::filesystem::path chosen = start / "Films";
    std::filesystem::create_directories(chosen);
    open(main_spec());
    // The test never moves a chooser to another folder once it is open: GTK 3's path bar
    // aborts the process when one of its icon lookups comes back after a folder change has
    // replaced the button it was for, which a loaded machine makes likely. The user takes the
    // folder the chooser opened at, or closes it at once, before anything in it has loaded.
    const struct {
        const char* name;
        std::filesystem::path opens_at;
        bool accept;
        Json value;
    } cases[] = {
        {"the folder it opened at, taken", chosen, true, chosen.string()},
        {"closed at once", start, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The count taken beforehand lets the wait below look for exactly one new result from this
        // case.
        const std::size_t before = posted("main", "result").size();
        // The page asks the frame for a folder by the same call route it uses for other commands,
        // and the answer comes back posted to it as "result".
        page_does("main", Json{{"do", "call"},
                               {"cmd", "frame:dialog.pick_folder"},
                               {"args", {{"title", "Save downloads into"},
                                         {"defaultPath", c.opens_at.string()}}}});
        GtkWindow* picker = nullptr;
        ASSERT_TRUE(spin_until([&] {
            picker = toplevel_titled("Save downloads into", GTK_TYPE_FILE_CHOOSER_DIALOG);
            return picker != nullptr;
        }));
        EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(picker)),
                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
        if (c.accept) {
            // It opens where the page asked (the folder loads on the loop); with nothing
            // selected in it, the folder itself is the choice.
            auto current = [&] {
                gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(picker));
                const std::string path = folder != nullptr ? folder : "";
                g_free(folder);
                return path;
            };
            EXPECT_TRUE(spin_until([&] { return current() == c.opens_at.string(); })) << current();
            gtk_dialog_response(GTK_DIALOG(picker), GTK_RESPONSE_ACCEPT);
        } else {
            gtk_dialog_response(GTK_DIALOG(picker), GTK_RESPONSE_CANCEL);
        }
        wait_posted("main", "result", before + 1);
        // The envelope arrives as a JSON string inside the posted message; it must equal a success
        // envelope holding the chosen path, or null when the chooser was cancelled.
        EXPECT_EQ(Json::parse(posted("main", "result").back()["envelope"].get<std::string>()),
                  ok_envelope(c.value));
        // The chooser is torn down by posted work, which cancels its lookups still in flight:
        // they come back here, harmlessly, and not in a later test.
        (void)spin_until([] { return false; }, 300ms);
    }
}

TEST_F(ServicesTest, ClipboardTextIsReadOnTheMainThreadForOtherThreads) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    const struct {
        std::optional<std::string> text;
    } cases[] = {{"  https://example.com/files/a.ZIP\n"}, {std::nullopt}, {"two words"}};
    for (const auto& c : cases) {
        if (c.text) {
            gtk_clipboard_set_text(clipboard, c.text->c_str(), -1);
        } else {
            gtk_clipboard_clear(clipboard);
        }
        std::optional<std::string> got;
        std::atomic<bool> done{false};
        // wait_clipboard_text blocks until the main thread answers, so it runs on a worker while
        // this thread keeps the loop turning; the wakeup makes the loop re-check done at once
        // rather than at its next event.
        std::jthread watcher([&] {
            got = wait_clipboard_text(gui(), {}, 10s);
            done = true;
            g_main_context_wakeup(nullptr);
        });
        ASSERT_TRUE(spin_until([&] { return done.load(); }));
        // Joining before the check ensures the worker's write to got is complete when it is read.
        watcher.join();
        EXPECT_EQ(got, c.text);
    }
}

TEST_F(ServicesTest, TrayMenuItemsAndIcon) {
    // The tray takes this file as a themed icon: its name without extension and its folder, as the
    // checks on the indicator below show.
    const std::filesystem::path icon = std::filesystem::path(std::getenv("HOME")) / "icons/quillo.png";
    std::filesystem::create_directories(icon.parent_path());
    // Builds a square image with alpha, fills it with one colour and encodes it as PNG bytes.
    auto png_of_size = [](int size) {
        GdkPixbuf* image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
        gdk_pixbuf_fill(image, 0x1f6febff);
        gchar* png = nullptr;
        gsize png_size = 0;
        EXPECT_TRUE(gdk_pixbuf_save_to_buffer(image, &png, &png_size, "png", nullptr, nullptr));
        g_object_unref(image);
        std::vector<std::uint8_t> bytes(png, png + png_size);
        g_free(png);
        return bytes;
    };
    const std::vector<std::vector<std::uint8_t>> sizes{png_of_size(32), png_of_size(128)};
    std::ofstream(icon, std::ios::binary)
        .write(reinterpret_cast<const char*>(sizes[0].data()),
               static_cast<std::streamsize>(sizes[0].size()));
    // Both pictures become the default icon list; the list read back below must still hold exactly
    // widths 32 and 128 after the two refused calls.
    EXPECT_TRUE(gui().set_default_icon(sizes));
    // One picture that is no image, or none at all, leaves the icon as it was.
    const std::vector<std::vector<std::uint8_t>> with_garbage{png_of_size(32),
                                                              {'n', 'o', 't', ' ', 'p', 'n', 'g'}};
    // One unreadable picture rejects the whole set, and so does an empty set, both with bad_icon.
    EXPECT_EQ(gui().set_default_icon(with_garbage), std::unexpected(GuiError::bad_icon));
    EXPECT_EQ(gui().set_default_icon({}), std::unexpected(GuiError::bad_icon));
    GList* icons = gtk_window_get_default_icon_list();
    std::vector<int> widths;
    for (GList* l = icons; l != nullptr; l = l->next) {
        widths.push_back(gdk_pixbuf_get_width(GDK_PIXBUF(l->data)));
    }
    g_list_free(icons);
    EXPECT_EQ(widths, (std::vector<int>{32, 128}));

    std::vector<std::string> clicked;
    const TraySpec spec{"main", icon.string(), "Brastow Downloader",
                        {{"show", "Show Brastow Downloader"}, {"pause_all", "Pause all"},
                         {"quit", "Quit"}},
                        "show"};
    ASSERT_TRUE(gui().build_tray(spec, [&](const std::string& id) { clicked.push_back(id); }));
    // A second tray is refused even with a null callback, and the first tray's callback stays in
    // place.
    EXPECT_EQ(gui().build_tray(spec, nullptr), std::unexpected(GuiError::tray_exists));

    AppIndicator* indicator = gtk().tray_indicator();
    ASSERT_NE(indicator, nullptr);
    EXPECT_STREQ(app_indicator_get_id(indicator), "main");
    EXPECT_STREQ(app_indicator_get_icon(indicator), "quillo");
    EXPECT_EQ(std::string(app_indicator_get_icon_theme_path(indicator)), icon.parent_path().string());
    EXPECT_STREQ(app_indicator_get_title(indicator), "Brastow Downloader");
    EXPECT_EQ(app_indicator_get_status(indicator), APP_INDICATOR_STATUS_ACTIVE);

    // Activating every menu item in order must call the callback once per item with its id, in
    // menu order.
    GList* items = gtk_container_get_children(GTK_CONTAINER(gtk().tray_menu()));
    std::vector<std::string> labels;
    for (GList* l = items; l != nullptr; l = l->next) {
        labels.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(l->data)));
        gtk_menu_item_activate(GTK_MENU_ITEM(l->data));
    }
    g_list_free(items);
    EXPECT_EQ(labels, (std::vector<std::string>{"Show Brastow Downloader", "Pause all", "Quit"}));
    EXPECT_EQ(clicked, (std::vector<std::string>{"show", "pause_all", "quit"}));
    // The spec's last field names the item that the indicator's secondary activation triggers,
    // here the one with the id "show".
    GtkWidget* secondary = app_indicator_get_secondary_activate_target(indicator);
    ASSERT_NE(secondary, nullptr);
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(secondary)), "Show Brastow Downloader");
}

TEST_F(ServicesTest, LoopRunsPostedWorkUntilQuit) {
    const std::thread::id main_thread = std::this_thread::get_id();
    std::vector<std::thread::id> ran_on;
    // Off the main thread, window calls are refused, but post and quit are accepted; the three
    // posted closures must all run on the main thread before run returns the quit code.
    std::jthread worker([&] {
        EXPECT_FALSE(gui().on_main_thread());
        EXPECT_EQ(gui().show("main"), std::unexpected(GuiError::not_main_thread));
        for (int i = 0; i < 3; ++i) {
            gui().post([&] { ran_on.push_back(std::this_thread::get_id()); });
        }
        gui().quit(7);
    });
    EXPECT_EQ(gui().run(), 7);
    worker.join();
    EXPECT_EQ(ran_on, std::vector<std::thread::id>(3, main_thread));

    // A quit queued while no loop is running is kept, and the next run returns its code at once.
    gui().quit(4);
    EXPECT_EQ(gui().run(), 4) << "a quit asked for before the loop runs still ends it";
}

}  // namespace
}  // namespace quillo::desktop::gui::test
