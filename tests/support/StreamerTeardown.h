#pragma once

// The end of a screen-sharing streamer's test, after the streamer is destroyed: every thread it
// left detached has ended, and its log (shown, the tail of it, when the case failed) holds
// neither the room nor the ptrn of the session.

#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "integrations/screen-sharing/Streamer.h"
#include "support/LogCapture.h"
#include "support/Poll.h"

namespace kvlt {

inline void expectStreamerEnded(const CoutCapture& capture, const std::string& room,
                                const std::string& ptrn) {
    EXPECT_TRUE(eventually([] { return ss::streamerDetachedThreads() == 0; }, 15000));
    const std::string log = capture.text();
    if (::testing::Test::HasFailure())
        std::cerr << log.substr(log.size() > 60000 ? log.size() - 60000 : 0);
    EXPECT_EQ(log.find(room), std::string::npos) << "the room reached the log";
    EXPECT_EQ(log.find(ptrn), std::string::npos) << "the ptrn reached the log";
}

}  // namespace kvlt
