// read_clipboard_image through the dispatcher against the real X clipboard
// (run under xvfb-run): another process owns the clipboard, set through GTK,
// and this one runs the GTK main loop the shell's reader answers on.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include <thread>
#include <unistd.h>

#include "lib/dispatcher.h"
#include "lib/states.h"
#include "platform/base64.h"
#include "platform/process.h"
#include "shell/clipboard.h"
#include "support/support.h"

namespace kd::test {
namespace {

// Everything but the clipboard read stays headless. The read blocks its caller, so it must not run
// on the thread that serves the main loop.
class ClipboardApp : public HeadlessApp {
public:
    Result<std::optional<std::string>> clipboard_png() override { return shell::clipboard_png_blocking(); }
};

// Owns the clipboard until destroyed.
class Owner {
public:
    // Returns once the child has printed "ready", which it does only after taking the clipboard,
    // so a read that follows cannot come too early. The wait also ends when the child closes its
    // output.
    explicit Owner(const std::string& mode) {
        ProcessCommand cmd;
        cmd.program = binary_dir() + "/tests/shell/clipboard_owner";
        cmd.args = {mode};
        cmd.in = Stdio::null;
        cmd.out = Stdio::piped;
        auto c = Child::spawn(cmd);
        if (!c) throw std::runtime_error(c.error().text);
        m_child = std::move(*c);
        std::string got;
        char ch;
        while (got.find("ready\n") == std::string::npos && ::read(m_child.stdout_fd(), &ch, 1) == 1) got.push_back(ch);
    }
    // The X server drops a selection when its owner's connection ends, so the clipboard has no
    // owner afterwards.
    ~Owner() {
        m_child.kill_group();
        (void)m_child.wait();
    }

private:
    Child m_child;
};

// Runs the command on a worker while this thread serves the GTK main loop.
Result<Json> read_clipboard() {
    auto app = std::make_shared<ClipboardApp>();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::optional<Result<Json>> out;
    std::thread worker([&] {
        // The result is stored before the quit is queued and read only after the join, so it needs
        // no lock.
        out = invoke_and_wait("read_clipboard_image", Json::object(), app);
        // An idle callback may be added from any thread and runs inside the loop. Quitting this
        // way also works if the worker finishes before g_main_loop_run starts: the callback waits
        // for the loop, while a direct quit would be lost.
        g_idle_add(+[](gpointer l) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; },
                   loop);
    });
    g_main_loop_run(loop);
    worker.join();
    g_main_loop_unref(loop);
    return std::move(*out);
}

// Depth and colour type are read from the file's header, the rest from the decoded picture,
// because the decoder would not show how the file stored its pixels.
struct Png {
    int width = 0, height = 0, depth = 0, colour_type = 0;
    std::vector<unsigned char> rgba;
};

Png decode(const Json& answer) {
    auto bytes = base64_decode(answer.get<std::string>());
    EXPECT_TRUE(bytes.ok());
    Png p;
    const std::string& b = *bytes;
    EXPECT_EQ(b.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(b.substr(12, 4), "IHDR");
    // Eight signature bytes, four of chunk length, four of "IHDR" and four each for width and
    // height put the depth at 24 and the colour type at 25.
    p.depth = static_cast<unsigned char>(b[24]);
    p.colour_type = static_cast<unsigned char>(b[25]);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(b.data()), b.size(), nullptr);
    // Closing tells the loader that no more data comes and finishes the picture. The pixbuf
    // belongs to the loader, so the pixels are copied out before the loader is released.
    gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader);
    p.width = gdk_pixbuf_get_width(pb);
    p.height = gdk_pixbuf_get_height(pb);
    const guchar* px = gdk_pixbuf_get_pixels(pb);
    // Copies one row of four-byte pixels, enough for the 2x1 images offered here.
    p.rgba.assign(px, px + p.width * 4);
    g_object_unref(loader);
    return p;
}

TEST(ClipboardImage, png_wins_and_every_image_comes_back_as_8_bit_rgba) {
    {
        Owner owner("png-and-bmp");
        auto r = read_clipboard();
        ASSERT_TRUE(r.ok()) << r.error().text;
        ASSERT_TRUE(r->is_string());
        Png p = decode(*r);
        EXPECT_EQ(p.depth, 8);
        // In PNG, colour type 6 is red, green and blue with alpha.
        EXPECT_EQ(p.colour_type, 6);
        ASSERT_EQ(p.width, 2);
        EXPECT_EQ(p.height, 1);
        // From the PNG offer: its transparent red pixel, then opaque blue.
        EXPECT_EQ(std::vector<int>(p.rgba.begin(), p.rgba.end()), (std::vector<int>{255, 0, 0, 0, 0, 0, 255, 255}));
    }
    {
        // The first owner ended with its block, so this offer stands alone.
        Owner owner("bmp");
        auto r = read_clipboard();
        ASSERT_TRUE(r.ok()) << r.error().text;
        Png p = decode(*r);
        EXPECT_EQ(p.colour_type, 6);
        // The BMP holds 40 in each colour and no alpha; the reader must add 255.
        EXPECT_EQ(std::vector<int>(p.rgba.begin(), p.rgba.end()), (std::vector<int>{40, 40, 40, 255, 40, 40, 40, 255}));
    }
}

TEST(ClipboardImage, text_or_nothing_is_null_and_a_broken_image_an_error) {
    {
        Owner owner("text");
        auto r = read_clipboard();
        ASSERT_TRUE(r.ok()) << r.error().text;
        // An offer without an image is a success with null, not an error.
        EXPECT_EQ(*r, Json(nullptr));
    }
    {
        Owner owner("broken-png");
        auto r = read_clipboard();
        ASSERT_FALSE(r.ok());
        // Compared letter for letter, odd wording included.
        EXPECT_EQ(r.error().text,
                  "The image or the text that was about the be transferred to/from the clipboard could not be converted "
                  "to the appropriate format.");
    }
    // The owner is gone: the clipboard is empty.
    auto r = read_clipboard();
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(*r, Json(nullptr));
}

}  // namespace
}  // namespace kd::test

// GTK must be set up before a test touches the clipboard, and it takes its own options out of argv
// before GoogleTest reads the rest.
int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
