#pragma once

// One Outlook folder read into plain records: the appointments of a calendar folder (recurring
// series expanded into their occurrences of the next 14 days), the contacts of a contact folder,
// the folder's descendant folders, the message class of its first item and its display name.
//
// Every query reads its whole table, page by page (the row count is the page size), up to
// kMaxTableRows rows. A query answers false when a step fails (logged) and also when the table has
// no row; then nothing is appended and what the output already held stays. Its answer tells the
// two apart: a folder that could not be read is not an empty one.
// Used on one thread at a time.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "outlook_sync/app/ItemRecords.h"
#include "outlook_sync/mapi/UtilityImpl.h"

namespace kvl::mapi {

// A descendant folder: its entry id text and display name.
struct FolderRow {
    std::string entryId;
    std::string name;

    bool operator==(const FolderRow& other) const {
        return entryId == other.entryId && name == other.name;
    }
};

// What a query came to: rows read, a table without rows, or a step that failed (logged). True
// only when rows were read.
class QueryResult {
  public:
    enum Outcome { Read, NoRows, Failed };

    QueryResult(Outcome outcome) : outcome_(outcome) {}

    explicit operator bool() const { return outcome_ == Read; }
    bool failed() const { return outcome_ == Failed; }

  private:
    Outcome outcome_;
};

class Folder {
  public:
    // FILETIME ticks of the current moment.
    using Clock = std::function<std::uint64_t()>;

    Folder() = default;
    explicit Folder(Ref<IMAPIFolder> folder) : folder_(std::move(folder)) {}

    // True when a folder was opened.
    explicit operator bool() const { return static_cast<bool>(folder_); }

    // The appointments that have not ended (ClipEnd later than now, or no ClipEnd), from the
    // table's row firstRow on, read rowCount rows at a time. A recurring series gives its
    // occurrences from now to 14 days later, each with the id "<series id>_0x<day in hex>"; a
    // series whose recurrence cannot be read gives none (reported once per process, with the
    // size of the recurrence data and where it failed, never the data itself). Occurrences are
    // never all-day items, whatever the series is.
    QueryResult queryAppointments(LONG firstRow, LONG rowCount,
                                  std::vector<Appointment>& appointments);
    // The same with the current moment of the given clock (read again for each series).
    QueryResult queryAppointments(LONG firstRow, LONG rowCount,
                                  std::vector<Appointment>& appointments, const Clock& clock);
    // Every item of the folder as a contact (no class filter), the texts missing ones empty.
    QueryResult queryContacts(LONG firstRow, LONG rowCount, std::vector<Contact>& contacts);
    // Every descendant folder that has an entry id and a display name, depth first.
    QueryResult queryChildren(std::vector<FolderRow>& children);
    // The message class of the first item in the table's order; empty when unknown.
    std::string queryMessageClass();
    std::optional<std::string> getName();

  private:
    Ref<IMAPIFolder> folder_;
};

}  // namespace kvl::mapi
