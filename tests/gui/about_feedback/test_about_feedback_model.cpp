// The About and Feedback dialogs' decisions without a desktop: the version line, the link
// addresses from the settings, the log folder handed to the opener, the subjects, and the
// description's limit for keys and pastes.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/LiveConfig.h"
#include "gui/AboutFeedback.h"
#include "platform/Platform.h"
#include "support/Folders.h"

TEST(AboutModel, VersionLineLinksAndLogFolder) {
    EXPECT_EQ(gui::aboutVersionText("3.17.8", ""), "Version 3.17.8");
    EXPECT_EQ(gui::aboutVersionText("3.17.8", "3.18.0"), "Version 3.17.8 (Available 3.18.0)");

    kvlt::IsolatedFolders folders;
    gui::AboutLinks links = gui::aboutLinks(cfg::liveConfig());
    EXPECT_EQ(links.siteLabel, "www.tavrin.example");
    EXPECT_EQ(links.siteUrl, "https://www.tavrin.example/");
    EXPECT_EQ(links.helpUrl, "https://help.tavrin.example/");
    cfg::liveConfig().set("site_host", "site.example:8443");
    cfg::liveConfig().set("help_host", "-x/../evil?");
    links = gui::aboutLinks(cfg::liveConfig());
    EXPECT_EQ(links.siteUrl, "https://site.example:8443/");
    EXPECT_EQ(links.helpUrl, "https://help.tavrin.example/") << "not a host name: the default";

    std::string opened;
    EXPECT_TRUE(gui::openLogFolder([&](const std::string& target) {
        opened = target;
        return 0;
    }));
    EXPECT_EQ(opened, platform::writableDir());
    EXPECT_FALSE(gui::openLogFolder([](const std::string&) { return -10; }));
}

TEST(FeedbackModel, SubjectsAndKeysAtTheLimit) {
    EXPECT_STREQ(gui::feedbackSubject(0), "Bug");
    EXPECT_STREQ(gui::feedbackSubject(2), "Other");
    EXPECT_STREQ(gui::feedbackSubject(3), "");
    EXPECT_STREQ(gui::feedbackDescriptionLabel(0), "Can you describe the bug you encountered?");
    EXPECT_STREQ(gui::feedbackDescriptionLabel(1), "Describe your idea");
    EXPECT_STREQ(gui::feedbackDescriptionLabel(-1), "");
    for (int key : {8, 127, 312, 313, 314, 315, 316, 317})
        EXPECT_TRUE(gui::keyPassesAtLimit(key)) << key;
    for (int key : {int('a'), int(' '), 13, 9, 318, 311})
        EXPECT_FALSE(gui::keyPassesAtLimit(key)) << key;
}

TEST(FeedbackModel, PasteKeepsToTheLimit) {
    struct Case {
        std::wstring text;
        long from, to;
        std::wstring clip;
        std::optional<std::wstring> result;
        long caret;
    };
    const Case cases[] = {
        {L"abc", 3, 3, L"de", std::nullopt, 0},     // fits: the paste goes on
        {L"abcd", 4, 4, L"efgh", L"abcdef", 6},     // at the end: cut to the limit
        {L"abcd", 1, 1, L"XYZ", L"aXYbcd", 3},      // at the caret, the old text kept
        {L"abcd", 1, 3, L"WXYZ", std::nullopt, 0},  // the selection is replaced: fits
        {L"abcdef", 6, 6, L"x", L"abcdef", 6},      // already full: nothing inserted
        {L"abcdefgh", 2, 2, L"x", L"abcdef", 2},    // beyond the limit: cut to it
        {L"ab", 9, 1, L"xxxxxxx", L"abxxxx", 6},    // caret past the end: at the end
    };
    for (const Case& c : cases) {
        const std::optional<gui::LimitedPaste> got =
            gui::limitPaste(c.text, c.from, c.to, c.clip, 6);
        SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
        ASSERT_EQ(got.has_value(), c.result.has_value());
        if (got) {
            EXPECT_TRUE(got->text == *c.result);
            EXPECT_EQ(got->caret, c.caret);
        }
    }
    const std::wstring full(64990, L'a');
    const auto big = gui::limitPaste(full, 64990, 64990, std::wstring(20, L'b'));
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->text.size(), gui::kDescriptionLimit);
    EXPECT_EQ(big->text.substr(64990), std::wstring(10, L'b'));
}
