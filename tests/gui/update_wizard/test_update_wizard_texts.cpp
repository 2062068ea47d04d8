// The update wizard's texts from the updater's data, without a desktop: the version lines
// ("pending..." until the device tells its version), the failure title and error line, and the
// lenient reading (missing members, data that is not an object) against the type error of a
// member of another JSON type.

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "gui/UpdateWizard.h"

using json = nlohmann::json;

TEST(UpdateWizardTexts, VersionLines) {
    struct Case {
        json data;
        std::string headset;
        std::string base;
    };
    const Case cases[] = {
        {json(), "Headset firmware version: pending...", "Base firmware version: pending..."},
        {json::object(), "Headset firmware version: pending...",
         "Base firmware version: pending..."},
        {json::array({1, 2}), "Headset firmware version: pending...",
         "Base firmware version: pending..."},
        {{{"headsetVersion", 0x5dd6}, {"baseVersion", 0x5522}},
         "Headset firmware version: 0x5dd6",
         "Base firmware version: 0x5522"},
        {{{"headsetVersion", 0x12}, {"baseVersion", 0}},
         "Headset firmware version: 0x0012",
         "Base firmware version: pending..."},
        {{{"headsetVersion", 0x12345}},
         "Headset firmware version: 0x12345",
         "Base firmware version: pending..."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(gui::headsetVersionLine(c.data), c.headset) << c.data.dump();
        EXPECT_EQ(gui::baseVersionLine(c.data), c.base) << c.data.dump();
    }
}

TEST(UpdateWizardTexts, FailureTexts) {
    gui::UpdateFailureTexts busy =
        gui::updateFailureTexts({{"title", "Updater Busy"}, {"message", "another update runs"}});
    EXPECT_EQ(busy.title, "Updater Busy");
    EXPECT_EQ(busy.error, "Error: another update runs (0)") << "no code reads as 0";

    gui::UpdateFailureTexts plain =
        gui::updateFailureTexts({{"title", ""}, {"message", "device lost"}, {"code", -3}});
    EXPECT_EQ(plain.title, "Updated Failed") << "an empty title takes the default";
    EXPECT_EQ(plain.error, "Error: device lost (-3)");

    EXPECT_EQ(gui::updateFailureTexts(json()).error, "Error:  (0)");
}

TEST(UpdateWizardTexts, MemberOfAnotherTypeRaisesTheTypeError) {
    EXPECT_THROW(gui::headsetVersionLine({{"headsetVersion", "0x5dd6"}}), json::type_error);
    EXPECT_THROW(gui::headsetVersionLine({{"headsetVersion", true}}), json::type_error);
    EXPECT_THROW(gui::baseVersionLine({{"baseVersion", nullptr}}), json::type_error);
    EXPECT_THROW(gui::updateFailureTexts({{"title", 5}}), json::type_error);
    EXPECT_THROW(gui::updateFailureTexts({{"message", "m"}, {"code", "7"}}), json::type_error);
}
