#include "utils/ProcessLocale.h"

#include <clocale>
#include <exception>
#include <locale>
#include <stdexcept>
#include <string>

#include <boost/locale/generator.hpp>

namespace kvl {

namespace {

bool localeInstalled(const char* name) {
    const locale_t locale = ::newlocale(LC_ALL_MASK, name, static_cast<locale_t>(nullptr));
    if (locale == static_cast<locale_t>(nullptr))
        return false;
    ::freelocale(locale);
    return true;
}

}  // namespace

void setProcessLocale() {
    const char* name = localeInstalled("en_US.UTF-8") ? "en_US.UTF-8" : "C.UTF-8";
    try {
        std::locale::global(boost::locale::generator()(name));
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("couldn't set the process locale '") + name +
                                 "': " + e.what());
    }
}

}  // namespace kvl
