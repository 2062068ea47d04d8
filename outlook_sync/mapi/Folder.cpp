#include "outlook_sync/mapi/Folder.h"

#include <exception>
#include <iterator>

#include <fmt/format.h>

#include "logging/Strings.h"
#include "outlook_sync/app/SyncLog.h"
#include "outlook_sync/app/SyncUsageReporter.h"
#include "outlook_sync/mapi/StubUtils.h"
#include "outlook_sync/recurrence/AppointmentRecurrence.h"
#include "utils/Singleton.h"

namespace kvl::mapi {

namespace {

constexpr std::int64_t kUnixEpochTicks = 116444736000000000LL;
constexpr std::uint64_t kWindowTicks = 14 * kMinutesPerDay * kTicksPerMinute;

// A named property a query needs: its long id in the query's property set and the type expected.
struct NamedProperty {
    LONG lid;
    const char* checkName;
    ULONG type;
};

// The columns of a query by slot; a slot whose tag is 0 is missing. Row values are matched to
// slots by property id and taken only when their type is the slot's type.
class Columns {
  public:
    explicit Columns(std::size_t count) : tags_(count, 0) {}

    void set(std::size_t slot, ULONG tag) { tags_[slot] = tag; }
    ULONG tag(std::size_t slot) const { return tags_[slot]; }

    std::vector<ULONG> present() const {
        std::vector<ULONG> tags;
        for (ULONG tag : tags_)
            if (tag != 0)
                tags.push_back(tag);
        return tags;
    }

    std::vector<const SPropValue*> match(const SRow& row) const {
        std::vector<const SPropValue*> values(tags_.size(), nullptr);
        for (ULONG i = 0; i < row.cValues; ++i) {
            const SPropValue& value = row.lpProps[i];
            for (std::size_t slot = 0; slot < tags_.size(); ++slot)
                if (tags_[slot] != 0 && tags_[slot] == value.ulPropTag)
                    values[slot] = &value;
        }
        return values;
    }

  private:
    std::vector<ULONG> tags_;
};

// The tags of the named properties, set into the first slots of columns; false when the folder
// cannot name them. *missing counts the names without a usable tag.
bool setNamedTags(IMAPIFolder* folder, const GUID& propertySet, const NamedProperty* names,
                  std::size_t count, Columns& columns, int* missing) {
    GUID set = propertySet;
    std::vector<MAPINAMEID> ids(count);
    std::vector<MAPINAMEID*> pointers(count);
    for (std::size_t i = 0; i < count; ++i) {
        ids[i].lpguid = &set;
        ids[i].ulKind = MNID_ID;
        ids[i].Kind.lID = names[i].lid;
        pointers[i] = &ids[i];
    }
    SPropTagArray* raw = nullptr;
    const HRESULT hr = folder->GetIDsFromNames(static_cast<ULONG>(count), pointers.data(), 0, &raw);
    const MapiBuffer<SPropTagArray> tags(raw);
    if (FAILED(hr)) {
        SYNC_ERROR("GetIDsFromNames() failed with HRESULT {:#x}", static_cast<ULONG>(hr));
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const ULONG tag = tags && i < tags->cValues ? tags->aulPropTag[i] : 0;
        if (PROP_ID(tag) == 0 || PROP_TYPE(tag) == PT_ERROR) {
            SYNC_ERROR("Invalid property tag {:#x} for property '{}'", tag, names[i].checkName);
            ++*missing;
            continue;
        }
        columns.set(i, CHANGE_PROP_TYPE(tag, names[i].type));
    }
    return true;
}

ItemTime itemTimeOf(std::uint64_t fileTime) {
    return ItemTime(FileTimeDuration(static_cast<std::int64_t>(fileTime) - kUnixEpochTicks));
}

ItemTime itemTimeOf(const SPropValue* value) {
    return value ? itemTimeOf(fileTimeValue(value->Value.ft)) : ItemTime{};
}

std::string textOf(const SPropValue* value) {
    return value ? ext::to_utf8(value->Value.lpszW) : std::string();
}

std::string binaryText(const SPropValue* value) {
    return entryIdText(value->Value.bin.lpb, value->Value.bin.cb);
}

// ---- Appointments

constexpr NamedProperty kAppointmentNames[] = {
    {0x820D, "PR_APPOINTMENT_START_WHOLE", PT_SYSTIME},
    {0x820E, "PR_APPOINTMENT_END_WHOLE", PT_SYSTIME},
    {0x8215, "PR_APPOINTMENT_SUB_TYPE", PT_BOOLEAN},
    {0x8205, "PR_BUSY_STATUS", PT_LONG},
    {0x8223, "PR_RECURRING", PT_BOOLEAN},
    {0x8216, "PR_APPOINTMENT_RECUR", PT_BINARY},
    {0x8233, "PR_TIME_ZONE_STRUCT", PT_BINARY},
    {0x8235, "PR_CLIP_START", PT_SYSTIME},
    {0x8236, "PR_CLIP_END", PT_SYSTIME},
};

// Slots of the appointment columns: the named properties first, in their order.
enum AppointmentSlot : std::size_t {
    StartWhole,
    EndWhole,
    SubType,
    BusyStatus,
    Recurring,
    Recurrence,
    TimeZone,
    ClipStart,
    ClipEnd,
    AppointmentEntryId,
    Subject,
    StartDate,
    EndDate,
    Importance,
    Sensitivity,
    AppointmentSlots
};

Columns appointmentColumns() {
    Columns columns(AppointmentSlots);
    columns.set(AppointmentEntryId, PR_ENTRYID);
    columns.set(Subject, PR_SUBJECT_W);
    columns.set(StartDate, PR_START_DATE);
    columns.set(EndDate, PR_END_DATE);
    columns.set(Importance, PR_IMPORTANCE);
    columns.set(Sensitivity, PR_SENSITIVITY);
    return columns;
}

// Appends the appointment of one row, or the occurrences of its series.
void readAppointment(const std::vector<const SPropValue*>& v, const Folder::Clock& clock,
                     std::vector<Appointment>& out) {
    if (!v[AppointmentEntryId])
        return;
    Appointment appointment;
    appointment.id = binaryText(v[AppointmentEntryId]);
    appointment.subject = textOf(v[Subject]);
    appointment.start = itemTimeOf(v[StartDate]);
    appointment.end = itemTimeOf(v[EndDate]);
    appointment.importance = v[Importance] ? v[Importance]->Value.l : 1;
    appointment.sensitivity = v[Sensitivity] ? v[Sensitivity]->Value.l : 0;
    appointment.busyStatus = v[BusyStatus] ? v[BusyStatus]->Value.l : 0;
    appointment.allDayEvent = v[SubType] && v[SubType]->Value.b != 0;
    const bool recurring = v[Recurring] && v[Recurring]->Value.b != 0;
    std::optional<TimeZoneStruct> zone;
    if (v[TimeZone] && v[TimeZone]->Value.bin.cb >= TimeZoneStruct::kSize)
        zone = TimeZoneStruct::fromBytes(v[TimeZone]->Value.bin.lpb, TimeZoneStruct::kSize);

    if (!(v[Recurrence] && recurring)) {
        if (v[StartWhole])
            appointment.start = itemTimeOf(v[StartWhole]);
        if (v[EndWhole])
            appointment.end = itemTimeOf(v[EndWhole]);
        out.push_back(std::move(appointment));
        return;
    }
    const SBinary& blob = v[Recurrence]->Value.bin;
    const std::uint64_t now = clock();
    std::vector<Occurrence> occurrences;
    try {
        occurrences = parseAppointmentRecurrence(blob.lpb, blob.cb, now, now + kWindowTicks,
                                                 zone ? &*zone : nullptr);
    } catch (const std::exception& e) {
        // The report names where the data failed and how large it is; the calendar's contents
        // stay on the machine.
        SYNC_ERROR("Couldn't read the recurrence of '{}': {}", appointment.id, e.what());
        Singleton<SyncUsageReporter>::instance().reportErrorOnce(
            SyncError::RecurrenceParserException, e.what(), {{"size", blob.cb}});
        return;
    }
    for (const Occurrence& occurrence : occurrences) {
        if (!occurrence.start || !occurrence.end)
            continue;
        Appointment item = appointment;
        item.id = fmt::format("{}_{:#x}", appointment.id, occurrence.day);
        // An occurrence is never marked all-day, whatever the series is.
        item.allDayEvent = false;
        if (occurrence.subject)
            item.subject = *occurrence.subject;
        item.start = itemTimeOf(*occurrence.start);
        item.end = itemTimeOf(*occurrence.end);
        out.push_back(std::move(item));
    }
}

// ---- Contacts

constexpr NamedProperty kContactNames[] = {
    {0x801A, "PR_HOME_ADDRESS", PT_UNICODE},
    {0x801B, "PR_WORK_ADDRESS", PT_UNICODE},
    {0x801C, "PR_OTHER_ADDRESS", PT_UNICODE},
    {0x8062, "PR_INSTANT_MESSAGING_ADDRESS", PT_UNICODE},
    {0x8083, "PR_EMAIL1_EMAIL_ADDRESS", PT_UNICODE},
    {0x8093, "PR_EMAIL2_EMAIL_ADDRESS", PT_UNICODE},
    {0x80A3, "PR_EMAIL3_EMAIL_ADDRESS", PT_UNICODE},
};

// The contact's text fields by slot: the named properties first, in their order, then the
// properties of fixed ids.
struct ContactField {
    ULONG id;  // 0 for the named ones
    std::string Contact::*field;
};
const ContactField kContactFields[] = {
    {0, &Contact::HomeAddress},
    {0, &Contact::WorkAddress},
    {0, &Contact::OtherAddress},
    {0, &Contact::InstantMessagingAddress},
    {0, &Contact::Email1EmailAddress},
    {0, &Contact::Email2EmailAddress},
    {0, &Contact::Email3EmailAddress},
    {0x0037, &Contact::Subject},
    {0x3A4F, &Contact::NickName},
    {0x3A16, &Contact::CompanyName},
    {0x3A46, &Contact::Profession},
    {0x3A19, &Contact::OfficeLocation},
    {0x3A18, &Contact::DepartmentName},
    {0x3A08, &Contact::BusinessTelephoneNumber},
    {0x3A1B, &Contact::Business2TelephoneNumber},
    {0x3A24, &Contact::BusinessFaxNumber},
    {0x3A51, &Contact::BusinessHomePage},
    {0x3A09, &Contact::HomeTelephoneNumber},
    {0x3A2F, &Contact::Home2TelephoneNumber},
    {0x3A25, &Contact::HomeFaxNumber},
    {0x3A50, &Contact::PersonalHomePage},
    {0x3A1E, &Contact::CarTelephoneNumber},
    {0x3A1C, &Contact::MobileTelephoneNumber},
    {0x3A1F, &Contact::OtherTelephoneNumber},
};
constexpr std::size_t kContactEntryIdSlot = std::size(kContactFields);

Columns contactColumns() {
    Columns columns(kContactEntryIdSlot + 1);
    for (std::size_t slot = std::size(kContactNames); slot < kContactEntryIdSlot; ++slot)
        columns.set(slot, PROP_TAG(PT_UNICODE, kContactFields[slot].id));
    columns.set(kContactEntryIdSlot, PR_ENTRYID);
    return columns;
}

// The contents table of the folder with the columns set; null when it cannot be had.
Ref<IMAPITable> contentsTable(IMAPIFolder* folder, const Columns& columns, int missing) {
    Ref<IMAPITable> table;
    if (const HRESULT hr = folder->GetContentsTable(MAPI_UNICODE, table.out()); FAILED(hr)) {
        SYNC_ERROR("GetContentsTable() failed with HRESULT {:#x}", static_cast<ULONG>(hr));
        return {};
    }
    if (!table) {
        SYNC_ERROR("GetContentsTable() failed with HRESULT {:#x}", static_cast<ULONG>(E_FAIL));
        return {};
    }
    const TagArray tags(columns.present());
    if (const HRESULT hr = table->SetColumns(tags.get(), TBL_BATCH); FAILED(hr))
        SYNC_WARN("SetColumns() failed with HRESULT {:#x} ({} missing properties)",
                  static_cast<ULONG>(hr), missing);
    return table;
}

bool seek(IMAPITable* table, LONG firstRow) {
    if (const HRESULT hr = table->SeekRow(BOOKMARK_BEGINNING, firstRow, nullptr); FAILED(hr)) {
        SYNC_ERROR("SeekRow({}) failed with HRESULT {:#x}", firstRow, static_cast<ULONG>(hr));
        return false;
    }
    return true;
}

// Every row of the table from its cursor through perRow; Failed when a query failed (logged),
// NoRows when the table gave no row.
QueryResult readRows(IMAPITable* table, LONG pageSize,
                     const std::function<void(const SRow&)>& perRow) {
    std::size_t rows = 0;
    const HRESULT hr = forEachRow(table, pageSize, [&](const SRow& row) {
        ++rows;
        perRow(row);
    });
    if (FAILED(hr)) {
        SYNC_ERROR("QueryRows() failed with HRESULT {:#x}", static_cast<ULONG>(hr));
        return QueryResult::Failed;
    }
    return rows != 0 ? QueryResult::Read : QueryResult::NoRows;
}

template <class Record>
void appendAll(std::vector<Record>& out, std::vector<Record>& read) {
    out.reserve(out.size() + read.size());
    std::move(read.begin(), read.end(), std::back_inserter(out));
}

}  // namespace

QueryResult Folder::queryAppointments(LONG firstRow, LONG rowCount,
                                      std::vector<Appointment>& appointments) {
    return queryAppointments(firstRow, rowCount, appointments, fileTimeNow);
}

QueryResult Folder::queryAppointments(LONG firstRow, LONG rowCount,
                                      std::vector<Appointment>& appointments, const Clock& clock) {
    if (!folder_)
        return QueryResult::Failed;
    Columns columns = appointmentColumns();
    int missing = 0;
    if (!setNamedTags(folder_.get(), PSETID_Appointment, kAppointmentNames,
                      std::size(kAppointmentNames), columns, &missing))
        return QueryResult::Failed;
    const Ref<IMAPITable> table = contentsTable(folder_.get(), columns, missing);
    if (!table)
        return QueryResult::Failed;

    // (ClipEnd exists and ClipEnd > now) or ClipEnd does not exist. Without a ClipEnd property
    // in the store no item has one, and every row passes anyway.
    if (const ULONG clipEnd = columns.tag(ClipEnd)) {
        SPropValue now{};
        now.ulPropTag = clipEnd;
        now.Value.ft = fileTimeOf(clock());
        SRestriction endsLater[2]{};
        endsLater[0].rt = RES_EXIST;
        endsLater[0].res.resExist.ulPropTag = clipEnd;
        endsLater[1].rt = RES_PROPERTY;
        endsLater[1].res.resProperty = SPropertyRestriction{RELOP_GT, clipEnd, &now};
        SRestriction exists{};
        exists.rt = RES_EXIST;
        exists.res.resExist.ulPropTag = clipEnd;
        SRestriction either[2]{};
        either[0].rt = RES_AND;
        either[0].res.resAnd = SAndRestriction{2, endsLater};
        either[1].rt = RES_NOT;
        either[1].res.resNot = SNotRestriction{0, &exists};
        SRestriction restriction{};
        restriction.rt = RES_OR;
        restriction.res.resOr = SOrRestriction{2, either};
        if (const HRESULT hr = table->Restrict(&restriction, TBL_BATCH); FAILED(hr))
            SYNC_WARN("Restrict() failed with HRESULT {:#x}", static_cast<ULONG>(hr));
    }
    if (!seek(table.get(), firstRow))
        return QueryResult::Failed;
    std::vector<Appointment> read;
    const QueryResult rows = readRows(table.get(), rowCount, [&](const SRow& row) {
        readAppointment(columns.match(row), clock, read);
    });
    if (!rows)
        return rows;
    appendAll(appointments, read);
    return QueryResult::Read;
}

QueryResult Folder::queryContacts(LONG firstRow, LONG rowCount, std::vector<Contact>& contacts) {
    if (!folder_)
        return QueryResult::Failed;
    Columns columns = contactColumns();
    int missing = 0;
    if (!setNamedTags(folder_.get(), PSETID_Address, kContactNames, std::size(kContactNames),
                      columns, &missing))
        return QueryResult::Failed;
    const Ref<IMAPITable> table = contentsTable(folder_.get(), columns, missing);
    if (!table || !seek(table.get(), firstRow))
        return QueryResult::Failed;
    std::vector<Contact> read;
    const QueryResult rows = readRows(table.get(), rowCount, [&](const SRow& row) {
        const std::vector<const SPropValue*> values = columns.match(row);
        if (!values[kContactEntryIdSlot])
            return;
        Contact contact;
        contact.EntryId = binaryText(values[kContactEntryIdSlot]);
        for (std::size_t slot = 0; slot < kContactEntryIdSlot; ++slot)
            contact.*kContactFields[slot].field = textOf(values[slot]);
        read.push_back(std::move(contact));
    });
    if (!rows)
        return rows;
    appendAll(contacts, read);
    return QueryResult::Read;
}

QueryResult Folder::queryChildren(std::vector<FolderRow>& children) {
    if (!folder_)
        return QueryResult::Failed;
    Ref<IMAPITable> table;
    if (const HRESULT hr = folder_->GetHierarchyTable(MAPI_UNICODE | CONVENIENT_DEPTH, table.out());
        FAILED(hr) || !table) {
        SYNC_ERROR("GetHierarchyTable() failed with HRESULT {:#x}",
                   static_cast<ULONG>(FAILED(hr) ? hr : E_FAIL));
        return QueryResult::Failed;
    }
    const TagArray tags{PR_ENTRYID, PR_DISPLAY_NAME_W};
    if (const HRESULT hr = table->SetColumns(tags.get(), TBL_BATCH); FAILED(hr))
        SYNC_DEBUG("SetColumns() failed with HRESULT {:#x}", static_cast<ULONG>(hr));
    if (!seek(table.get(), 0))
        return QueryResult::Failed;
    Columns columns(2);
    columns.set(0, PR_ENTRYID);
    columns.set(1, PR_DISPLAY_NAME_W);
    std::vector<FolderRow> read;
    const QueryResult rows = readRows(table.get(), 100, [&](const SRow& row) {
        const std::vector<const SPropValue*> values = columns.match(row);
        if (values[0] && values[1])
            read.push_back({binaryText(values[0]), textOf(values[1])});
    });
    if (!rows)
        return rows;
    appendAll(children, read);
    return QueryResult::Read;
}

std::string Folder::queryMessageClass() {
    if (!folder_)
        return {};
    Ref<IMAPITable> table;
    if (const HRESULT hr = folder_->GetContentsTable(MAPI_UNICODE, table.out());
        FAILED(hr) || !table) {
        SYNC_ERROR("GetContentsTable() failed with HRESULT {:#x}",
                   static_cast<ULONG>(FAILED(hr) ? hr : E_FAIL));
        return {};
    }
    const TagArray tags{PR_ENTRYID, PR_MESSAGE_CLASS_W};
    if (const HRESULT hr = table->SetColumns(tags.get(), TBL_BATCH); FAILED(hr))
        SYNC_DEBUG("SetColumns() failed with HRESULT {:#x}", static_cast<ULONG>(hr));
    if (const HRESULT hr = table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr); FAILED(hr)) {
        SYNC_ERROR("SeekRow(0) failed with HRESULT {:#x}", static_cast<ULONG>(hr));
        return {};
    }
    SRowSet* raw = nullptr;
    const HRESULT hr = table->QueryRows(1, 0, &raw);
    const std::unique_ptr<SRowSet, void (*)(SRowSet*)> rows(raw, mapistub::FreeProws);
    if (FAILED(hr) || !rows) {
        SYNC_ERROR("QueryRows() failed with HRESULT {:#x}",
                   static_cast<ULONG>(FAILED(hr) ? hr : E_FAIL));
        return {};
    }
    if (rows->cRows == 0)
        return {};
    Columns columns(2);
    columns.set(0, PR_ENTRYID);
    columns.set(1, PR_MESSAGE_CLASS_W);
    const std::vector<const SPropValue*> values = columns.match(rows->aRow[0]);
    return values[0] && values[1] ? textOf(values[1]) : std::string();
}

std::optional<std::string> Folder::getName() {
    if (!folder_)
        return std::nullopt;
    return getStringProperty(folder_.get(), PR_DISPLAY_NAME_W);
}

}  // namespace kvl::mapi
