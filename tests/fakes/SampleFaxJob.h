#pragma once

// The print job of a sample document for the fax benchmarks: the document (SampleFaxDocument.h)
// is rendered by ghostscript at fax resolution and its pages written as the printer driver's PCL.

#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "fakes/SampleFaxDocument.h"
#include "utils/pcl/PclJobWriter.h"

namespace kvlt {

// Writes the PostScript document of the given number of A4 pages to psPath and its print job to
// pclPath, with the rendered pages as page<N>.ppm in folder; false when ghostscript fails.
inline bool writeSampleFaxJob(const std::string& folder, int pages, const std::string& psPath,
                              const std::string& pclPath) {
    std::ofstream(psPath) << sampleFaxDocument(pages);
    const std::string render = fmt::format(
        "gs -q -dNOPAUSE -dBATCH -dSAFER -sPAPERSIZE=a4 -sDEVICE=ppmraw -r204x196 "
        "-sOutputFile={}/page%d.ppm {}",
        folder, psPath);
    if (std::system(render.c_str()) != 0)
        return false;
    kvl::pcl::PclJobWriter job;
    job.header(26, 0);
    for (int i = 1; i <= pages; ++i)
        job.rasterPage(kvl::pcl::readPnm(fmt::format("{}/page{}.ppm", folder, i)));
    job.save(pclPath);
    return true;
}

}  // namespace kvlt
