// Rows per second of reading 10,000 appointments (15 columns, with the ClipEnd restriction) and
// 10,000 contacts (25 columns) through the local store's MAPI provider, as the sync program reads
// a calendar and a contact folder (contents table, SetColumns, Restrict, one QueryRows), beside the
// sqlite3 shell writing the same items' property rows as JSON (sqlite3 -json, output to /dev/null)
// from the same file in the same run. Both are timed in wall-clock time; the shell's figure
// includes its process start. The ratios printed last are the provider's over the shell's.

#include <dlfcn.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "outlook_sync/localstore/ItemFields.h"
#include "outlook_sync/localstore/StoreDatabase.h"
#include "outlook_sync/mapi/MapiAbi.h"
#include "support/Poll.h"
#include "support/TestPaths.h"

namespace ls = kvl::localstore;

namespace {

constexpr int kItems = 10000;

struct Provider {
    void* module = ::dlopen((kvlt::binaryDir() + "/libtavrin-mapi-store.so").c_str(), RTLD_NOW);
    template <class F>
    F entry(const char* name) {
        return reinterpret_cast<F>(::dlsym(module, name));
    }
};

// The store file, filled once per run, and one logon to it.
struct Fixture {
    kvlt::TempDir temp{"kvl_bench_localstore_"};
    std::string file = temp.path + "/store.db";
    Provider provider;
    IMAPISession* session = nullptr;
    IMsgStore* store = nullptr;
    IMAPIFolder* calendar = nullptr;
    IMAPIFolder* contacts = nullptr;
    ls::Bytes calendarId;
    ls::Bytes contactsId;
    std::vector<ULONG> appointmentColumns;
    std::vector<ULONG> contactColumns;
    ULONG clipEnd = 0;

    static std::uint32_t tagOf(ls::StoreWriter& w, const ls::ItemField& f) {
        if (f.fixedTag)
            return f.fixedTag;
        std::uint8_t guid[16];
        ls::guidBytes(*f.set, guid);
        return PROP_TAG(f.type, w.namedPropertyId(guid, f.lid));
    }

    Fixture() {
        if (temp.path.empty() || !provider.module) {
            std::fprintf(stderr, "cannot set up: %s\n", ::dlerror());
            std::exit(1);
        }
        ::setenv("KORVEL_LOCAL_STORE", file.c_str(), 1);
        ls::Bytes storeId;
        {
            ls::Database db(file);
            ls::StoreWriter w(db);
            w.addProfile("Bench", true);
            ls::StoreOptions options;
            options.isDefault = true;
            storeId = w.addStore("Bench", "Bench", options);
            calendarId = w.defaultFolder("Bench", "calendar");
            contactsId = w.defaultFolder("Bench", "contacts");
            const std::uint64_t base = 134100000000000000ULL;  // 2025
            for (int i = 0; i < kItems; ++i) {
                std::vector<ls::Property> props;
                const auto start =
                    static_cast<std::int64_t>(base + std::uint64_t(i) * 36000000000ULL);
                for (const ls::ItemField& f : ls::appointmentFields()) {
                    const std::string column = f.column;
                    if (column == "AppointmentRecur" || column == "TimeZoneStruct")
                        continue;
                    if (f.type == PT_UNICODE)
                        props.push_back({tagOf(w, f), fmt::format("Appointment {}", i)});
                    else if (f.type == PT_SYSTIME)
                        props.push_back(
                            {tagOf(w, f),
                             start +
                                 (column.find("End") != std::string::npos ? 36000000000LL : 0)});
                    else
                        props.push_back({tagOf(w, f), std::int64_t{i % 3}});
                }
                w.addItem(calendarId, "IPM.Appointment", props);
                props.clear();
                for (const ls::ItemField& f : ls::contactFields())
                    props.push_back({tagOf(w, f), fmt::format("{} of contact {}", f.column, i)});
                w.addItem(contactsId, "IPM.Contact", props);
            }
            for (const ls::ItemField& f : ls::appointmentFields())
                appointmentColumns.push_back(tagOf(w, f));
            appointmentColumns.push_back(PR_ENTRYID);
            for (const ls::ItemField& f : ls::contactFields())
                contactColumns.push_back(tagOf(w, f));
            contactColumns.push_back(PR_ENTRYID);
            clipEnd = tagOf(w, *ls::findField(ls::appointmentFields(), "ClipEnd"));
            w.commit();
        }
        provider.entry<LPMAPIINITIALIZE>("MAPIInitialize")(nullptr);
        if (provider.entry<LPMAPILOGONEX>("MAPILogonEx")(0, nullptr, nullptr, 0x80008062,
                                                         &session) != S_OK ||
            session->OpenMsgStore(0, static_cast<ULONG>(storeId.size()),
                                  reinterpret_cast<const ENTRYID*>(storeId.data()), nullptr, 0x80,
                                  &store) != S_OK) {
            std::fprintf(stderr, "cannot log on\n");
            std::exit(1);
        }
        calendar = open(calendarId);
        contacts = open(contactsId);
    }
    IMAPIFolder* open(const ls::Bytes& id) {
        ULONG type = 0;
        IUnknown* object = nullptr;
        store->OpenEntry(static_cast<ULONG>(id.size()), reinterpret_cast<const ENTRYID*>(id.data()),
                         &IID_IMAPIFolder, 0, &type, &object);
        return static_cast<IMAPIFolder*>(object);
    }
    // The folder's rows through the provider; the number read.
    ULONG read(IMAPIFolder* folder, const std::vector<ULONG>& columns,
               const SRestriction* restriction) {
        IMAPITable* table = nullptr;
        folder->GetContentsTable(MAPI_UNICODE, &table);
        std::vector<ULONG> tags{static_cast<ULONG>(columns.size())};
        tags.insert(tags.end(), columns.begin(), columns.end());
        table->SetColumns(reinterpret_cast<SPropTagArray*>(tags.data()), TBL_BATCH);
        if (restriction)
            table->Restrict(restriction, TBL_BATCH);
        table->SeekRow(BOOKMARK_BEGINNING, 0, nullptr);
        SRowSet* rows = nullptr;
        table->QueryRows(kItems, 0, &rows);
        const ULONG n = rows ? rows->cRows : 0;
        provider.entry<LPFREEPROWS>("FreeProws")(rows);
        table->Release();
        return n;
    }
    std::string shellCommand(const ls::Bytes& folder) const {
        return fmt::format(
            "sqlite3 -json '{}' \"SELECT hex(i.entry_id) AS id, p.tag, p.value FROM items i JOIN "
            "props p ON p.item_id = i.id JOIN folders f ON f.id = i.folder_id WHERE "
            "hex(f.entry_id) = '{}' ORDER BY i.id\" > /dev/null",
            file, ls::hexText(folder));
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

double rates[4] = {0, 0, 0, 0};

class LoopTimer {
  public:
    LoopTimer(benchmark::State& state, double& rate)
        : state_(state), rate_(rate), start_(std::chrono::steady_clock::now()) {}
    ~LoopTimer() {
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start_;
        if (took.count() > 0 && state_.iterations() > 0)
            rate_ = static_cast<double>(state_.iterations()) * kItems / took.count();
        state_.SetItemsProcessed(state_.iterations() * kItems);
    }

  private:
    benchmark::State& state_;
    double& rate_;
    std::chrono::steady_clock::time_point start_;
};

void BM_ProviderAppointments(benchmark::State& state) {
    Fixture& f = fixture();
    SPropValue now{};
    now.ulPropTag = f.clipEnd;
    now.Value.ft = fileTimeOf(1);
    SRestriction both[2]{};
    both[0].rt = RES_EXIST;
    both[0].res.resExist.ulPropTag = f.clipEnd;
    both[1].rt = RES_PROPERTY;
    both[1].res.resProperty = SPropertyRestriction{RELOP_GT, f.clipEnd, &now};
    SRestriction exists = both[0];
    SRestriction either[2]{};
    either[0].rt = RES_AND;
    either[0].res.resAnd = SAndRestriction{2, both};
    either[1].rt = RES_NOT;
    either[1].res.resNot = SNotRestriction{0, &exists};
    SRestriction restriction{};
    restriction.rt = RES_OR;
    restriction.res.resOr = SOrRestriction{2, either};
    LoopTimer timer(state, rates[0]);
    for (auto _ : state)
        if (f.read(f.calendar, f.appointmentColumns, &restriction) != kItems) {
            state.SkipWithError("rows missing");
            break;
        }
}

void BM_ProviderContacts(benchmark::State& state) {
    Fixture& f = fixture();
    LoopTimer timer(state, rates[1]);
    for (auto _ : state)
        if (f.read(f.contacts, f.contactColumns, nullptr) != kItems) {
            state.SkipWithError("rows missing");
            break;
        }
}

void shell(benchmark::State& state, const ls::Bytes& folder, double& rate) {
    const std::string command = fixture().shellCommand(folder);
    LoopTimer timer(state, rate);
    for (auto _ : state)
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("sqlite3 failed");
            break;
        }
}

void BM_Sqlite3JsonAppointments(benchmark::State& state) {
    shell(state, fixture().calendarId, rates[2]);
}

void BM_Sqlite3JsonContacts(benchmark::State& state) {
    shell(state, fixture().contactsId, rates[3]);
}

BENCHMARK(BM_ProviderAppointments)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Sqlite3JsonAppointments)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ProviderContacts)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Sqlite3JsonContacts)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    fixture();
    benchmark::RunSpecifiedBenchmarks();
    const char* kinds[] = {"appointments", "contacts"};
    for (int i = 0; i < 2; ++i)
        if (rates[i] > 0 && rates[i + 2] > 0)
            std::printf(
                "%d %s: provider %.0f rows/s, sqlite3 -json %.0f rows/s, ratio provider/sqlite3 "
                "%.2f\n",
                kItems, kinds[i], rates[i], rates[i + 2], rates[i] / rates[i + 2]);
    benchmark::Shutdown();
    return 0;
}
