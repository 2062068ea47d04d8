#pragma once

// What an update object needs of the updater run: where packages go, where they come from, whom
// their signatures must chain to and which package database installs go into.

#include <string>

namespace kvl {

struct UpdateContext {
    // The update folder, kept private to the updater (mode 0700, its own).
    std::string folder;
    // "https://" + update host + "/integrations/".
    std::string baseUrl;
    // A PEM file of trusted package signers; empty: the signer certificate built into the program.
    std::string trustStore;
    // The root folder of the package database that installs and package queries use (dpkg's
    // --root); empty: the system's own.
    std::string installRoot;
};

// The certificate of the maker's package signer, which every downloaded package's signature must
// chain to unless a trust store is set.
extern const char kBuiltInPackageSigner[];

}  // namespace kvl
