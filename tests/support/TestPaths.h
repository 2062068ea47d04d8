#pragma once

// Where the checkout and the build that the tests and benchmarks were configured in are. The
// folders are compiled into one small file of their own rather than into every test's compile
// command, so that a build of another checkout compiles the same commands and reuses the
// compiler cache.

#include <string>

namespace kvlt {

// The checkout's top folder.
const std::string& sourceDir();
// The build's top folder: the program and every helper the tests run are built below it.
const std::string& binaryDir();
// tests/data of the checkout.
const std::string& testDataDir();

}  // namespace kvlt
