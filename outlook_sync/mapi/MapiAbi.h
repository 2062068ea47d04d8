#pragma once

// The MAPI-shaped interface between TavrinOutlookSync and a MAPI provider library: the value types,
// property tags, flags, result codes and interface identifiers, and the interfaces as abstract
// classes. The provider is a shared library loaded at run time that exports the ten functions
// declared at the end (with C linkage, so they are found by these names); every object it hands out
// is one of the interfaces below, counted by AddRef/Release.
//
// Conventions every implementation keeps:
// - Wide texts are UTF-16 (char16_t) and NUL-terminated; 8-bit texts are UTF-8.
// - Every buffer a function or method returns (row sets, property arrays, tag arrays, error
// records,
//   entry ids) comes from MAPIAllocateBuffer, with its parts allocated as MAPIAllocateMore of it;
//   the caller frees it with MAPIFreeBuffer (a row set with FreeProws).
// - Interface methods are called in this fixed order of the virtual table; new methods are only
//   ever appended.

#include <cstddef>
#include <cstdint>

using HRESULT = std::int32_t;
using SCODE = std::int32_t;
using ULONG = std::uint32_t;
using LONG = std::int32_t;
using ULONG_PTR = std::uintptr_t;
using BYTE = std::uint8_t;
using BOOKMARK = ULONG;

constexpr bool SUCCEEDED(HRESULT hr) {
    return hr >= 0;
}
constexpr bool FAILED(HRESULT hr) {
    return hr < 0;
}

// ---- Result codes
// --------------------------------------------------------------------------------
constexpr HRESULT S_OK = 0;
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057);
constexpr HRESULT MAPI_E_CALL_FAILED = E_FAIL;
constexpr HRESULT MAPI_E_NO_ACCESS = static_cast<HRESULT>(0x80070005);
constexpr HRESULT MAPI_E_NOT_ENOUGH_MEMORY = static_cast<HRESULT>(0x8007000E);
constexpr HRESULT MAPI_E_INVALID_PARAMETER = static_cast<HRESULT>(0x80070057);
constexpr HRESULT MAPI_E_NO_SUPPORT = static_cast<HRESULT>(0x80040102);
constexpr HRESULT MAPI_E_UNKNOWN_FLAGS = static_cast<HRESULT>(0x80040106);
constexpr HRESULT MAPI_E_INVALID_ENTRYID = static_cast<HRESULT>(0x80040107);
constexpr HRESULT MAPI_E_NOT_FOUND = static_cast<HRESULT>(0x8004010F);
constexpr HRESULT MAPI_E_LOGON_FAILED = static_cast<HRESULT>(0x80040111);
constexpr HRESULT MAPI_E_TOO_COMPLEX = static_cast<HRESULT>(0x80040117);
constexpr HRESULT MAPI_E_UNCONFIGURED = static_cast<HRESULT>(0x8004011C);
constexpr HRESULT MAPI_E_NOT_INITIALIZED = static_cast<HRESULT>(0x80040605);
constexpr HRESULT MAPI_W_ERRORS_RETURNED = 0x00040380;

// ---- Property types and tags
// ---------------------------------------------------------------------
constexpr ULONG PT_UNSPECIFIED = 0x0000;
constexpr ULONG PT_NULL = 0x0001;
constexpr ULONG PT_LONG = 0x0003;
constexpr ULONG PT_ERROR = 0x000A;
constexpr ULONG PT_BOOLEAN = 0x000B;
constexpr ULONG PT_I8 = 0x0014;
constexpr ULONG PT_STRING8 = 0x001E;
constexpr ULONG PT_UNICODE = 0x001F;
constexpr ULONG PT_SYSTIME = 0x0040;
constexpr ULONG PT_BINARY = 0x0102;

constexpr ULONG PROP_TYPE(ULONG tag) {
    return tag & 0xFFFF;
}
constexpr ULONG PROP_ID(ULONG tag) {
    return tag >> 16;
}
constexpr ULONG PROP_TAG(ULONG type, ULONG id) {
    return (id << 16) | type;
}
constexpr ULONG CHANGE_PROP_TYPE(ULONG tag, ULONG type) {
    return (tag & 0xFFFF0000u) | type;
}

constexpr ULONG PR_MESSAGE_CLASS_W = 0x001A001F;
constexpr ULONG PR_MESSAGE_CLASS_A = 0x001A001E;
constexpr ULONG PR_IMPORTANCE = 0x00170003;
constexpr ULONG PR_SENSITIVITY = 0x00360003;
constexpr ULONG PR_SUBJECT_W = 0x0037001F;
constexpr ULONG PR_START_DATE = 0x00600040;
constexpr ULONG PR_END_DATE = 0x00610040;
constexpr ULONG PR_OBJECT_TYPE = 0x0FFE0003;
constexpr ULONG PR_ENTRYID = 0x0FFF0102;
constexpr ULONG PR_DISPLAY_NAME_A = 0x3001001E;
constexpr ULONG PR_DISPLAY_NAME_W = 0x3001001F;
constexpr ULONG PR_DEFAULT_STORE = 0x3400000B;
constexpr ULONG PR_CONTAINER_CLASS_W = 0x3613001F;
constexpr ULONG PR_IPM_APPOINTMENT_ENTRYID = 0x36D00102;
constexpr ULONG PR_IPM_CONTACT_ENTRYID = 0x36D10102;
constexpr ULONG PR_DEFAULT_PROFILE = 0x3D04000B;

// ---- Flags
// ---------------------------------------------------------------------------------------
constexpr ULONG MAPI_INIT_VERSION = 0;
constexpr ULONG MAPI_MULTITHREAD_NOTIFICATIONS = 0x00000001;

constexpr ULONG MAPI_UNICODE = 0x80000000;
constexpr ULONG MAPI_NEW_SESSION = 0x00000002;
constexpr ULONG MAPI_EXTENDED = 0x00000020;
constexpr ULONG MAPI_USE_DEFAULT = 0x00000040;
constexpr ULONG MAPI_NO_MAIL = 0x00008000;

constexpr ULONG MDB_WRITE = 0x00000004;
constexpr ULONG MAPI_DEFERRED_ERRORS = 0x00000008;
constexpr ULONG MAPI_BEST_ACCESS = 0x00000010;
constexpr ULONG MDB_NO_MAIL = 0x00000080;

constexpr ULONG TBL_BATCH = 0x00000002;
constexpr ULONG CONVENIENT_DEPTH = 0x00000001;
constexpr BOOKMARK BOOKMARK_BEGINNING = 0;
constexpr BOOKMARK BOOKMARK_CURRENT = 1;
constexpr BOOKMARK BOOKMARK_END = 2;

constexpr ULONG MAPI_CREATE = 0x00000002;
constexpr ULONG MNID_ID = 0;
constexpr ULONG MNID_STRING = 1;

// Object types (OpenEntry's object type, PR_OBJECT_TYPE, notifications).
constexpr ULONG MAPI_STORE = 1;
constexpr ULONG MAPI_FOLDER = 3;
constexpr ULONG MAPI_MESSAGE = 5;

// Notification events.
constexpr ULONG fnevObjectCreated = 0x00000004;
constexpr ULONG fnevObjectDeleted = 0x00000008;
constexpr ULONG fnevObjectModified = 0x00000010;
constexpr ULONG fnevObjectMoved = 0x00000020;
constexpr ULONG fnevObjectCopied = 0x00000040;

// Restriction kinds and relations.
constexpr ULONG RES_AND = 0;
constexpr ULONG RES_OR = 1;
constexpr ULONG RES_NOT = 2;
constexpr ULONG RES_PROPERTY = 4;
constexpr ULONG RES_EXIST = 8;
constexpr ULONG RELOP_LT = 0;
constexpr ULONG RELOP_LE = 1;
constexpr ULONG RELOP_GT = 2;
constexpr ULONG RELOP_GE = 3;
constexpr ULONG RELOP_EQ = 4;
constexpr ULONG RELOP_NE = 5;

// ---- Value types
// ---------------------------------------------------------------------------------
struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};
using IID = GUID;

inline bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
        return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i])
            return false;
    return true;
}
inline bool operator!=(const GUID& a, const GUID& b) {
    return !(a == b);
}

constexpr IID IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_IMAPISession{0x00020300, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_IMAPITable{0x00020301, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_IMAPIAdviseSink{0x00020302, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_IMAPIProp{0x00020303, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_IMsgStore{0x00020306, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_IMessage{0x00020307, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_IMAPIFolder{0x0002030C, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr IID IID_IProfAdmin{0x0002031C, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Property sets of the named properties.
constexpr GUID PSETID_Appointment{0x00062002, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr GUID PSETID_Address{0x00062004, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// 100-nanosecond ticks since 1601-01-01 00:00 UTC, split as Windows keeps it.
struct FILETIME {
    std::uint32_t dwLowDateTime;
    std::uint32_t dwHighDateTime;
};

inline std::uint64_t fileTimeValue(const FILETIME& ft) {
    return (std::uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
}
inline FILETIME fileTimeOf(std::uint64_t ticks) {
    return FILETIME{static_cast<std::uint32_t>(ticks), static_cast<std::uint32_t>(ticks >> 32)};
}

// Entry ids are opaque byte strings; this layout is only a way to point at them.
struct ENTRYID {
    BYTE abFlags[4];
    BYTE ab[1];
};

struct SBinary {
    ULONG cb;
    BYTE* lpb;
};

union PropValueUnion {
    short int i;
    LONG l;
    ULONG ul;
    unsigned short int b;  // PT_BOOLEAN
    double dbl;
    FILETIME ft;      // PT_SYSTIME
    char* lpszA;      // PT_STRING8
    SBinary bin;      // PT_BINARY
    char16_t* lpszW;  // PT_UNICODE
    GUID* lpguid;
    std::int64_t li;  // PT_I8
    SCODE err;        // PT_ERROR
    LONG x;           // PT_NULL, PT_OBJECT
};

struct SPropValue {
    ULONG ulPropTag;
    ULONG dwAlignPad;
    PropValueUnion Value;
};

struct SPropTagArray {
    ULONG cValues;
    ULONG aulPropTag[1];
};
constexpr std::size_t CbNewSPropTagArray(std::size_t count) {
    return offsetof(SPropTagArray, aulPropTag) + count * sizeof(ULONG);
}

struct SRow {
    ULONG ulAdrEntryPad;
    ULONG cValues;
    SPropValue* lpProps;
};

struct SRowSet {
    ULONG cRows;
    SRow aRow[1];
};
constexpr std::size_t CbNewSRowSet(std::size_t count) {
    return offsetof(SRowSet, aRow) + count * sizeof(SRow);
}

struct SSortOrderSet;  // sorting is not offered: HrQueryAllRows takes no sort order

struct SRestriction;
struct SAndRestriction {
    ULONG cRes;
    SRestriction* lpRes;
};
using SOrRestriction = SAndRestriction;
struct SNotRestriction {
    ULONG ulReserved;
    SRestriction* lpRes;
};
struct SPropertyRestriction {
    ULONG relop;
    ULONG ulPropTag;
    SPropValue* lpProp;
};
struct SExistRestriction {
    ULONG ulReserved1;
    ULONG ulPropTag;
    ULONG ulReserved2;
};
struct SRestriction {
    ULONG rt;
    union {
        SAndRestriction resAnd;
        SOrRestriction resOr;
        SNotRestriction resNot;
        SPropertyRestriction resProperty;
        SExistRestriction resExist;
    } res;
};

struct MAPINAMEID {
    GUID* lpguid;
    ULONG ulKind;  // MNID_ID (lID) or MNID_STRING (lpwstrName)
    union {
        LONG lID;
        char16_t* lpwstrName;
    } Kind;
};

struct MAPIERROR {
    ULONG ulVersion;
    char16_t* lpszError;  // MAPI_UNICODE: UTF-16 texts
    char16_t* lpszComponent;
    ULONG ulLowLevelError;
    ULONG ulContext;
};

struct OBJECT_NOTIFICATION {
    ULONG cbEntryID;
    ENTRYID* lpEntryID;
    ULONG ulObjType;
    ULONG cbParentID;
    ENTRYID* lpParentID;
    ULONG cbOldID;
    ENTRYID* lpOldID;
    ULONG cbOldParentID;
    ENTRYID* lpOldParentID;
    SPropTagArray* lpPropTagArray;
};

struct NOTIFICATION {
    ULONG ulEventType;
    ULONG ulAlignPad;
    union {
        OBJECT_NOTIFICATION obj;
    } info;
};

// ---- Interfaces
// ----------------------------------------------------------------------------------
class IMAPITable;
class IMsgStore;

class IUnknown {
  public:
    // The interface iid of this object with a new reference, or E_NOINTERFACE and a null *out.
    virtual HRESULT QueryInterface(const IID& iid, void** out) = 0;
    virtual ULONG AddRef() = 0;
    // Drops one reference; the object goes with the last one.
    virtual ULONG Release() = 0;

  protected:
    ~IUnknown() = default;
};

// Receives change notifications of a store. OnNotify is called on the provider's notification
// thread, once per committed change of the store, with every event of that change that the
// registration's mask selects; the array lives until OnNotify returns.
class IMAPIAdviseSink : public IUnknown {
  public:
    virtual ULONG OnNotify(ULONG count, NOTIFICATION* notifications) = 0;

  protected:
    ~IMAPIAdviseSink() = default;
};

// An object with properties. GetProps gives one value per requested tag, in request order: a value
// of the requested type, or PT_ERROR with MAPI_E_NOT_FOUND (then the call answers
// MAPI_W_ERRORS_RETURNED). A PT_STRING8 request of a text property gives its UTF-8 bytes.
class IMAPIProp : public IUnknown {
  public:
    virtual HRESULT GetProps(const SPropTagArray* tags, ULONG flags, ULONG* count,
                             SPropValue** values) = 0;

  protected:
    ~IMAPIProp() = default;
};

// A table of rows with a cursor. SetColumns chooses the columns of later QueryRows calls;
// Restrict keeps the rows that match (RES_AND, RES_OR, RES_NOT, RES_EXIST and RES_PROPERTY with
// RELOP_GT on PT_SYSTIME; others answer MAPI_E_TOO_COMPLEX) and moves the cursor to the start;
// SeekRow moves the cursor rowCount rows from BOOKMARK_BEGINNING, _CURRENT or _END, kept within
// the table, and tells in *rowsSought how far from the origin it came to stand; QueryRows gives up
// to rowCount rows from the cursor and moves it past them (it may give fewer than asked while more
// remain; an empty row set means the end). Every row has the columns in SetColumns order, a
// missing value as PT_ERROR.
class IMAPITable : public IUnknown {
  public:
    virtual HRESULT SetColumns(const SPropTagArray* tags, ULONG flags) = 0;
    virtual HRESULT Restrict(const SRestriction* restriction, ULONG flags) = 0;
    virtual HRESULT SeekRow(BOOKMARK origin, LONG rowCount, LONG* rowsSought) = 0;
    virtual HRESULT QueryRows(LONG rowCount, ULONG flags, SRowSet** rows) = 0;

  protected:
    ~IMAPITable() = default;
};

// The profile administration: the table of profiles (PR_DISPLAY_NAME_A/_W, PR_DEFAULT_PROFILE).
class IProfAdmin : public IUnknown {
  public:
    virtual HRESULT GetProfileTable(ULONG flags, IMAPITable** table) = 0;

  protected:
    ~IProfAdmin() = default;
};

// A logged-on profile.
class IMAPISession : public IUnknown {
  public:
    // The table of the profile's stores: PR_ENTRYID, PR_DISPLAY_NAME_W/_A, PR_DEFAULT_STORE.
    virtual HRESULT GetMsgStoresTable(ULONG flags, IMAPITable** table) = 0;
    // A store of the profile by its entry id; a store may refuse some flag values (then
    // MAPI_E_NO_ACCESS, and GetLastError gives the store's reason).
    virtual HRESULT OpenMsgStore(ULONG_PTR uiParam, ULONG entryIdSize, const ENTRYID* entryId,
                                 const IID* iid, ULONG flags, IMsgStore** store) = 0;
    // The error record of the session's last failing call when hr is its result (MAPI_UNICODE
    // texts), else a null record and S_OK.
    virtual HRESULT GetLastError(HRESULT hr, ULONG flags, MAPIERROR** error) = 0;
    virtual HRESULT Logoff(ULONG_PTR uiParam, ULONG flags, ULONG reserved) = 0;

  protected:
    ~IMAPISession() = default;
};

class IMsgStore : public IMAPIProp {
  public:
    // Registers a sink for the events of the mask (fnevObject*) on the whole store (entry id
    // empty); *connection names the registration for Unadvise.
    virtual HRESULT Advise(ULONG entryIdSize, const ENTRYID* entryId, ULONG eventMask,
                           IMAPIAdviseSink* sink, ULONG_PTR* connection) = 0;
    // Ends a registration. When it returns, the sink's OnNotify is not running and is never
    // called again (a call from inside the sink's own OnNotify does not wait for itself).
    virtual HRESULT Unadvise(ULONG_PTR connection) = 0;
    // A folder or message by entry id, as the interface iid (its own interface when iid is
    // null), with its object type; an empty entry id opens the store's root folder. The root
    // folder and the inbox hold PR_IPM_APPOINTMENT_ENTRYID and PR_IPM_CONTACT_ENTRYID.
    virtual HRESULT OpenEntry(ULONG entryIdSize, const ENTRYID* entryId, const IID* iid,
                              ULONG flags, ULONG* objectType, IUnknown** object) = 0;
    // The inbox's entry id (one MAPI buffer) for any message class; *explicitClass, when asked
    // for, is set to null.
    virtual HRESULT GetReceiveFolder(const char16_t* messageClass, ULONG flags, ULONG* entryIdSize,
                                     ENTRYID** entryId, char16_t** explicitClass) = 0;

  protected:
    ~IMsgStore() = default;
};

class IMAPIFolder : public IMAPIProp {
  public:
    // The folder's items (default order: the order they were created in).
    virtual HRESULT GetContentsTable(ULONG flags, IMAPITable** table) = 0;
    // The child folders; with CONVENIENT_DEPTH every descendant, depth first.
    virtual HRESULT GetHierarchyTable(ULONG flags, IMAPITable** table) = 0;
    // Property tags of named properties, typed PT_UNSPECIFIED; without MAPI_CREATE an unknown
    // name gives PT_ERROR and the call answers MAPI_W_ERRORS_RETURNED.
    virtual HRESULT GetIDsFromNames(ULONG count, MAPINAMEID** names, ULONG flags,
                                    SPropTagArray** tags) = 0;

  protected:
    ~IMAPIFolder() = default;
};

class IMessage : public IMAPIProp {
  protected:
    ~IMessage() = default;
};

// ---- The provider's exported functions ---------------------------------------------------------
extern "C" {
using MAPIINIT_0 = void;
HRESULT MAPIInitialize(MAPIINIT_0* init);
void MAPIUninitialize();
// Logs on to the named profile (UTF-16 with MAPI_UNICODE, else UTF-8), or the default one with
// MAPI_USE_DEFAULT and no name.
HRESULT MAPILogonEx(ULONG_PTR uiParam, const void* profileName, const void* password, ULONG flags,
                    IMAPISession** session);
HRESULT MAPIAdminProfiles(ULONG flags, IProfAdmin** admin);
// SetColumns, Restrict, then every row from the start (at most maxRows when that is above 0).
HRESULT HrQueryAllRows(IMAPITable* table, const SPropTagArray* tags,
                       const SRestriction* restriction, const SSortOrderSet* sortOrder,
                       LONG maxRows, SRowSet** rows);
// One property; the error of a PT_ERROR value is the result (nothing is returned then).
HRESULT HrGetOneProp(IMAPIProp* object, ULONG tag, SPropValue** value);
void FreeProws(SRowSet* rows);
ULONG MAPIFreeBuffer(void* buffer);
SCODE MAPIAllocateBuffer(ULONG size, void** buffer);
SCODE MAPIAllocateMore(ULONG size, void* parent, void** buffer);
}

// Function types of the exports, for lookups by name.
using LPMAPIINITIALIZE = HRESULT (*)(MAPIINIT_0*);
using LPMAPIUNINITIALIZE = void (*)();
using LPMAPILOGONEX = HRESULT (*)(ULONG_PTR, const void*, const void*, ULONG, IMAPISession**);
using LPMAPIADMINPROFILES = HRESULT (*)(ULONG, IProfAdmin**);
using LPHRQUERYALLROWS = HRESULT (*)(IMAPITable*, const SPropTagArray*, const SRestriction*,
                                     const SSortOrderSet*, LONG, SRowSet**);
using LPHRGETONEPROP = HRESULT (*)(IMAPIProp*, ULONG, SPropValue**);
using LPFREEPROWS = void (*)(SRowSet*);
using LPMAPIFREEBUFFER = ULONG (*)(void*);
using LPMAPIALLOCATEBUFFER = SCODE (*)(ULONG, void**);
using LPMAPIALLOCATEMORE = SCODE (*)(ULONG, void*, void**);
