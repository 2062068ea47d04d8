#include "utils/BuildStamp.h"

namespace kvl {

const char* buildDate() {
    return __DATE__;
}

const char* buildTime() {
    return __TIME__;
}

}  // namespace kvl
