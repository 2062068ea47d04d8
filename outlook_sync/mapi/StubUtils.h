#pragma once

// TavrinOutlookSync links against no MAPI library: it finds the MAPI provider library at run time,
// loads it once per process and forwards every MAPI function it uses to the provider's export of
// the same name. The forwarding entries below have the signatures of the MAPI functions (see
// MapiAbi.h); when no provider is loaded, or the provider lacks the export, an entry calls nothing
// and answers its "unavailable" value (E_FAIL, 0, no buffer, or nothing).
//
// The provider is, in this order:
// 1. a provider library already loaded in the process ("libolmapi32.so", then "libmsmapi32.so",
//    looked up without loading anything);
// 2. else the first candidate of getMailClientDllPath that loads. Only absolute paths are loaded; a
//    relative candidate is skipped with a log line.
// The first provider adopted stays loaded until the process ends; adopting another one later frees
// that one again. Every adoption increments the provider sequence number, and each forwarding
// entry looks its export up again when the number moved since its last lookup.
//
// Thread safety: every function may be called from any thread; the provider handle and the
// forwarding cache are read and exchanged atomically.

#include <optional>
#include <string>
#include <vector>

#include "outlook_sync/mapi/MapiAbi.h"

namespace mapistub {

// The module handle of the provider (as dlopen gives it); null when none could be loaded.
void* GetPrivateMAPI();

// Makes a loaded module (a counted dlopen handle, which this call takes over) the provider. When a
// provider is set already it stays, and the new handle is closed.
void adoptProviderModule(void* module);

// How many providers were adopted (or offered for adoption) so far.
unsigned providerSequence();

// The candidate paths of the provider, in order, empty entries left out and duplicates kept:
// the installed Outlook's MAPI libraries (none on this system: logged), the default mail client's
// "DllPathEx" and "DllPath" (under HKLM "Software\Clients\Mail", the key named by its default
// value), and last getSystemMapiPath.
std::vector<std::string> getMailClientDllPath();

// The installed Outlook MAPI libraries found through the installer's component categories; this
// system has no installer categories, so the result is empty (and says so in the log).
std::vector<std::string> listInstalledOutlookMapi();

// The registry key path (under HKLM) of the default mail client, or nothing when there is none.
std::optional<std::string> GetHKeyMapiClient();

// A REG_SZ value as stored, or a REG_EXPAND_SZ value with its %NAME% references expanded; empty for
// a value that is missing, longer than 259 UTF-16 characters, of another type, or whose expansion
// needs 259 characters or more.
std::string RegQueryWszExpand(const std::string& key, const std::string& valueName);

// The system's own MAPI library: the local store's provider "libtavrin-mapi-store.so" beside the
// running executable.
std::string getSystemMapiPath();

// The forwarding entries.
HRESULT MAPIInitialize(MAPIINIT_0* init);
void MAPIUninitialize();
HRESULT MAPILogonEx(ULONG_PTR uiParam, const void* profileName, const void* password, ULONG flags,
                    IMAPISession** session);
HRESULT MAPIAdminProfiles(ULONG flags, IProfAdmin** admin);
HRESULT HrQueryAllRows(IMAPITable* table, const SPropTagArray* tags,
                       const SRestriction* restriction, const SSortOrderSet* sortOrder,
                       LONG maxRows, SRowSet** rows);
HRESULT HrGetOneProp(IMAPIProp* object, ULONG tag, SPropValue** value);
void FreeProws(SRowSet* rows);
ULONG MAPIFreeBuffer(void* buffer);
SCODE MAPIAllocateBuffer(ULONG size, void** buffer);
SCODE MAPIAllocateMore(ULONG size, void* parent, void** buffer);

}  // namespace mapistub
