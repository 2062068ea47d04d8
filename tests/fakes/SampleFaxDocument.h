#pragma once

// Sample documents for the fax converter's tests and benchmarks, rendered by ghostscript.

#include <random>
#include <sstream>
#include <string>

namespace kvlt {

// A PostScript document of the given number of A4 pages: running text on every page, and on
// every third page (the second, fifth, ...) a photo-like picture and line art.
inline std::string sampleFaxDocument(int pages) {
    std::ostringstream ps;
    ps << "%!PS\n/Times-Roman findfont 11 scalefont setfont\n";
    const char* words[] = {"telephone", "facsimile", "invoice",  "quarterly", "report",
                           "delivery",  "number",    "customer", "office",    "meeting"};
    std::mt19937 random(7);
    for (int page = 0; page < pages; ++page) {
        ps << "/Helvetica-Bold findfont 18 scalefont setfont 72 780 moveto (Page " << page + 1
           << " of the sample fax) show\n/Times-Roman findfont 11 scalefont setfont\n";
        const bool picture = page % 3 == 1;
        const int lines = picture ? 18 : 52;
        for (int i = 0; i < lines; ++i) {
            std::string text;
            while (text.size() < 85) {
                text += words[random() % 10];
                text += ' ';
            }
            ps << "72 " << 750 - i * 13 << " moveto (" << text << ") show\n";
        }
        if (picture) {
            // A gray gradient picture with shaded disks over it, and a framed box.
            ps << "gsave 90 150 translate 260 260 scale 256 256 8 [256 0 0 -256 0 256]\n"
                  "{ /s 256 string def 0 1 255 { s exch dup put } for s } image grestore\n"
                  "0 1 8 { /i exch def i 9 div setgray newpath 430 300 110 i 12 mul sub 0 360 "
                  "arc fill } for\n"
                  "0 setgray 3 setlinewidth 370 480 150 70 rectstroke\n"
                  "0.5 setgray 380 490 130 50 rectfill\n";
        }
        ps << "0 setgray 1 setlinewidth 72 60 moveto 523 60 lineto stroke\nshowpage\n";
    }
    return ps.str();
}

}  // namespace kvlt
