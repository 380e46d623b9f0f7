// The remote shell's manual (docs/remote-shell.md) has a section for every command the shell
// lists: a new command without its page in the manual fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "firmware_testing.h"

namespace {

std::string read_manual() {
    std::ifstream in(std::string(TAMBER_SOURCE_DIR) + "/docs/remote-shell.md");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(RemoteShellManual, EveryCommandOfHelpHasItsSection) {
    const std::string manual = read_manual();
    ASSERT_FALSE(manual.empty());
    FirmwareTest firmware;
    firmware_test_run(firmware, [&](FirmwareTest& fw) {
        RemoteShell shell(fw);
        ASSERT_TRUE(shell.open());
        ASSERT_TRUE(shell.read_until("917>: "));
        const size_t mark = shell.output.size();
        ASSERT_TRUE(shell.type("help\r"));
        ASSERT_TRUE(shell.read_until("Find out more: ", 2000, mark));
        std::string listing = shell.output.substr(mark);
        listing = listing.substr(listing.find("Available commands:"));
        listing = std::regex_replace(listing, std::regex("\033\\[[0-9;]*m"), "");
        std::istringstream words(listing.substr(0, listing.find("Find out more:")));
        std::set<std::string> commands;
        std::string word;
        words >> word >> word; // "Available commands:"
        while(words >> word) commands.insert(word);
        ASSERT_TRUE(commands.count("help")) << listing;
        for(const std::string& command : commands) {
            // "?" is the other name of help, described in its section.
            const std::string section = command == "?" ? "### help" : "### " + command;
            EXPECT_NE(manual.find("\n" + section + "\n"), std::string::npos)
                << "docs/remote-shell.md has no section '" << section << "'";
        }
    });
}

} // namespace
