#pragma once

// The allowed and blocked web origins: the "whitelist" setting of the main settings, an object
// from origin to true (allowed) or false (blocked). The connection request and the Settings
// dialog change it one member at a time, each edit reading the current object and storing the
// whole object again; the rows the Settings dialog lists come from it.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace cfg {
class LiveConfig;
}

namespace gui {

// The "whitelist" object; {} (stored) when missing, {} when stored as something else.
nlohmann::json getWhitelist(cfg::LiveConfig& config);

// Records the decision for url. Nothing for an empty url. A member that exists is logged as
// changed ("changing whitelist record for url '{}': {} -> {}"); when it does not exist and
// mustExist is set, the error "whitelist doesn't contain url '{}'" is logged and nothing is
// stored. True when the whitelist was stored.
bool setWhitelistRecord(cfg::LiveConfig& config, const std::string& url, bool allowed,
                        bool mustExist);

// Erases url's member ("removing whitelist record for url '{}'"); the error "whitelist doesn't
// contain url '{}'" when it is not a member. True when the whitelist was stored.
bool removeWhitelistRecord(cfg::LiveConfig& config, const std::string& url);

// One listed origin of the Settings dialog.
struct WhitelistRow {
    static constexpr int kCheckBase = 14000;
    static constexpr int kRemoveBase = 13000;
    static constexpr int kMaxRows = 1000;

    std::string url;
    std::string label;  // the url, cut to 60 bytes with "..." when longer
    bool allowed = false;
    int checkId = 0;     // kCheckBase + row
    int removeId = 0;    // kRemoveBase + row
    bool first = false;  // the first row (a top border)
    bool last = false;   // not first, and its index is the member count less one (a bottom border)
};

// The rows of a whitelist object in the object's (byte) order: members whose value is not a
// boolean are skipped and the rows after them keep consecutive ids; at most kMaxRows rows. An
// array gives no rows (its elements name no url); anything else throws ext::Exception "rows must
// be an array or object type".
std::vector<WhitelistRow> whitelistRows(const nlohmann::json& whitelist);

// A url as a row shows it: longer than 60 bytes, its first 60 bytes without trailing blanks
// (spaces, tabs, carriage returns, line feeds) and "...".
std::string whitelistLabel(const std::string& url);

}  // namespace gui
