// korvel-reg: the installer's hand on the machine-wide registry store, where the product's
// installation leaves what the program only reads ("installedBy" under "Software\Tavrin\Korvel").
// The Debian package's maintainer scripts run it as root; the store is the one of
// ${KORVEL_SYSTEM_DIR:-/var/lib/tavrin/korvel}.
//
//   korvel-reg set KEY NAME TEXT     writes NAME as a REG_SZ of TEXT, creating KEY when missing
//   korvel-reg delete KEY NAME       deletes the value; one that is missing is no error
//
// Exit status 0 on success, 1 when the store could not be written, 2 for a wrong command line.

#include <iostream>
#include <string>

#include "ext/registry/Registry.h"

namespace {

int usage() {
    std::cerr << "usage: korvel-reg set KEY NAME TEXT\n"
                 "       korvel-reg delete KEY NAME\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "set" && argc == 5) {
        if (ext::reg_set_string(ext::RegRoot::LocalMachine, argv[2], argv[3], argv[4]))
            return 0;
        std::cerr << "korvel-reg: couldn't write '" << argv[3] << "' under '" << argv[2]
                  << "' of the machine-wide registry store\n";
        return 1;
    }
    if (command == "delete" && argc == 4) {
        ext::reg_delete_value(ext::RegRoot::LocalMachine, argv[2], argv[3]);
        return 0;
    }
    return usage();
}
