// The window face for people, on a virtual X display.
#include "support/display_list.hpp"
#include "support/process.hpp"
#include "support/scripted_run.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace {

// An Xvfb of 1280 x 1024 on a free display, ended with the test.
class VirtualDisplay {
public:
    VirtualDisplay() : server_({"Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}) {}
    ~VirtualDisplay()
    {
        server_.signal(SIGTERM);
        server_.wait();
    }

    // ":N" once the server runs; empty when it did not start.
    std::string name()
    {
        qgtest::eventually([&] { return server_.out().find('\n') != std::string::npos || server_.exited(); });
        std::string out = server_.out();
        std::size_t end = out.find('\n');
        return end == std::string::npos ? "" : ":" + out.substr(0, end);
    }

private:
    qgtest::Child server_;
};

TEST(Window, ShowsThePanelScaledToTheDesktop)
{
    VirtualDisplay display;
    std::string name = display.name();
    ASSERT_FALSE(name.empty()) << "Xvfb did not start";
    qgtest::ScriptedRun run;
    qgtest::RunOptions options;
    options.env["DISPLAY"] = name;
    options.env["QG_EMU_WINDOW"] = "1";
    std::string shot = run.file("window.png");
    auto result = qgtest::run({std::string(QG_TEST_DOUBLE_DIR) + "/inkview-probe", "draw"},
                              run.options("wait-text 5000 Large grey\nwindow-screenshot " + shot + "\nexit\n", options));
    EXPECT_EQ(result.status, 0) << result.err;
    qgtest::GreyPicture window = qgtest::read_png(shot);
    // 1072 x 1448 fits 90 % of the 1024 pixels' height, 921, leaving room
    // for the title bar.
    double scale = 921.0 / 1448;
    EXPECT_EQ(window.width, static_cast<int>(1072 * scale));
    EXPECT_EQ(window.height, static_cast<int>(1448 * scale));
    auto at = [&](int x, int y) { return window.at(static_cast<int>(x * scale), static_cast<int>(y * scale)); };
    EXPECT_EQ(at(90, 250), 0);      // the black fill
    EXPECT_EQ(at(250, 250), 255);   // inside the frame
    EXPECT_EQ(at(410, 250), 170);   // the grey fill
    EXPECT_EQ(at(550, 250), 255);   // drawn but never updated
}

}  // namespace
