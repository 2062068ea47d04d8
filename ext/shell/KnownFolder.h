#pragma once

// Known folders of the system, as this platform places them:
//   RoamingAppData   ${XDG_CONFIG_HOME:-$HOME/.config}
//   LocalAppData     ${XDG_DATA_HOME:-$HOME/.local/share}
//   ProgramData      ${KORVEL_SYSTEM_DIR:-/var/lib/tavrin/korvel}, the machine-wide data folder
//   ProgramFilesX64, ProgramFilesX86
//                    ${KORVEL_PROGRAM_FILES:-/opt}, where the maker's other programs are installed
//   System           /etc
//   Profile          $HOME, else the home folder of the user's account

#include <string>

enum class ExtKnownFolder {
    RoamingAppData,
    LocalAppData,
    ProgramData,
    ProgramFilesX64,
    ProgramFilesX86,
    System,
    Profile
};

// Writes the folder's path, NUL-terminated UTF-8, into buf and creates the folder (with its
// parents) when missing. *size holds the buffer's size on entry and the bytes written (NUL
// included) on return, which is also the result. A path that does not fit is never cut: the result
// is -2, buf holds the empty text and *size the bytes needed (a null buf asks for the size this
// way). 0 (buf empty) when the folder cannot be determined or created, -1 for a null or negative
// size.
int ext_knownfolder(char* buf, int* size, ExtKnownFolder id);

// The folder the Outlook integration and TavrinOutlookSync share: Tavrin/OutlookIntegration in the
// roaming application-data folder (${XDG_CONFIG_HOME:-$HOME/.config}). Only its last level is
// created when missing, so a missing Tavrin folder is a failure: ext::Exception
// "ext_prefdir() returned -10".
std::string ext_prefdir();

namespace ext {

// The folder's path, created when missing; empty when it cannot be determined or created.
std::string known_folder(ExtKnownFolder id);

// The folder's path without looking at the disk; empty when it cannot be determined.
std::string known_folder_path(ExtKnownFolder id);

}  // namespace ext
