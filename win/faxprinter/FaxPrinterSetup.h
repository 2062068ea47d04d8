#pragma once

// Installation and removal of the fax printer on CUPS, for the run modes "install_faxprinter" and
// "remove_faxprinter" (both as root). The files come from the folder "fax" beside the executable,
// which must be root's and writable by nobody else, and each must match its SHA-256 in that
// folder's list "fax.sha256":
//
//   tavrinfax               the backend         -> <server-bin>/backend/tavrinfax (0700: cupsd
//                                                  runs it as root)
//   tavrinfax-filter        the filter          -> <server-bin>/filter/tavrinfax-filter
//   libmorsk.so             the port monitor    -> <server-bin>/tavrin/libmorsk.so
//   Tavrin_FaxPrinter.ppd   the printer's PPD   -> <data-dir>/model/Tavrin_FaxPrinter.ppd
//
// (<server-bin> and <data-dir>: ${CUPS_SERVERBIN:-/usr/lib/cups},
// ${CUPS_DATADIR:-/usr/share/cups}.) Each source is opened once, never through a link, and its
// bytes as read are both checked and installed; each is written beside its destination and
// renamed over it. The monitor's key in the machine-wide registry store names the port ("name")
// and the library ("Driver", its absolute path); the queue "Tavrin_FaxPrinter" ("Tavrin
// FaxPrinter") is created over IPP on the device "tavrinfax:/Tavrin%20FaxPort", not shared, with
// the operation policy "authenticated", so that CUPS authenticates who submits each job (the job's
// owner names the folder its fax goes to). A failed installation takes back what it changed: the
// files and monitor values it wrote over are written back as they were (so a queue that the
// removal before could not take away keeps working), what it added goes, and so do the folders it
// made while empty; the removal leaves no empty key behind. The spooler (cupsd) is stopped
// and started around the file changes through SpoolerControl. The spool folder "Tavrin/FaxPrinter"
// of the machine-wide data folder is root's and closed to other accounts (0755): the print
// backend makes each user's private folder in it for that user at the user's first fax, so that
// no account can make, take or block another's.

#include <string>

namespace kvl {

// The whole installation; throws ext::Exception (the run mode then ends with -1).
void installDriver();
// The whole removal; what is already gone counts as removed. Leaves the spooler stopped; throws
// ext::Exception.
void removeDriver();

// The run modes: 0 when done, -1 when the step threw (the spooler is then started again).
int installFaxPrinterMode();
int removeFaxPrinterMode();

}  // namespace kvl
