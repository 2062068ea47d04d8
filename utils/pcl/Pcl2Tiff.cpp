// pcl2tiff: converts one fax printer job to a fax TIFF.
//   pcl2tiff [-q] <in.pcl> <out.tiff>
// -q logs warnings and errors only. Exit code 0 on success, 1 when the conversion failed (the
// reason is printed on standard error), 2 on a usage error.
#include <cstdio>
#include <exception>
#include <string>

#include "logging/Logger.h"
#include "utils/pcl/PclConverter.h"

int main(int argc, char** argv) {
    int first = 1;
    if (argc > 1 && std::string(argv[1]) == "-q") {
        kvl::setLogLevel(kvl::severityLevel::warning);
        first = 2;
    }
    if (argc - first != 2) {
        std::fprintf(stderr, "usage: pcl2tiff [-q] <in.pcl> <out.tiff>\n");
        return 2;
    }
    try {
        kvl::PclConverter().convert(argv[first], argv[first + 1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pcl2tiff: %s\n", e.what());
        return 1;
    }
    return 0;
}
