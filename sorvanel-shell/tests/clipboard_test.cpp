// The clipboard through the shell's handle, from a worker thread, as the
// plug-in host reaches it: written, then read back through GTK.

#include "test_page.hpp"

#include "sorvanel/shell/shell.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

using namespace sorvanel::shell;

TEST(Clipboard, AWorkerWritesAndReadsItOnTheWindowThread) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    auto shell = Shell::create(test_page::test_context(), ShellOptions{});
    const ShellHandle handle = shell->handle();
    // A start value unlike the written text, so a wait that runs out shows up as a mismatch.
    std::string read_back = "not read";
    std::thread worker([&] {
        std::promise<void> written;
        handle.write_clipboard("copied \xc3\xa4", [&] { written.set_value(); });
        if (written.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready) {
            std::promise<std::string> text;
            handle.read_clipboard([&](std::string value) { text.set_value(std::move(value)); });
            auto answer = text.get_future();
            if (answer.wait_for(std::chrono::seconds(20)) == std::future_status::ready)
                read_back = answer.get();
        }
        // Called whether or not the waits succeeded; without it run() below would not return and
        // the test would hang.
        shell->quit();
    });
    shell->run();
    // The join comes before the comparison because the worker writes read_back; after it the value
    // is complete and no longer shared.
    worker.join();
    EXPECT_EQ(read_back, "copied \xc3\xa4");
}
